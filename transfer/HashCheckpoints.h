#pragma once

// The running SHA-256 of a file's first bytes, kept at regular offsets while
// the file is read from its start, so that the digest of any prefix is known
// again after reading at most one interval. A resume then costs a bounded
// read, not a pass over everything before it.

#include "Sha256.h"

#include <functional>
#include <map>

namespace vilkkula {

class HashCheckpoints {
 public:
  static constexpr qint64 kFirstInterval = 4 * 1024 * 1024;
  // Beyond this many the interval doubles: a huge file costs a longer
  // re-read, never more memory (each state is a few hundred bytes).
  static constexpr int kMostCheckpoints = 4096;

  explicit HashCheckpoints(qint64 firstInterval = kFirstInterval, int most = kMostCheckpoints)
      : m_interval(firstInterval), m_most(most) {}

  qint64 Interval() const { return m_interval; }
  int Count() const { return int(m_states.size()); }

  // Keeps the state of a hash of the file's first bytes when its length is a
  // checkpoint's offset.
  void Offer(const Sha256& state);
  // The latest kept state at or before offset; the empty hash when none.
  Sha256 Before(qint64 offset) const;
  void ForEach(const std::function<void(const Sha256&)>& action) const;
  // Forgets every state: the file they were taken of has changed.
  void Clear() { m_states.clear(); }

 private:
  std::map<qint64, Sha256> m_states;
  qint64 m_interval;
  int m_most;
};

// A hash of a file's bytes from its start that leaves its state at every
// checkpoint it passes. The checkpoints may be shared with other runs over
// the same file; without them it is a plain running hash.
class CheckpointedHash {
 public:
  explicit CheckpointedHash(Sha256 start = {}, HashCheckpoints* checkpoints = nullptr)
      : m_hash(std::move(start)), m_checkpoints(checkpoints) {}

  void Add(const char* data, qint64 count);
  const Sha256& State() const { return m_hash; }
  qint64 Length() const { return m_hash.Length(); }
  QByteArray Digest() const { return m_hash.Digest(); }

 private:
  Sha256 m_hash;
  HashCheckpoints* m_checkpoints;
};

}  // namespace vilkkula
