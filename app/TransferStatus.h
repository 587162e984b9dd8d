#pragma once

// A half's status line during a transfer, in Finnish: how fast the bytes go
// and about how long the rest takes ("12,3 Mt/s, noin 40 s jäljellä"), and
// how long the sending half still waits for a receiver that broke off.

#include "TransferRate.h"

#include <QElapsedTimer>
#include <QString>

#include <chrono>
#include <optional>

namespace vilkkula {

class TransferStatus {
 public:
  // A transfer starts, or goes on after a break, with done bytes: the rate
  // counts from here.
  void Start(qint64 done);
  // The line for done of total bytes now; empty until a rate is known.
  QString Text(qint64 done, qint64 total);

  static QString RateText(double bytesPerSecond);
  static QString TimeLeftText(qint64 seconds);
  static QString WaitText(std::chrono::milliseconds left);
  // The line for a rate and, when known, the seconds left.
  static QString Line(double bytesPerSecond, std::optional<qint64> secondsLeft);

 private:
  QElapsedTimer m_clock;
  TransferRate m_rate;
};

}  // namespace vilkkula
