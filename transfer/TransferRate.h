#pragma once

// The rate of a transfer over its last few seconds and the time its rest
// would take at that rate. The caller gives the time, so that the figures
// follow from what happened alone.

#include <QtGlobal>

#include <deque>
#include <optional>
#include <utility>

namespace vilkkula {

class TransferRate {
 public:
  // The rate is taken over at most this long, so that it follows changes.
  static constexpr qint64 kSpanMs = 5000;
  // Less than this long says nothing about a rate.
  static constexpr qint64 kShortestMs = 900;

  // A new transfer, or the same one going on after a pause that is not to
  // count: done bytes at nowMs.
  void Restart(qint64 nowMs, qint64 done);
  void Add(qint64 nowMs, qint64 done);

  // Bytes per second; nothing before there is enough to tell.
  std::optional<double> BytesPerSecond() const;
  // Whole seconds until total at that rate, rounded up; nothing when no
  // rate is known or nothing moves.
  std::optional<qint64> SecondsLeft(qint64 total) const;

 private:
  std::deque<std::pair<qint64, qint64>> m_samples;  // (time, done), oldest first
};

}  // namespace vilkkula
