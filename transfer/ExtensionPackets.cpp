/*
 * Turns the extension's packets into payload bytes and back. The struct encoders append
 * fixed-width fields in a set order and their decoders read them in the same order through a
 * PayloadReader, so the two sides of a pair must change together. Optional fields are announced by
 * bits in a flags word that comes before them. A name goes last because no length is written for
 * it: it is whatever remains.
 */
#include "ExtensionPackets.h"

#include "ComponentError.h"
#include "PacketFrame.h"

namespace vilkkula {

namespace {

// Flag bits of the packets that may carry a digest.
constexpr quint32 kHasDigest = 1u << 0;
// A request's flag: the resume token follows the digest.
constexpr quint32 kHasResumeToken = 1u << 1;
// A Start's flag: the receiver's prefix was checked against the file.
constexpr quint32 kPrefixChecked = 1u << 0;

// Sets kHasDigest itself, so that the bit and the 32 bytes after the flags word agree. otherFlags
// must leave bit 0 clear, or a missing digest would be announced as present.
void AppendDigest(QByteArray& out, quint32 otherFlags, const std::optional<QByteArray>& digest) {
  Q_ASSERT(!digest || digest->size() == kDigestSize);
  AppendInt32LE(out, qint32(otherFlags | (digest ? kHasDigest : 0)));
  if (digest) out.append(*digest);
}

std::optional<QByteArray> ReadDigest(PayloadReader& reader, quint32 flags) {
  if (!(flags & kHasDigest)) return std::nullopt;
  return reader.ReadBytes(kDigestSize);
}

}  // namespace

QByteArray EncodeOffer(const ExtOffer& offer) {
  QByteArray payload;
  AppendInt64LE(payload, offer.Size);
  AppendInt32LE(payload, 0);  // flags, none yet
  payload.append(offer.Name);
  return payload;
}

ExtOffer DecodeOffer(const QByteArray& payload) {
  PayloadReader reader(payload);
  ExtOffer offer;
  offer.Size = reader.ReadInt64();
  // Has to be read although unused: otherwise these four bytes would become the start of the name.
  reader.ReadInt32();  // flags: none known yet
  offer.Name = reader.ReadRest();
  return offer;
}

QByteArray EncodeRequest(const ExtRequest& request) {
  QByteArray payload;
  AppendInt64LE(payload, request.Offset);
  AppendInt32LE(payload, request.MaxChunk);
  Q_ASSERT(!request.ResumeToken || request.ResumeToken->size() == kResumeTokenSize);
  // With both digest and token the flags are 3 and the name starts at byte 8 + 4 + 4 + 32 + 16 =
  // 64; with neither it starts at byte 16.
  AppendDigest(payload, request.ResumeToken ? kHasResumeToken : 0, request.PrefixDigest);
  if (request.ResumeToken) payload.append(*request.ResumeToken);
  payload.append(request.Name);
  return payload;
}

ExtRequest DecodeRequest(const QByteArray& payload) {
  PayloadReader reader(payload);
  ExtRequest request;
  request.Offset = reader.ReadInt64();
  request.MaxChunk = reader.ReadInt32();
  const auto flags = quint32(reader.ReadInt32());
  request.PrefixDigest = ReadDigest(reader, flags);
  if (flags & kHasResumeToken) request.ResumeToken = reader.ReadBytes(kResumeTokenSize);
  request.Name = reader.ReadRest();
  return request;
}

QByteArray EncodeStart(const ExtStart& start) {
  QByteArray payload;
  AppendInt64LE(payload, start.Offset);
  AppendInt64LE(payload, start.Size);
  AppendInt32LE(payload, start.Chunk);
  AppendInt32LE(payload, qint32(start.PrefixChecked ? kPrefixChecked : 0u));
  return payload;
}

// A payload of 20 bytes (8 + 8 + 4) leaves PrefixChecked false; one of 24 bytes sets it from bit
// 0.
ExtStart DecodeStart(const QByteArray& payload) {
  PayloadReader reader(payload);
  ExtStart start;
  start.Offset = reader.ReadInt64();
  start.Size = reader.ReadInt64();
  start.Chunk = reader.ReadInt32();
  // Flags came later: a Start without them says nothing was checked.
  if (reader.Remaining() >= 4) start.PrefixChecked = (quint32(reader.ReadInt32()) & kPrefixChecked) != 0;
  return start;
}

QByteArray DecodeResumeToken(const QByteArray& payload) {
  PayloadReader reader(payload);
  return reader.ReadBytes(kResumeTokenSize);
}

bool SameResumeToken(const QByteArray& a, const QByteArray& b) {
  // Comes before the loop, which indexes 16 bytes of both arrays.
  if (a.size() != kResumeTokenSize || b.size() != kResumeTokenSize) return false;
  // Every byte compared, whichever differs: the time tells nothing.
  unsigned char differ = 0;
  // XOR gives zero for equal bytes and OR keeps every bit once set: 0x41 against 0x43 leaves 0x02
  // in differ, whatever follows.
  for (qsizetype index = 0; index < kResumeTokenSize; ++index) differ |= (a[index] ^ b[index]);
  return differ == 0;
}

QByteArray EncodeRefuse(RefuseReason reason) { return Int32Payload(qint32(reason)); }
// The cast takes any 32-bit number: 99 comes back as a RefuseReason that equals no enumerator, so
// callers need a fallback.
RefuseReason DecodeRefuse(const QByteArray& payload) { return RefuseReason(ReadInt32Payload(payload)); }

QByteArray EncodeEnd(const ExtEnd& end) {
  QByteArray payload;
  AppendDigest(payload, 0, end.FileDigest);
  return payload;
}

ExtEnd DecodeEnd(const QByteArray& payload) {
  PayloadReader reader(payload);
  ExtEnd end;
  // The flags are read while the arguments are evaluated, so the reader already stands at the
  // digest when ReadDigest begins.
  end.FileDigest = ReadDigest(reader, quint32(reader.ReadInt32()));
  return end;
}

QByteArray EncodeResult(const ExtResult& result) {
  QByteArray payload;
  AppendInt32LE(payload, qint32(result.Outcome));
  AppendDigest(payload, 0, result.FileDigest);
  return payload;
}

ExtResult DecodeResult(const QByteArray& payload) {
  PayloadReader reader(payload);
  ExtResult result;
  result.Outcome = TransferOutcome(reader.ReadInt32());
  result.FileDigest = ReadDigest(reader, quint32(reader.ReadInt32()));
  return result;
}

QByteArray EncodeStop(StopReason reason) { return Int32Payload(qint32(reason)); }
StopReason DecodeStop(const QByteArray& payload) { return StopReason(ReadInt32Payload(payload)); }

}  // namespace vilkkula
