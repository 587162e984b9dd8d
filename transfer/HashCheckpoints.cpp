/*
 * Keeps SHA-256 states at multiples of an interval. Add cuts its input at those offsets and hands
 * the state to Offer, which may widen the interval, so Add asks for it again on each turn.
 */
#include "HashCheckpoints.h"

#include <algorithm>
#include <iterator>

namespace vilkkula {

void HashCheckpoints::Offer(const Sha256& state) {
  const qint64 offset = state.Length();
  if (offset <= 0 || offset % m_interval != 0 || m_states.count(offset)) return;
  m_states.emplace(offset, state);
  if (int(m_states.size()) <= m_most) return;
  m_interval *= 2;
  // With a limit of 2 and interval 4, adding 12 to 4 and 8 doubles the interval and leaves 8.
  std::erase_if(m_states, [this](const auto& entry) { return entry.first % m_interval != 0; });
}

Sha256 HashCheckpoints::Before(qint64 offset) const {
  auto after = m_states.upper_bound(offset);
  if (after == m_states.begin()) return {};
  return std::prev(after)->second;
}

void HashCheckpoints::ForEach(const std::function<void(const Sha256&)>& action) const {
  for (const auto& [offset, state] : m_states) action(state);
}

void CheckpointedHash::Add(const char* data, qint64 count) {
  if (!m_checkpoints) {
    m_hash.Add(data, count);
    return;
  }
  // Split at each checkpoint offset, so the state there can be kept.
  while (count > 0) {
    const qint64 interval = m_checkpoints->Interval();
    // At length 8 with interval 4 this is 4, not 0, so each turn makes progress.
    const qint64 toNext = interval - m_hash.Length() % interval;
    const qint64 piece = std::min(count, toNext);
    m_hash.Add(data, piece);
    if (piece == toNext) m_checkpoints->Offer(m_hash);
    data += piece;
    count -= piece;
  }
}

}  // namespace vilkkula
