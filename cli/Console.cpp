#include "Console.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace vilkkula::cli {

namespace {

constexpr qint64 kRedrawIntervalMs = 200;

QString Bytes(qint64 count) {
  constexpr double kKilo = 1024.0;
  if (count < 1024) return QStringLiteral("%1 t").arg(count);
  if (count < 1024 * 1024) return QStringLiteral("%1 kt").arg(double(count) / kKilo, 0, 'f', 1);
  if (count < 1024LL * 1024 * 1024) return QStringLiteral("%1 Mt").arg(double(count) / (kKilo * kKilo), 0, 'f', 1);
  return QStringLiteral("%1 Gt").arg(double(count) / (kKilo * kKilo * kKilo), 0, 'f', 2);
}

QString Duration(qint64 seconds) {
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

Console::Console() : m_interactive(::isatty(STDERR_FILENO) == 1) {}

void Console::Write(const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
  std::fflush(stderr);
}

void Console::Info(const QString& text) {
  if (m_quiet) return;
  ClearProgress();
  Write(text + QLatin1Char('\n'));
  if (m_progressActive) DrawProgress();
}

void Console::Failure(const QString& text) {
  ClearProgress();
  Write(QStringLiteral("vilkkula-cli: ") + text + QLatin1Char('\n'));
}

void Console::Result(const QString& line) {
  const QByteArray bytes = (line + QLatin1Char('\n')).toLocal8Bit();
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
  std::fflush(stdout);
}

void Console::SetProgressNote(const QString& note) {
  m_note = note;
  if (m_progressActive) DrawProgress();
}

void Console::StartProgress(qint64 total, qint64 already) {
  m_total = total;
  m_already = already;
  m_done = already;
  m_progressActive = true;
  m_started.start();
  m_lastDrawn.invalidate();
}

void Console::AdvanceProgress(qint64 bytes) {
  m_done += bytes;
  if (!m_interactive || !m_progressActive) return;
  if (m_lastDrawn.isValid() && m_lastDrawn.elapsed() < kRedrawIntervalMs && m_done < m_total) return;
  DrawProgress();
}

void Console::EndProgress() {
  if (m_progressActive && m_interactive && !m_quiet) {
    DrawProgress();
    Write(QStringLiteral("\n"));
    m_progressShown = false;
  }
  m_progressActive = false;
}

void Console::ClearProgress() {
  if (!m_progressShown) return;
  Write(QStringLiteral("\r\033[K"));
  m_progressShown = false;
}

void Console::DrawProgress() {
  if (!m_interactive || m_quiet) return;
  const qint64 percent = m_total > 0 ? m_done * 100 / m_total : 100;
  const double seconds = std::max<qint64>(m_started.elapsed(), 1) / 1000.0;
  const double rate = double(m_done - m_already) / seconds;
  QString line = QStringLiteral("%1 %  %2 / %3  %4/s").arg(percent, 3).arg(Bytes(m_done), Bytes(m_total),
                                                                          Bytes(qint64(rate)));
  if (!m_note.isEmpty()) {
    line += QStringLiteral("  ") + m_note;
  } else if (rate > 0 && m_done < m_total) {
    line += QCoreApplication::translate("Console", "  %1 left").arg(Duration(qint64(double(m_total - m_done) / rate)));
  }
  Write(QStringLiteral("\r\033[K") + line);
  m_progressShown = true;
  m_lastDrawn.start();
}

}  // namespace vilkkula::cli
