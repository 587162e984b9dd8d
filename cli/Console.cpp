#include "Console.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vilkkula::cli {

Console::Console() : m_interactive(::isatty(STDERR_FILENO) == 1), m_board(m_interactive) { m_clock.start(); }

void Console::Write(const QString& text) {
  if (text.isEmpty()) return;
  const QByteArray bytes = text.toLocal8Bit();
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
  std::fflush(stderr);
}

void Console::MeasureWidth() {
  winsize size{};
  if (m_interactive && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    m_board.SetWidth(size.ws_col);
  }
}

void Console::Info(const QString& text) {
  if (m_quiet) return;
  MeasureWidth();
  Write(m_board.Clear() + text + u'\n' + m_board.Redraw(Now()));
}

void Console::Failure(const QString& text) { Write(m_board.Clear() + QStringLiteral("vilkkula-cli: ") + text + u'\n'); }

void Console::Result(const QString& line) {
  const QByteArray bytes = (line + u'\n').toLocal8Bit();
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
  std::fflush(stdout);
}

void Console::StartProgress(quintptr key, const QString& label, qint64 total, qint64 already) {
  if (m_quiet) return;
  MeasureWidth();
  Write(m_board.Start(key, label, total, already, Now()));
}

void Console::SetProgress(quintptr key, qint64 done) {
  if (m_quiet) return;
  MeasureWidth();
  Write(m_board.Set(key, done, Now()));
}

void Console::AdvanceProgress(qint64 bytes) {
  if (m_quiet) return;
  MeasureWidth();
  Write(m_board.Advance(0, bytes, Now()));
}

void Console::SetProgressNote(quintptr key, const QString& note) {
  if (m_quiet) return;
  MeasureWidth();
  Write(m_board.SetNote(key, note, Now()));
}

void Console::CompleteProgress(quintptr key) {
  if (m_quiet) return;
  MeasureWidth();
  const ProgressBoard::Ended ended = m_board.End(key, Now());
  Write(ended.Write);
  if (!ended.Summary.isEmpty()) Info(ended.Summary);
}

void Console::DropProgress(quintptr key) {
  if (m_quiet) return;
  Write(m_board.Drop(key, Now()));
}

void Console::EndProgress() {
  if (m_quiet || !m_board.Active()) return;
  if (m_interactive) Write(m_board.Redraw(Now()) + u'\n');
  m_board.Forget();
}

}  // namespace vilkkula::cli
