#include "TreePrefixChecks.h"

#include <algorithm>
#include <set>

namespace vilkkula {

TreePrefixChecks::Ticket::~Ticket() {
  if (m_checks) m_checks->Abandon(m_id);
}

TreePrefixChecks::~TreePrefixChecks() {
  // The running checks go before the files they run in.
  m_checks.clear();
}

std::unique_ptr<TreePrefixChecks::Ticket> TreePrefixChecks::Check(quint32 index, qint64 offset, quint32 address,
                                                                 PrefixChecks::Done done) {
  const quint64 id = m_nextId++;
  m_checks.emplace(id, Pending{index, offset, address, std::move(done), nullptr});
  auto ticket = std::unique_ptr<Ticket>(new Ticket(*this, id));
  Schedule();
  return ticket;
}

void TreePrefixChecks::Schedule() {
  std::set<quint32> busy;
  for (const auto& [id, check] : m_checks) {
    if (check.Running) busy.insert(check.Address);
  }
  for (auto& [id, check] : m_checks) {
    if (check.Running || busy.count(check.Address)) continue;
    std::unique_ptr<File>& file = m_files[check.Index];
    if (!file) {
      file = std::make_unique<File>();
      file->NewReader = [open = m_open, index = check.Index] { return open(index); };
    }
    check.Running = file->Checks.Check(check.Offset, check.Address, false,
                                       [this, id = id](std::optional<Sha256> state, const QString& error) {
                                         Answered(id, state, error);
                                       });
    busy.insert(check.Address);
  }
}

void TreePrefixChecks::Answered(quint64 id, const std::optional<Sha256>& state, const QString& error) noexcept {
  const auto found = m_checks.find(id);
  if (found == m_checks.end()) return;
  const PrefixChecks::Done answer = std::move(found->second.Answer);
  m_checks.erase(found);  // its file's check is answered: letting go of it abandons nothing
  const QPointer<TreePrefixChecks> alive(this);
  try {
    Schedule();  // the address is free again
  } catch (...) {
    // The waiting checks are scheduled by the next check, answer or abandon.
  }
  try {
    answer(state, error);  // may let go of the tree, and of these checks with it
  } catch (...) {
    // Each asker guards its own work; nothing leaves the event loop's turn.
  }
}

void TreePrefixChecks::Abandon(quint64 id) noexcept {
  const auto found = m_checks.find(id);
  if (found == m_checks.end()) return;  // answered already
  m_checks.erase(found);                // abandons its file's check with it
  try {
    Schedule();
  } catch (...) {
    // Called as a ticket goes: the waiting checks are scheduled by the next
    // check or answer.
  }
}

quint64 TreePrefixChecks::PassesStarted() const {
  quint64 passes = 0;
  for (const auto& [index, file] : m_files) passes += file->Checks.PassesStarted();
  return passes;
}

qint64 TreePrefixChecks::BytesHashed() const {
  qint64 bytes = 0;
  for (const auto& [index, file] : m_files) bytes += file->Checks.BytesHashed();
  return bytes;
}

int TreePrefixChecks::Running() const {
  return int(std::count_if(m_checks.begin(), m_checks.end(), [](const auto& entry) { return bool(entry.second.Running); }));
}

int TreePrefixChecks::Waiting() const { return int(m_checks.size()) - Running(); }

}  // namespace vilkkula
