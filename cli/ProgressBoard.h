#pragma once

// The progress lines of vilkkula-cli, one per transfer, as text to write:
// redrawn in place on a terminal, each fitted to its width; elsewhere a
// plain line now and then. Time is given by the caller, so that what it
// writes follows from what happened alone.

#include <QString>

#include <deque>
#include <map>

namespace vilkkula::cli {

// Bytes in one unit chosen by the larger of two amounts, so that a line
// never mixes units ("1021.0 / 1024.0 MiB", not "1021.0 MiB / 1.00 GiB").
QString BytesPair(qint64 done, qint64 total);
QString Bytes(qint64 count);
QString Duration(qint64 seconds);
// A file's size for a person: "286.1 MiB (300000000 bytes)".
QString SizeText(qint64 size);

class ProgressBoard {
 public:
  static constexpr qint64 kRedrawMs = 200;       // on a terminal
  static constexpr qint64 kPlainEveryMs = 10000;  // elsewhere

  explicit ProgressBoard(bool terminal) : m_terminal(terminal) {}

  // The columns a line may fill on the terminal.
  void SetWidth(int columns) { m_width = columns; }

  // Each call returns the text to write now (often none).
  QString Start(quintptr key, const QString& label, qint64 total, qint64 already, qint64 now);
  QString Set(quintptr key, qint64 done, qint64 now);
  QString Advance(quintptr key, qint64 bytes, qint64 now);
  // A note instead of the time left; while there is one the transfer is
  // not moving (reconnecting), and that time does not count for its rate.
  QString SetNote(quintptr key, const QString& note, qint64 now);
  // Ends a transfer's line; summary: what the line said last, then its
  // average rate over the time it was moving.
  struct Ended {
    QString Write;
    QString Summary;  // empty when nothing was moved
  };
  Ended End(quintptr key, qint64 now);
  // Ends a transfer's line and takes it off the terminal.
  QString Drop(quintptr key, qint64 now);
  // Leaves the lines as they are and forgets them: the program ends.
  void Forget();
  // Takes the lines off the terminal before other text; Redraw puts them back.
  QString Clear();
  QString Redraw(qint64 now);
  bool Active() const { return !m_entries.empty(); }

  // One transfer's line at a width, as a terminal shows it.
  QString Line(quintptr key, int width, qint64 now) const;

 private:
  struct Entry {
    QString Label;
    qint64 Total = 0;
    qint64 Already = 0;  // there before this run began
    qint64 Done = 0;
    QString Note;
    qint64 MovingMs = 0;        // time spent moving bytes, up to MovingSince
    qint64 MovingSince = -1;    // when it last began moving; -1 while it waits
    std::deque<std::pair<qint64, qint64>> Recent;  // (time, done) of the last few seconds
  };
  qint64 MovingTime(const Entry& entry, qint64 now) const;
  double RecentRate(const Entry& entry, qint64 now) const;
  QString Changed(qint64 now);
  QString Draw(qint64 now);
  QString Plain(qint64 now);

  const bool m_terminal;
  int m_width = 80;
  std::map<quintptr, Entry> m_entries;
  int m_shown = 0;           // lines on the terminal now
  qint64 m_lastDrawn = -1;   // terminal
  qint64 m_lastPlain = -1;   // elsewhere; -1: none written yet
  qint64 m_plainStarted = 0;
};

}  // namespace vilkkula::cli
