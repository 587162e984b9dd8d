#include "TreePrefixChecks.h"

namespace vilkkula {

std::unique_ptr<PrefixChecks::Ticket> TreePrefixChecks::Check(quint32 index, qint64 offset, quint32 address,
                                                             PrefixChecks::Done done) {
  std::unique_ptr<File>& file = m_files[index];
  if (!file) {
    file = std::make_unique<File>();
    file->NewReader = [open = m_open, index] { return open(index); };
  }
  return file->Checks.Check(offset, address, false, std::move(done));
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
  int running = 0;
  for (const auto& [index, file] : m_files) running += file->Checks.Running();
  return running;
}

int TreePrefixChecks::Waiting() const {
  int waiting = 0;
  for (const auto& [index, file] : m_files) waiting += file->Checks.Waiting();
  return waiting;
}

}  // namespace vilkkula
