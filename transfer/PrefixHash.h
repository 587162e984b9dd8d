#pragma once

// Hashes the first bytes of a file off the event loop: a restarted program
// must read everything its partial file or its source holds before it can
// resume, which for a large file takes seconds. The answer comes back on the
// thread that asked; a hash abandoned before it ends stops soon and never
// answers.

#include "HashCheckpoints.h"

#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vilkkula {

class PrefixHash {
 public:
  struct Result {
    std::optional<Sha256> State;  // the hash of the first Length bytes, none on failure
    HashCheckpoints Checkpoints;  // those passed on the way, for the caller to keep
    QString Error;                // why there is no state
  };
  using Done = std::function<void(Result result)>;

  // Reads file from start.Length() up to length and adds it to start,
  // keeping a state every interval bytes. The device is the hash's alone
  // from now on.
  static std::unique_ptr<PrefixHash> Start(std::unique_ptr<QIODevice> file, Sha256 start, qint64 length,
                                           qint64 interval, Done done);
  ~PrefixHash();

  PrefixHash(const PrefixHash&) = delete;
  PrefixHash& operator=(const PrefixHash&) = delete;

 private:
  struct Link;
  explicit PrefixHash(Done done);

  Done m_done;
  std::shared_ptr<Link> m_link;
};

}  // namespace vilkkula
