#pragma once

// What vilkkula-cli tells its user, on standard error: messages, one line
// per failure, and the progress of each transfer (ProgressBoard). A result
// meant for other programs (a file's SHA-256) goes to standard output.

#include "ProgressBoard.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

#include <map>

namespace vilkkula::cli {

class Console {
 public:
  Console();

  // Nothing on standard error but failures.
  void SetQuiet(bool quiet) { m_quiet = quiet; }
  // Events as JSON lines on standard output, progress among them; standard
  // output holds nothing else then.
  void SetJson(bool json) { m_json = json; }
  bool Json() const { return m_json; }

  // One event, when events are asked for: {"event": name, "v": 1, ...fields}.
  void Event(const QString& name, QJsonObject fields = {});
  // The program ends with a failure: its message and exit status.
  void ErrorEvent(const QString& message, int exitStatus);

  void Info(const QString& text);
  void Failure(const QString& text);
  void Result(const QString& line);

  // The progress of a transfer of total bytes, already bytes of which were
  // there before it started (a resumed download); key tells transfers
  // apart, label names the peer where there can be several.
  void StartProgress(quintptr key, const QString& label, qint64 total, qint64 already);
  void SetProgress(quintptr key, qint64 done);
  // What the transfer waits for instead of moving (empty: it moves again).
  void SetProgressNote(quintptr key, const QString& note);
  // The transfer is over and all of it is there: its line stays, followed
  // by its average rate.
  void CompleteProgress(quintptr key);
  // The transfer ended otherwise: its line goes.
  void DropProgress(quintptr key);

  // The one transfer of a receiver.
  void StartProgress(qint64 total, qint64 already) { StartProgress(0, {}, total, already); }
  void AdvanceProgress(qint64 bytes);
  void SetProgressNote(const QString& note) { SetProgressNote(0, note); }
  void CompleteProgress() { CompleteProgress(0); }

  // The program ends: the lines stay as they were.
  void EndProgress();

 private:
  void Write(const QString& text);
  qint64 Now() const { return m_clock.elapsed(); }
  // The terminal's width, asked every time: it may change while a line runs.
  void MeasureWidth();

  void ProgressEvent(quintptr key, qint64 done, bool last);

  const bool m_interactive;
  bool m_quiet = false;
  bool m_json = false;
  // What the JSON progress events need of each transfer.
  struct Reported {
    QString Label;
    qint64 Total = 0;
    qint64 Done = 0;
    qint64 LastEvent = -1;
  };
  std::map<quintptr, Reported> m_reported;
  ProgressBoard m_board;
  QElapsedTimer m_clock;
};

}  // namespace vilkkula::cli
