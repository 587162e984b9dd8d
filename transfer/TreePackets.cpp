/*
 * Converts the messages of a tree transfer to payload bytes and back, each decoder reading the
 * fields in the order its encoder wrote them. Optional digests share one form, a word of flags
 * followed by the digest when its bit is set. The decoders check that the bytes suffice; whether
 * an index, offset or chunk makes sense is for the caller to judge against its manifest and
 * request. File records differ from the rest, as several lie in one payload and are read from a
 * moving position.
 */
#include "TreePackets.h"

#include "ComponentError.h"
#include "PacketFrame.h"

namespace vilkkula {

namespace {

constexpr quint32 kHasDigest = 1u << 0;

void AppendDigest(QByteArray& out, const std::optional<QByteArray>& digest) {
  // The length is not sent and the reader takes kDigestSize bytes, so a digest of another size
  // would shift all that follows it.
  Q_ASSERT(!digest || digest->size() == kDigestSize);
  AppendInt32LE(out, qint32(digest ? kHasDigest : 0));
  if (digest) out.append(*digest);
}

std::optional<QByteArray> ReadDigest(PayloadReader& reader) {
  // Only the digest's bit is looked at; other bits of the word are ignored.
  if (!(quint32(reader.ReadInt32()) & kHasDigest)) return std::nullopt;
  return reader.ReadBytes(kDigestSize);
}

}  // namespace

QByteArray EncodeTreeRequest(const TreeRequest& request) {
  // The manifest's digest comes first with neither flag nor length, so it must be exactly
  // kDigestSize bytes.
  QByteArray payload = request.ManifestDigest;
  AppendInt32LE(payload, qint32(request.Index));
  AppendInt64LE(payload, request.Offset);
  AppendInt32LE(payload, request.MaxChunk);
  AppendDigest(payload, request.PrefixDigest);
  return payload;
}

TreeRequest DecodeTreeRequest(const QByteArray& payload) {
  PayloadReader reader(payload);
  TreeRequest request;
  request.ManifestDigest = reader.ReadBytes(kDigestSize);
  request.Index = quint32(reader.ReadInt32());
  request.Offset = reader.ReadInt64();
  request.MaxChunk = reader.ReadInt32();
  request.PrefixDigest = ReadDigest(reader);
  return request;
}

QByteArray EncodeTreeStart(const TreeStart& start) {
  QByteArray payload;
  AppendInt32LE(payload, qint32(start.Index));
  AppendInt64LE(payload, start.Offset);
  AppendInt32LE(payload, start.Chunk);
  return payload;
}

TreeStart DecodeTreeStart(const QByteArray& payload) {
  PayloadReader reader(payload);
  TreeStart start;
  start.Index = quint32(reader.ReadInt32());
  start.Offset = reader.ReadInt64();
  start.Chunk = reader.ReadInt32();
  return start;
}

QByteArray EncodeTreeFile(const TreeFileHeader& file) {
  QByteArray payload;
  AppendInt32LE(payload, qint32(file.Index));
  AppendInt64LE(payload, file.Offset);
  return payload;
}

TreeFileHeader DecodeTreeFile(const QByteArray& payload) {
  PayloadReader reader(payload);
  TreeFileHeader file;
  file.Index = quint32(reader.ReadInt32());
  file.Offset = reader.ReadInt64();
  return file;
}

QByteArray EncodeTreeFileEnd(const TreeFileEnd& end) {
  QByteArray payload;
  AppendInt32LE(payload, qint32(end.Index));
  AppendDigest(payload, end.FileDigest);
  return payload;
}

TreeFileEnd DecodeTreeFileEnd(const QByteArray& payload) {
  PayloadReader reader(payload);
  TreeFileEnd end;
  end.Index = quint32(reader.ReadInt32());
  end.FileDigest = ReadDigest(reader);
  return end;
}

QByteArray EncodeTreeSkip(const TreeSkip& skip) {
  QByteArray payload;
  AppendInt32LE(payload, qint32(skip.Index));
  AppendInt32LE(payload, qint32(skip.Reason));
  return payload;
}

TreeSkip DecodeTreeSkip(const QByteArray& payload) {
  PayloadReader reader(payload);
  TreeSkip skip;
  skip.Index = quint32(reader.ReadInt32());
  // Any number is taken over as it came, so callers must cope with values the enum does not name.
  skip.Reason = RefuseReason(reader.ReadInt32());
  return skip;
}

// Adds one record to those already in the payload. The file's size is not written, as the reader
// knows it from the manifest; an empty file is its header alone.
void AppendTreeFileRecord(QByteArray& payload, const TreeFileRecord& record, const char* data, qint64 size) {
  AppendInt32LE(payload, qint32(record.Index));
  AppendDigest(payload, record.FileDigest);
  if (size > 0) payload.append(data, size);
}

// Reads one record's header and leaves at on the first byte of the file's data: 8 bytes on without
// a digest, 8 + kDigestSize with one. The caller must check that the data fits and move at past it
// before the next call.
TreeFileRecord ReadTreeFileRecord(const QByteArray& payload, qsizetype& at) {
  const auto require = [&](qsizetype count) {
    // Compared with what is left rather than by adding to at, so that a large count cannot
    // overflow.
    if (count > payload.size() - at) throw ComponentError("Stream read error");
  };
  require(8);
  TreeFileRecord record;
  record.Index = quint32(ReadInt32LE(payload.constData() + at));
  const quint32 flags = quint32(ReadInt32LE(payload.constData() + at + 4));
  at += 8;
  if (flags & kHasDigest) {
    require(kDigestSize);
    record.FileDigest = payload.mid(at, kDigestSize);
    at += kDigestSize;
  }
  return record;
}

QByteArray EncodeTreeResult(const TreeResult& result) {
  QByteArray payload;
  // Zero means complete, and the decoder takes every other value as incomplete.
  AppendInt32LE(payload, result.Complete ? 0 : 1);
  AppendInt32LE(payload, qint32(result.Failed.size()));
  for (const quint32 index : result.Failed) AppendInt32LE(payload, qint32(index));
  return payload;
}

TreeResult DecodeTreeResult(const QByteArray& payload, qsizetype most) {
  PayloadReader reader(payload);
  TreeResult result;
  result.Complete = reader.ReadInt32() == 0;
  const quint32 count = quint32(reader.ReadInt32());
  // Both limits come before the reserve, so a false count allocates nothing. The product is taken
  // in 64 bits, since 0x40000000 times 4 would wrap to 0 in 32.
  if (count > quint32(most) || qint64(count) * 4 > reader.Remaining()) throw ComponentError("Stream read error");
  result.Failed.reserve(count);
  for (quint32 index = 0; index < count; ++index) result.Failed.push_back(quint32(reader.ReadInt32()));
  return result;
}

}  // namespace vilkkula
