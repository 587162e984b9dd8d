#pragma once

// The packet frame: Size (whole frame, header included) and ID as signed
// 32-bit little-endian integers, then Size - 8 payload bytes. Frames follow
// each other on the connection with nothing between them.

#include <QByteArray>
#include <QtGlobal>

namespace vilkkula {

// Packet identifiers the endpoints understand themselves.
enum PacketId : qint32 {
  pidDisconnectAll = 0,
  pidDisconnectYou = 1,
  pidKickYouOut = 2,
  pidNotLetIn = 3,
  pidRequestUserName = 4,
  pidUserName = 5,
  pidNameInUse = 6,
  pidAccepted = 7,
  pidNewStream = 8,
  pidStreamReceived = 9,
  pidAcceptStream = 10,
  pidDenyStream = 11,
  pidNextPacket = 12,
  pidStopReceiving = 13,
  pidStopSending = 14,
  pidLaggedOut = 15,
  pidStreamData = 16,
  pidMessage = 17,
};

// The file-transfer application's own identifiers, which reach it through
// the endpoints' OnUnknownPacketID.
enum ApplicationPacketId : qint32 {
  pidResumeRequest = 1001,
  pidResumeFileError = 1002,
  pidResumeAccepted = 1003,
  pidResumeRefused = 1004,
  pidResumeStart = 1005,
};

inline constexpr qint32 kFrameHeaderSize = 8;

// One outgoing packet: Size = payload length + 8.
struct TSimplePacket {
  qint32 Size = kFrameHeaderSize;
  qint32 ID = 0;
  QByteArray Data;  // empty when Size is 8
};

// A packet of ID carrying Data; DataSize 0 or less makes a bare 8-byte packet.
TSimplePacket MakePacket(qint32 DataSize, qint32 ID, QByteArray Data);

qint32 ReadInt32LE(const char* bytes);
void WriteInt32LE(char* bytes, qint32 value);
void AppendInt32LE(QByteArray& out, qint32 value);
void AppendInt64LE(QByteArray& out, qint64 value);

void WriteFrameHeader(char* out, qint32 size, qint32 id);
// The whole frame of a packet, in one buffer of Size bytes.
QByteArray EncodeFrame(const TSimplePacket& packet);

// Reads a payload front to back. Reading past its end raises
// "Stream read error" and consumes nothing.
class PayloadReader {
 public:
  explicit PayloadReader(const QByteArray& payload) : m_payload(payload) {}

  quint8 ReadByte();
  qint32 ReadInt32();
  qint64 ReadInt64();
  QByteArray ReadBytes(qint64 count);
  qsizetype Remaining() const { return m_payload.size() - m_position; }
  QByteArray ReadRest();

 private:
  void Require(qint64 count) const;

  const QByteArray& m_payload;
  qsizetype m_position = 0;
};

// The registration's tagged string: tag 6 and a one-byte length up to 255
// bytes, tag 12 and a four-byte length from 256 bytes on. The reader takes
// either form for any length; another tag is "Invalid property value".
void WriteTaggedString(QByteArray& out, const QByteArray& text);
QByteArray ReadTaggedString(PayloadReader& reader);

// pidUserName: the user name, then the room, both tagged.
struct Registration {
  QByteArray UserName;
  QByteArray Room;
};
QByteArray EncodeUserName(const QByteArray& userName, const QByteArray& room);
Registration DecodeUserName(const QByteArray& payload);

// pidNewStream: StreamSize, then DataInfo as the raw rest of the payload.
struct StreamOffer {
  qint32 StreamSize = 0;
  QByteArray DataInfo;
};
QByteArray EncodeNewStream(qint32 streamSize, const QByteArray& dataInfo);
StreamOffer DecodeNewStream(const QByteArray& payload);

// A payload of one signed 32-bit integer; "Stream read error" when shorter.
QByteArray Int32Payload(qint32 value);
qint32 ReadInt32Payload(const QByteArray& payload);

// pidAcceptStream: the largest payload the receiver wants per data packet.
QByteArray EncodeAcceptStream(qint32 packetSize);
qint32 DecodeAcceptStream(const QByteArray& payload);

}  // namespace vilkkula
