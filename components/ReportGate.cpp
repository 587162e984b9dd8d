/*
 * Lets the first report under a key through and counts later ones in its entry until a single-shot
 * timer, armed for the earliest deadline, fires. WriteDue then writes the counts whose interval
 * has passed and drops expired entries that counted nothing. WriteHeldBack empties the counts
 * early but leaves entries and deadlines standing.
 */
#include "ReportGate.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vilkkula {

ReportGate::ReportGate(CountWriter writer) : m_writer(std::move(writer)) {
  m_timer.setSingleShot(true);
  m_timer.callOnTimeout([this] { WriteDue(); });
}

bool ReportGate::Pass(quint32 Peer, int Kind, const QString& Text) {
  quint64 key = KeyOf(Peer, Kind);
  // At 1024 entries a key not yet followed falls back to peer 0, so the map can still grow by one
  // entry per kind.
  if (m_entries.size() >= kMaxFollowed && !m_entries.contains(key)) key = KeyOf(0, Kind);
  const auto [entry, first] = m_entries.try_emplace(key);
  if (first) {
    entry->second.QuietUntil = QDeadlineTimer(m_interval);
    ArmTimer();
    return true;
  }
  // The deadline stays as it was, so steady repeats cannot put off the count.
  ++entry->second.HeldBack;
  entry->second.LastText = Text;
  return false;
}

void ReportGate::WriteDue() {
  // Gathered first: a writer may report again, and so change the entries.
  std::vector<Count> due;
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    Entry& entry = it->second;
    if (!entry.QuietUntil.hasExpired()) {
      ++it;
    } else if (entry.HeldBack == 0) {
      it = m_entries.erase(it);  // gone quiet: its next report is a first again
    } else {
      // Undoes KeyOf: for peer 1 and kind 2 the key is 0x100000002, whose high half gives 1 and
      // low half 2.
      due.push_back({quint32(it->first >> 32), int(quint32(it->first)), std::move(entry.LastText),
                     std::exchange(entry.HeldBack, 0)});
      entry.QuietUntil = QDeadlineTimer(m_interval);
      ++it;
    }
  }
  ArmTimer();
  for (const Count& count : due) m_writer(count.Peer, count.Kind, count.Text, count.HeldBack);
}

void ReportGate::WriteHeldBack() {
  std::vector<Count> held;
  for (auto& [key, entry] : m_entries) {
    if (entry.HeldBack == 0) continue;
    held.push_back({quint32(key >> 32), int(quint32(key)), std::move(entry.LastText), std::exchange(entry.HeldBack, 0)});
  }
  for (const Count& count : held) m_writer(count.Peer, count.Kind, count.Text, count.HeldBack);
}

// The next moment an entry's interval passes; entries are few enough to look
// through.
void ReportGate::ArmTimer() {
  if (m_entries.empty()) {
    m_timer.stop();
    return;
  }
  const auto next = std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
    return a.second.QuietUntil < b.second.QuietUntil;
  });
  m_timer.start(std::chrono::milliseconds(std::max<qint64>(0, next->second.QuietUntil.remainingTime())));
}

}  // namespace vilkkula
