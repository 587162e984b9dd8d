#pragma once

// What vilkkula-cli tells its user, on standard error: messages, one line
// per failure, and a progress line while standard error is a terminal. A
// result meant for other programs (a file's SHA-256) goes to standard output.

#include <QElapsedTimer>
#include <QString>

namespace vilkkula::cli {

class Console {
 public:
  Console();

  // Nothing on standard error but failures.
  void SetQuiet(bool quiet) { m_quiet = quiet; }

  void Info(const QString& text);
  void Failure(const QString& text);
  void Result(const QString& line);

  // A progress line for a transfer of total bytes, already bytes of which
  // were there before it started (a resumed download).
  void StartProgress(qint64 total, qint64 already);
  // bytes more have arrived.
  void AdvanceProgress(qint64 bytes);
  void EndProgress();
  // What the transfer is waiting for, shown after the figures (empty: none).
  void SetProgressNote(const QString& note);

 private:
  void Write(const QString& text);
  void ClearProgress();
  void DrawProgress();

  const bool m_interactive;
  bool m_quiet = false;
  bool m_progressShown = false;
  bool m_progressActive = false;
  qint64 m_total = 0;
  qint64 m_already = 0;
  qint64 m_done = 0;
  QString m_note;
  QElapsedTimer m_started;
  QElapsedTimer m_lastDrawn;
};

}  // namespace vilkkula::cli
