#pragma once

// The checks of resume requests' prefixes against the files of a served
// tree, shared by every connection it is served on. Each file asked for
// gets the bounds a single served file has (PrefixChecks): one check at a
// time from an address, one shared read of the file, a check abandoned
// with its connection, and hash states kept for the next.

#include "HashCheckpoints.h"
#include "PrefixChecks.h"

#include <QIODevice>

#include <functional>
#include <map>
#include <memory>

namespace vilkkula {

class TreePrefixChecks {
 public:
  // Opens file index as it was listed, or gives null.
  using Open = std::function<std::unique_ptr<QIODevice>(quint32 index)>;

  explicit TreePrefixChecks(Open open) : m_open(std::move(open)) {}
  TreePrefixChecks(const TreePrefixChecks&) = delete;
  TreePrefixChecks& operator=(const TreePrefixChecks&) = delete;

  // The state of the first offset bytes of file index, for a peer at
  // address; as PrefixChecks::Check.
  std::unique_ptr<PrefixChecks::Ticket> Check(quint32 index, qint64 offset, quint32 address, PrefixChecks::Done done);

  // What the checks of all files cost and where they stand, for the curious.
  quint64 PassesStarted() const;
  qint64 BytesHashed() const;
  int Running() const;
  int Waiting() const;

 private:
  struct File {
    std::function<std::unique_ptr<QIODevice>()> NewReader;
    HashCheckpoints Checkpoints;
    PrefixChecks Checks{NewReader, Checkpoints};
  };

  Open m_open;
  std::map<quint32, std::unique_ptr<File>> m_files;  // those asked for
};

}  // namespace vilkkula
