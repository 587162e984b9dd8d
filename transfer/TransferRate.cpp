#include "TransferRate.h"

#include <cmath>

namespace vilkkula {

void TransferRate::Restart(qint64 nowMs, qint64 done) {
  m_samples.clear();
  m_samples.emplace_back(nowMs, done);
}

void TransferRate::Add(qint64 nowMs, qint64 done) {
  if (!m_samples.empty() && (nowMs < m_samples.back().first || done < m_samples.back().second)) {
    Restart(nowMs, done);  // a clock or a count that went back: start over
    return;
  }
  m_samples.emplace_back(nowMs, done);
  // One sample at or before the span's start stays, as its base.
  while (m_samples.size() > 2 && m_samples[1].first <= nowMs - kSpanMs) m_samples.pop_front();
}

std::optional<double> TransferRate::BytesPerSecond() const {
  if (m_samples.size() < 2) return std::nullopt;
  const auto& [firstMs, firstDone] = m_samples.front();
  const auto& [lastMs, lastDone] = m_samples.back();
  const qint64 span = lastMs - firstMs;
  if (span < kShortestMs) return std::nullopt;
  return double(lastDone - firstDone) * 1000.0 / double(span);
}

std::optional<qint64> TransferRate::SecondsLeft(qint64 total) const {
  const std::optional<double> rate = BytesPerSecond();
  if (!rate || *rate <= 0.0) return std::nullopt;
  const qint64 left = total - m_samples.back().second;
  if (left <= 0) return 0;
  return qint64(std::ceil(double(left) / *rate));
}

}  // namespace vilkkula
