/*
 * Turns byte counts into Finnish status text. Text feeds m_rate the milliseconds since Start with
 * the bytes done, and Line joins the resulting speed and time left. The static functions keep no
 * state, so they also work without a running transfer.
 */
#include "TransferStatus.h"

#include <QLocale>

#include <algorithm>
#include <array>
#include <cmath>

namespace vilkkula {

namespace {

// Whole seconds as the window says durations: "40 s", "3 min 20 s", "1 h 05 min".
QString Duration(qint64 seconds) {
  if (seconds < 60) return QStringLiteral("%1 s").arg(seconds);
  if (seconds < 3600) return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
  // Leftover seconds are dropped, not rounded: 3659 gives "1 h 00 min".
  return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg((seconds % 3600) / 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

void TransferStatus::Start(qint64 done) {
  m_clock.start();
  m_rate.Restart(0, done);
}

QString TransferStatus::Text(qint64 done, qint64 total) {
  // Without an earlier Start, the first call makes its own done the baseline.
  if (!m_clock.isValid()) Start(done);
  m_rate.Add(m_clock.elapsed(), done);
  const std::optional<double> rate = m_rate.BytesPerSecond();
  if (!rate) return {};
  return Line(*rate, m_rate.SecondsLeft(total));
}

QString TransferStatus::Line(double bytesPerSecond, std::optional<qint64> secondsLeft) {
  // Checked before secondsLeft, so a stalled transfer shows no time left.
  if (bytesPerSecond <= 0.0) return QStringLiteral("Siirto ei etene.");
  QString line = RateText(bytesPerSecond);
  if (secondsLeft) line += QStringLiteral(", ") + TimeLeftText(*secondsLeft);
  return line;
}

QString TransferStatus::RateText(double bytesPerSecond) {
  // The units of the window's sizes ("kt", "Mt", "Gt"), 1024 apart.
  static constexpr std::array<const char*, 4> kUnits{"t/s", "kt/s", "Mt/s", "Gt/s"};
  double value = std::max(bytesPerSecond, 0.0);
  size_t unit = 0;
  // Stops at the last unit, so huge rates stay in Gt/s; 1536 is divided once and prints "1,5
  // kt/s".
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  // A fixed locale keeps the decimal comma whatever the system's settings.
  const QLocale finnish(QLocale::Finnish, QLocale::Finland);
  const QString number = unit == 0 ? QString::number(qint64(std::round(value)))
                                   : finnish.toString(value, 'f', 1);
  return number + u' ' + QLatin1String(kUnits[unit]);
}

QString TransferStatus::TimeLeftText(qint64 seconds) {
  return QStringLiteral("noin ") + Duration(seconds) + QStringLiteral(" jäljellä");
}

// Adding 500 before the division rounds: 1499 ms gives 1 s, 1500 ms gives 2 s. Negative times
// count as zero.
QString TransferStatus::WaitText(std::chrono::milliseconds left) {
  // To the nearest second: a timer's remaining time runs a little either way.
  const qint64 seconds = (std::max<qint64>(left.count(), 0) + 500) / 1000;
  return QStringLiteral("Odotetaan vastaanottajan paluuta vielä %1. \"Etsi tiedosto\" lopettaa odotuksen.")
      .arg(Duration(seconds));
}

}  // namespace vilkkula
