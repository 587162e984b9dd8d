#pragma once

// CPace, the balanced password-authenticated key exchange, over ristretto255
// with SHA-512 (libsodium): two sides that share a short code each send one
// group element and end with the same 64-byte key only if their codes were
// equal. A recorded exchange lets nobody test codes offline; an active
// attacker tests one code per exchange.

#include <QByteArray>
#include <QList>

#include <optional>

namespace vilkkula::cpace {

inline constexpr int kElementSize = 32;
inline constexpr int kScalarSize = 32;
inline constexpr int kKeySize = 64;

// prepend_len: the length in LEB128, then the bytes.
QByteArray PrependLength(const QByteArray& bytes);
QByteArray PrefixFreeConcat(const QList<QByteArray>& parts);

// The string hashed into the generator: DSI, the code and zero padding fill
// the first SHA-512 block, then the channel identifier and the session id.
QByteArray GeneratorString(const QByteArray& code, const QByteArray& channel, const QByteArray& sessionId);
// The generator, encoded; the same for both sides only with the same code.
QByteArray Generator(const QByteArray& code, const QByteArray& channel, const QByteArray& sessionId);
// A fresh secret scalar.
QByteArray RandomScalar();
// scalar times element; nothing for an element that does not decode or a
// result that is the identity (the exchange must then end).
std::optional<QByteArray> Multiply(const QByteArray& scalar, const QByteArray& element);
// A side's message: its element and its associated data.
QByteArray Message(const QByteArray& element, const QByteArray& associatedData);
// The intermediate session key of the initiator-responder flow: the
// initiator's message comes first.
QByteArray SessionKey(const QByteArray& sessionId, const QByteArray& sharedElement, const QByteArray& initiatorMessage,
                      const QByteArray& responderMessage);

// One side of one exchange.
class Exchange {
 public:
  // A fresh scalar; scalar given only to check against known values.
  Exchange(const QByteArray& code, const QByteArray& channel, const QByteArray& sessionId,
           const QByteArray& scalar = RandomScalar());
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // This side's element, to send; empty when the generator could not be
  // made (never for a generator from a hash).
  const QByteArray& Element() const { return m_element; }
  // The key, given the peer's element and both sides' associated data;
  // nothing when the peer's element is invalid.
  std::optional<QByteArray> Key(bool initiator, const QByteArray& ownData, const QByteArray& peerElement,
                                const QByteArray& peerData) const;

 private:
  QByteArray m_sessionId;
  QByteArray m_scalar;
  QByteArray m_element;
};

}  // namespace vilkkula::cpace
