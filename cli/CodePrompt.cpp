/*
 * Takes the code from the environment first, otherwise from a terminal whose echo is switched off
 * for the one line read and then put back.
 */
#include "CodePrompt.h"

#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace vilkkula::cli {

QByteArray AskCode(const QString& prompt) {
  const QByteArray given = qgetenv("VILKKULA_CODE").trimmed();
  if (!given.isEmpty()) return given;
  if (!::isatty(STDIN_FILENO)) return {};
  std::fprintf(stderr, "%s", prompt.toLocal8Bit().constData());
  std::fflush(stderr);
  termios saved{};
  const bool hidden = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hidden) {
    termios quiet = saved;
    quiet.c_lflag &= tcflag_t(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, stdin) != nullptr;
  if (hidden) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The user's Enter was not echoed either, so this newline ends the prompt's line.
  std::fputc('\n', stderr);
  return read ? QByteArray(line).trimmed() : QByteArray();
}

}  // namespace vilkkula::cli
