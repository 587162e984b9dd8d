#pragma once

// What the sending and the receiving side of vilkkula-cli share: the console
// and the one way out, with its exit code.

#include "Console.h"

#include <QObject>

#include <functional>

namespace vilkkula::cli {

enum ExitCode : int {
  kSucceeded = 0,
  kFailed = 1,
  kUsage = 2,
  kInterrupted = 130,
};

class Session : public QObject {
 public:
  explicit Session(Console& console) : m_console(console) {}

  bool Finished() const { return m_finished; }
  int ExitCode() const { return m_exitCode; }

 protected:
  // Ends the program with code; the first call wins. A failure's message
  // becomes its one line on standard error.
  void Finish(int code, const QString& message = {});
  // Runs action once the current handling has returned.
  void Later(std::function<void()> action);

  Console& m_console;

 private:
  bool m_finished = false;
  int m_exitCode = kSucceeded;
};

}  // namespace vilkkula::cli
