/*
 * Converts packets and payloads to and from their little-endian byte form. Outgoing values are
 * appended to a byte array, and EncodeFrame puts the header in front of the finished payload.
 * Incoming payloads go through a PayloadReader, whose position advances with each read, so every
 * decoder must read fields in the order its encoder wrote them. Short input surfaces as a
 * ComponentError, which the callers have to expect.
 */
#include "PacketFrame.h"

#include "ComponentError.h"

#include <QtEndian>

#include <cstring>

namespace vilkkula {

namespace {
constexpr quint8 kShortStringTag = 6;
constexpr quint8 kLongStringTag = 12;
}  // namespace

TSimplePacket MakePacket(qint32 DataSize, qint32 ID, QByteArray Data) {
  // Data is dropped here even if given, so that Size and Data agree.
  if (DataSize <= 0) return TSimplePacket{kFrameHeaderSize, ID, {}};
  // EncodeFrame trusts Size and copies Size - 8 bytes out of Data, so the two must match; release
  // builds do not check it.
  Q_ASSERT(Data.size() == DataSize);
  return TSimplePacket{DataSize + kFrameHeaderSize, ID, std::move(Data)};
}

qint32 ReadInt32LE(const char* bytes) { return qFromLittleEndian<qint32>(bytes); }

void WriteInt32LE(char* bytes, qint32 value) { qToLittleEndian<qint32>(value, bytes); }

void AppendInt32LE(QByteArray& out, qint32 value) {
  char bytes[4];
  WriteInt32LE(bytes, value);
  out.append(bytes, 4);
}

void AppendInt64LE(QByteArray& out, qint64 value) {
  char bytes[8];
  qToLittleEndian<qint64>(value, bytes);
  out.append(bytes, 8);
}

void WriteFrameHeader(char* out, qint32 size, qint32 id) {
  WriteInt32LE(out, size);
  WriteInt32LE(out + 4, id);
}

QByteArray EncodeFrame(const TSimplePacket& packet) {
  // Left unfilled because the header and the payload together overwrite every byte.
  QByteArray frame(packet.Size, Qt::Uninitialized);
  WriteFrameHeader(frame.data(), packet.Size, packet.ID);
  if (packet.Size > kFrameHeaderSize) {
    memcpy(frame.data() + kFrameHeaderSize, packet.Data.constData(), size_t(packet.Size - kFrameHeaderSize));
  }
  return frame;
}

// --- PayloadReader -----------------------------------------------------------

void PayloadReader::Require(qint64 count) const {
  // Runs before the position moves, so a failed read leaves the reader where it was. Negative
  // counts, which can come from a length on the wire, are refused too.
  if (count < 0 || count > Remaining()) throw ComponentError("Stream read error");
}

quint8 PayloadReader::ReadByte() {
  Require(1);
  // Unsigned, so that a length byte of 200 does not turn into -56.
  return quint8(m_payload[m_position++]);
}

qint32 PayloadReader::ReadInt32() {
  Require(4);
  const qint32 value = ReadInt32LE(m_payload.constData() + m_position);
  m_position += 4;
  return value;
}

qint64 PayloadReader::ReadInt64() {
  Require(8);
  const qint64 value = qFromLittleEndian<qint64>(m_payload.constData() + m_position);
  m_position += 8;
  return value;
}

QByteArray PayloadReader::ReadBytes(qint64 count) {
  Require(count);
  QByteArray bytes = m_payload.mid(m_position, count);
  m_position += count;
  return bytes;
}

QByteArray PayloadReader::ReadRest() { return ReadBytes(Remaining()); }

// --- Tagged strings ----------------------------------------------------------

void WriteTaggedString(QByteArray& out, const QByteArray& text) {
  if (text.size() <= 255) {
    out.append(char(kShortStringTag));
    // The cast holds up to 255, the limit of this branch.
    out.append(char(quint8(text.size())));
  } else {
    out.append(char(kLongStringTag));
    // A text of 256 bytes gets the length bytes 0, 1, 0, 0 after its tag.
    AppendInt32LE(out, qint32(text.size()));
  }
  out.append(text);
}

QByteArray ReadTaggedString(PayloadReader& reader) {
  const quint8 tag = reader.ReadByte();
  qint64 length = 0;
  if (tag == kShortStringTag) {
    length = reader.ReadByte();
  } else if (tag == kLongStringTag) {
    length = reader.ReadInt32();  // a negative length fails as a read past the end
  } else {
    throw ComponentError("Invalid property value");
  }
  return reader.ReadBytes(length);
}

// --- Payloads ----------------------------------------------------------------

QByteArray EncodeUserName(const QByteArray& userName, const QByteArray& room) {
  QByteArray payload;
  // Room for two long-form prefixes of five bytes each, the larger of the two forms.
  payload.reserve(10 + userName.size() + room.size());
  WriteTaggedString(payload, userName);
  WriteTaggedString(payload, room);
  return payload;
}

Registration DecodeUserName(const QByteArray& payload) {
  PayloadReader reader(payload);
  Registration registration;
  registration.UserName = ReadTaggedString(reader);
  registration.Room = ReadTaggedString(reader);
  return registration;  // bytes after the room are ignored
}

QByteArray EncodeNewStream(qint32 streamSize, const QByteArray& dataInfo) {
  QByteArray payload;
  payload.reserve(4 + dataInfo.size());
  AppendInt32LE(payload, streamSize);
  // Needs no length of its own, since the decoder takes everything after the first four bytes.
  payload.append(dataInfo);
  return payload;
}

StreamOffer DecodeNewStream(const QByteArray& payload) {
  PayloadReader reader(payload);
  StreamOffer offer;
  offer.StreamSize = reader.ReadInt32();
  offer.DataInfo = reader.ReadRest();
  return offer;
}

QByteArray Int32Payload(qint32 value) {
  QByteArray payload;
  AppendInt32LE(payload, value);
  return payload;
}

qint32 ReadInt32Payload(const QByteArray& payload) {
  PayloadReader reader(payload);
  // Bytes after the first four are ignored.
  return reader.ReadInt32();
}

QByteArray EncodeAcceptStream(qint32 packetSize) { return Int32Payload(packetSize); }

qint32 DecodeAcceptStream(const QByteArray& payload) { return ReadInt32Payload(payload); }

}  // namespace vilkkula
