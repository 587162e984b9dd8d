/*
 * Gives the program one way out: the first Finish sets the exit code, closes the progress lines
 * before any message is written, and asks the event loop to exit.
 */
#include "Session.h"

#include <QCoreApplication>
#include <QTimer>

namespace vilkkula::cli {

void Session::Finish(int code, const QString& message) {
  if (m_finished) return;
  m_finished = true;
  m_exitCode = code;
  m_console.EndProgress();
  if (!message.isEmpty()) {
    if (code == kSucceeded) {
      m_console.Info(message);
    } else {
      m_console.Failure(message);
    }
  }
  if (code != kSucceeded) m_console.ErrorEvent(message, code);
  // This only asks the loop to end and then returns, so callers must return themselves.
  QCoreApplication::exit(code);
}

void Session::Later(std::function<void()> action) { QTimer::singleShot(0, this, std::move(action)); }

}  // namespace vilkkula::cli
