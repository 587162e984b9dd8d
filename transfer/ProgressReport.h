#pragma once

// What the receiver has, told to the sender while a file streams, so that
// the sender's gauge follows the bytes that arrived rather than the bytes
// its own system took: a small packet a few times a second at most, only
// between two sides that agreed on it. docs/protocol.md describes it.

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace vilkkula {

inline constexpr quint32 kCapProgress = 1u << 3;
inline constexpr qint32 pidExtProgress = 0x564B0010;

// A receiver reports at most this often.
inline constexpr qint64 kProgressIntervalMs = 250;

// pidExtProgress: i64 Have, the bytes of the file the receiver has, counted
// from its start; later bytes are ignored. Nothing when it cannot be read.
QByteArray EncodeProgress(qint64 have);
std::optional<qint64> DecodeProgress(const QByteArray& payload);

// The sender's count of what its receiver has: it starts where the
// transfer starts and only grows. A report past what was sent (or past the
// file) is a breach; one that goes backwards changes nothing.
class Acknowledged {
 public:
  enum class Verdict { Taken, Ignored, Breach };

  void Restart(qint64 offset) { m_have = offset; }
  Verdict Take(const QByteArray& payload, qint64 sent, qint64 size);
  qint64 Have() const { return m_have; }
  // The receiver said it has the whole file.
  void Completed(qint64 size) { m_have = size; }

 private:
  qint64 m_have = 0;
};

}  // namespace vilkkula
