/*
 * Turns a short code into a session key through small functions over byte arrays, which Exchange
 * strings together. Its constructor hashes code, channel and session id into a generator and
 * multiplies that by the scalar; Key multiplies the peer's element by the same scalar and hashes
 * the result with both messages. Failed group arithmetic comes back as an empty value, while a
 * libsodium that cannot start throws.
 */
#include "CPace.h"

#include <sodium.h>

#include <stdexcept>

namespace vilkkula::cpace {

namespace {

constexpr char kDsi[] = "CPaceRistretto255";
constexpr int kHashBlock = 128;  // SHA-512's input block

// Cheap to repeat before each operation: sodium_init returns 1 when it has already run, and only a
// negative result is a failure.
void EnsureSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

QByteArray Sha512(const QByteArray& bytes) {
  QByteArray digest(crypto_hash_sha512_BYTES, '\0');
  crypto_hash_sha512(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(bytes.constData()), quint64(bytes.size()));
  return digest;
}

const unsigned char* Bytes(const QByteArray& bytes) { return reinterpret_cast<const unsigned char*>(bytes.constData()); }

}  // namespace

// Seven bits go into each byte, lowest first, with the top bit set while more follow: length 300
// becomes AC 02. Empty input still yields one zero byte, since the loop body runs at least once.
QByteArray PrependLength(const QByteArray& bytes) {
  QByteArray out;
  quint64 length = quint64(bytes.size());
  do {
    const char low = char(length & 0x7f);
    length >>= 7;
    out.append(length != 0 ? char(low | 0x80) : low);
  } while (length != 0);
  return out + bytes;
}

QByteArray PrefixFreeConcat(const QList<QByteArray>& parts) {
  QByteArray out;
  for (const QByteArray& part : parts) out += PrependLength(part);
  return out;
}

QByteArray GeneratorString(const QByteArray& code, const QByteArray& channel, const QByteArray& sessionId) {
  const QByteArray dsi(kDsi);
  // The 1 taken off is the padding's own length byte. With a 6-byte code: 127 - 7 - 18 = 102
  // zeros, and 18 + 7 + 1 + 102 fills the 128 bytes exactly. A code too long for the block gets no
  // padding.
  const qsizetype padding =
      std::max<qsizetype>(0, kHashBlock - 1 - PrependLength(code).size() - PrependLength(dsi).size());
  return PrefixFreeConcat({dsi, code, QByteArray(padding, '\0'), channel, sessionId});
}

QByteArray Generator(const QByteArray& code, const QByteArray& channel, const QByteArray& sessionId) {
  EnsureSodium();
  const QByteArray hash = Sha512(GeneratorString(code, channel, sessionId));
  QByteArray generator(crypto_core_ristretto255_BYTES, '\0');
  crypto_core_ristretto255_from_hash(reinterpret_cast<unsigned char*>(generator.data()), Bytes(hash));
  return generator;
}

QByteArray RandomScalar() {
  EnsureSodium();
  QByteArray scalar(crypto_core_ristretto255_SCALARBYTES, '\0');
  crypto_core_ristretto255_scalar_random(reinterpret_cast<unsigned char*>(scalar.data()));
  return scalar;
}

std::optional<QByteArray> Multiply(const QByteArray& scalar, const QByteArray& element) {
  EnsureSodium();
  // libsodium takes bare pointers and reads fixed sizes, so a short array from the peer must be
  // turned away here.
  if (scalar.size() != kScalarSize || element.size() != kElementSize) return std::nullopt;
  QByteArray result(crypto_core_ristretto255_BYTES, '\0');
  // Fails for an element that is no valid encoding and for the identity.
  if (crypto_scalarmult_ristretto255(reinterpret_cast<unsigned char*>(result.data()), Bytes(scalar), Bytes(element)) !=
      0) {
    return std::nullopt;
  }
  return result;
}

QByteArray Message(const QByteArray& element, const QByteArray& associatedData) {
  return PrefixFreeConcat({element, associatedData});
}

QByteArray SessionKey(const QByteArray& sessionId, const QByteArray& sharedElement, const QByteArray& initiatorMessage,
                      const QByteArray& responderMessage) {
  // The two messages are appended bare because Message has already put a length before each of
  // their parts.
  return Sha512(PrefixFreeConcat({QByteArray(kDsi) + "_ISK", sessionId, sharedElement}) + initiatorMessage +
                responderMessage);
}

Exchange::Exchange(const QByteArray& code, const QByteArray& channel, const QByteArray& sessionId,
                   const QByteArray& scalar)
    : m_sessionId(sessionId), m_scalar(scalar) {
  m_element = Multiply(m_scalar, Generator(code, channel, sessionId)).value_or(QByteArray());
}

Exchange::~Exchange() {
  sodium_memzero(m_scalar.data(), size_t(m_scalar.size()));
}

std::optional<QByteArray> Exchange::Key(bool initiator, const QByteArray& ownData, const QByteArray& peerElement,
                                        const QByteArray& peerData) const {
  if (m_element.isEmpty()) return std::nullopt;
  std::optional<QByteArray> shared = Multiply(m_scalar, peerElement);
  if (!shared) return std::nullopt;
  const QByteArray own = Message(m_element, ownData);
  const QByteArray peer = Message(peerElement, peerData);
  // Both sides must hash the messages in the same order, so the responder puts the peer's first.
  // Associated data that differs between the two sides also leads to different keys.
  QByteArray key = initiator ? SessionKey(m_sessionId, *shared, own, peer) : SessionKey(m_sessionId, *shared, peer, own);
  sodium_memzero(shared->data(), size_t(shared->size()));
  return key;
}

}  // namespace vilkkula::cpace
