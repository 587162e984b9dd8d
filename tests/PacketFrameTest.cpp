// The bytes of the frame and of every payload the endpoints build or read.

#include "ComponentError.h"
#include "PacketFrame.h"
#include "TestSupport.h"

#include <QTest>

#include <limits>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

QByteArray Repeated(char byte, qsizetype count) { return QByteArray(count, byte); }

}  // namespace

// The expected bytes are written out in hex instead of being built by the code under test, so a
// change of the wire format cannot hide behind an encoder and decoder that changed together. A
// frame is a 4-byte Size that counts the header, a 4-byte ID and the payload.
class PacketFrameTest : public QObject {
  Q_OBJECT

 private slots:
  // --- The frame -------------------------------------------------------------

  void packetWithoutPayloadIsEightBytes_data() {
    QTest::addColumn<qint32>("dataSize");
    QTest::addColumn<qint32>("id");
    QTest::addColumn<QByteArray>("expected");
    // The casts give each value the exact type of its column, which Qt Test demands of the data
    // streamed into a row.
    QTest::newRow("pidRequestUserName") << 0 << qint32(pidRequestUserName) << Hex("0800000004000000");
    QTest::newRow("negative DataSize") << -1 << qint32(pidAccepted) << Hex("0800000007000000");
    // Adding 8 to this value would leave Size deeply negative, so a DataSize below zero has to be
    // treated as 0 before the header is added. In the row above, -1 would otherwise give 7 instead
    // of 8.
    QTest::newRow("very negative DataSize") << std::numeric_limits<qint32>::min() << qint32(pidNextPacket)
                                            << Hex("080000000C000000");
    QTest::newRow("application id") << 0 << qint32(pidResumeRefused) << Hex("08000000EC030000");
    QTest::newRow("negative id") << 0 << -2 << Hex("08000000FEFFFFFF");
  }
  void packetWithoutPayloadIsEightBytes() {
    QFETCH(qint32, dataSize);
    QFETCH(qint32, id);
    QFETCH(QByteArray, expected);
    const TSimplePacket packet = MakePacket(dataSize, id, {});
    QCOMPARE(packet.Size, 8);
    QCOMPARE(packet.ID, id);
    QVERIFY(packet.Data.isEmpty());
    QCOMPARE(EncodeFrame(packet), expected);
  }

  void frameHeaderIsLittleEndianAndSizeCountsTheHeader() {
    // The ID has four different bytes, so a wrong byte order cannot go unnoticed. Four bytes of
    // payload give Size 12, written 0C000000, and the zero byte inside the payload must not end
    // it.
    const QByteArray payload = Hex("00FF0001");
    const QByteArray frame = EncodeFrame(MakePacket(qint32(payload.size()), 0x01020304, payload));
    QCOMPARE(frame, Hex("0C000000" "04030201" "00FF0001"));
  }

  void makePacketKeepsThePayloadBufferWithoutCopying() {
    const QByteArray payload("payload bytes");
    const TSimplePacket packet = MakePacket(qint32(payload.size()), 1001, payload);
    QCOMPARE(packet.Size, qint32(payload.size()) + 8);
    QCOMPARE(packet.ID, 1001);
    // The record holds the very buffer it was given.
    QCOMPARE(packet.Data.constData(), payload.constData());
  }

  // --- The registration --------------------------------------------------------

  void registrationOfAbcInRoomX() {
    // Each string is a tag byte, a length and the text. "abc" takes 5 bytes and "x" takes 3, so
    // the payload is 8 and Size is 16, or 10 in hex.
    const QByteArray payload = EncodeUserName("abc", "x");
    const QByteArray frame = EncodeFrame(MakePacket(qint32(payload.size()), pidUserName, payload));
    QCOMPARE(frame, Hex("10000000" "05000000" "0603616263" "060178"));
    const Registration decoded = DecodeUserName(payload);
    QCOMPARE(decoded.UserName, QByteArray("abc"));
    QCOMPARE(decoded.Room, QByteArray("x"));
  }

  // Tag 06 is followed by a single length byte and tag 0C by a 4-byte little-endian length. The
  // writer changes over between 255, the most one byte can hold, and 256. 70000 is 0x11170 and so
  // is written 70 11 01 00.
  void taggedStringForm_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("prefix");
    QTest::newRow("empty") << QByteArray() << Hex("0600");
    QTest::newRow("one byte") << QByteArray("A") << Hex("0601");
    QTest::newRow("zero bytes inside") << QByteArray("a\0b", 3) << Hex("0603");
    QTest::newRow("255 bytes, short form") << Repeated('n', 255) << Hex("06FF");
    QTest::newRow("256 bytes, long form") << Repeated('n', 256) << Hex("0C00010000");
    QTest::newRow("70000 bytes, long form") << Repeated('\xE4', 70000) << Hex("0C70110100");
  }
  void taggedStringForm() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, prefix);
    QByteArray written;
    WriteTaggedString(written, text);
    QCOMPARE(written, prefix + text);

    // As the user name of a registration, followed by the room.
    const QByteArray payload = EncodeUserName(text, "Room1");
    QCOMPARE(payload, prefix + text + Hex("0605") + "Room1");
    const Registration decoded = DecodeUserName(payload);
    QCOMPARE(decoded.UserName, text);
    QCOMPARE(decoded.Room, QByteArray("Room1"));

    // And as the room.
    const Registration asRoom = DecodeUserName(EncodeUserName("u", text));
    QCOMPARE(asRoom.UserName, QByteArray("u"));
    QCOMPARE(asRoom.Room, text);
  }

  // The writer uses the long form only from 256 bytes on, but the reader goes by the tag and
  // accepts a long form of any length. What follows the room is left unread, so extra bytes at the
  // end do no harm.
  void readerTakesEitherFormForAnyLength_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("userName");
    QTest::addColumn<QByteArray>("room");
    QTest::newRow("short, short") << Hex("0603616263" "060178") << QByteArray("abc") << QByteArray("x");
    QTest::newRow("long with small length, short")
        << Hex("0C03000000616263" "060178") << QByteArray("abc") << QByteArray("x");
    QTest::newRow("short, long with small length")
        << Hex("0603616263" "0C0100000078") << QByteArray("abc") << QByteArray("x");
    QTest::newRow("long, long") << Hex("0C03000000616263" "0C0100000078") << QByteArray("abc") << QByteArray("x");
    QTest::newRow("long form of the empty string") << Hex("0C00000000" "0600") << QByteArray() << QByteArray();
    QTest::newRow("short form of the empty strings") << Hex("0600" "0600") << QByteArray() << QByteArray();
    QTest::newRow("bytes after the room are ignored")
        << Hex("0603616263" "060178" "DEADBEEF06") << QByteArray("abc") << QByteArray("x");
  }
  void readerTakesEitherFormForAnyLength() {
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, userName);
    QFETCH(QByteArray, room);
    const Registration decoded = DecodeUserName(payload);
    QCOMPARE(decoded.UserName, userName);
    QCOMPARE(decoded.Room, room);
  }

  // An empty string is still written, as a tag and a zero length. Leaving it out would make the
  // reader take the room for the user name.
  void emptyStringsAreTwoBytesEach() {
    QCOMPARE(EncodeUserName({}, {}), Hex("0600" "0600"));
  }

  // The rows take the neighbours of the two valid tags, 6 and 12, and both ends of the byte range.
  // Everything after the tag is well formed, so the tag alone can cause the error; the last row
  // puts a bad one, 0x14, on the second string.
  void unknownTagIsAnInvalidPropertyValue_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("tag 0") << Hex("00036162630601" "78");
    QTest::newRow("tag 5") << Hex("05036162630601" "78");
    QTest::newRow("tag 7") << Hex("07036162630601" "78");
    QTest::newRow("tag 11") << Hex("0B036162630601" "78");
    QTest::newRow("tag 13") << Hex("0D036162630601" "78");
    QTest::newRow("tag 255") << Hex("FF036162630601" "78");
    QTest::newRow("bad tag on the room") << Hex("0603616263" "140178");
  }
  void unknownTagIsAnInvalidPropertyValue() {
    QFETCH(QByteArray, payload);
    QCOMPARE(ErrorOf([&] { DecodeUserName(payload); }), QStringLiteral("Invalid property value"));
  }

  void registrationEndingEarlyIsAStreamReadError_data() {
    QTest::addColumn<QByteArray>("payload");
    // Every proper prefix of two whole registrations, one per form: it ends
    // before a tag, inside or before a length, or inside a string.
    const QByteArray shortForm = Hex("0603616263" "060178");
    const QByteArray longForm = Hex("0C03000000616263" "0C0100000078");
    // The loop stops short of the full size, since the whole registration is valid. The short form
    // gives 8 rows and the long form 14. A cut at 5 in the short form leaves the user name
    // complete, yet it fails for want of the room.
    for (qsizetype cut = 0; cut < shortForm.size(); ++cut) {
      // addRow formats like printf, and %d takes an int while qsizetype is wider on 64-bit
      // systems, hence the cast.
      QTest::addRow("short form cut at %d", int(cut)) << shortForm.left(cut);
    }
    for (qsizetype cut = 0; cut < longForm.size(); ++cut) {
      QTest::addRow("long form cut at %d", int(cut)) << longForm.left(cut);
    }
    // The length claims 255 bytes where 3 are left; in the next row it claims 256. The reader has
    // to refuse instead of returning the shorter text.
    QTest::newRow("short length beyond the payload") << Hex("06FF616263");
    QTest::newRow("long length beyond the payload") << Hex("0C00010000616263");
  }
  void registrationEndingEarlyIsAStreamReadError() {
    QFETCH(QByteArray, payload);
    QCOMPARE(ErrorOf([&] { DecodeUserName(payload); }), QStringLiteral("Stream read error"));
  }

  // The long length is read as a signed number: FFFFFFFF is -1, 00000080 the smallest value and
  // FDFFFFFF is -3. A check only for lengths above the remaining bytes would let these through, so
  // negative ones need refusing as well.
  void negativeLongFormLengthIsAStreamReadError_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("-1 on the user name") << Hex("0CFFFFFFFF616263" "060178");
    QTest::newRow("most negative on the user name") << Hex("0C00000080616263" "060178");
    QTest::newRow("-3 on the room") << Hex("0603616263" "0CFDFFFFFF78787878");
  }
  void negativeLongFormLengthIsAStreamReadError() {
    QFETCH(QByteArray, payload);
    QCOMPARE(ErrorOf([&] { DecodeUserName(payload); }), QStringLiteral("Stream read error"));
  }

  // The length is checked before the position moves. After ReadInt32 fails on two bytes, both can
  // still be read: ReadByte takes 01, ReadBytes(2) fails with one byte left, and ReadRest still
  // returns 02.
  void failedReadConsumesNothing() {
    const QByteArray payload = Hex("0102");
    PayloadReader reader(payload);
    QCOMPARE(ErrorOf([&] { reader.ReadInt32(); }), QStringLiteral("Stream read error"));
    QCOMPARE(reader.Remaining(), qsizetype(2));
    QCOMPARE(reader.ReadByte(), quint8(1));
    QCOMPARE(ErrorOf([&] { reader.ReadBytes(2); }), QStringLiteral("Stream read error"));
    QCOMPARE(reader.ReadRest(), Hex("02"));
    QCOMPARE(reader.Remaining(), qsizetype(0));
  }

  // --- The acceptance ----------------------------------------------------------

  void acceptanceWithPacketSize4096() {
    // 4096 is 0x1000, which is 00100000 in little-endian order; with the header that makes a Size
    // of 12.
    const QByteArray payload = EncodeAcceptStream(4096);
    const QByteArray frame = EncodeFrame(MakePacket(qint32(payload.size()), pidAcceptStream, payload));
    QCOMPARE(frame, Hex("0C000000" "0A000000" "00100000"));
    QCOMPARE(DecodeAcceptStream(payload), 4096);
  }

  // Zero and negative sizes pass through unchanged: encoding and decoding do not judge the value,
  // so code that uses the packet size has to check it.
  void acceptanceRoundTrip_data() {
    QTest::addColumn<qint32>("packetSize");
    QTest::newRow("15360") << 15360;
    QTest::newRow("one") << 1;
    QTest::newRow("zero") << 0;
    QTest::newRow("negative") << -2;
    QTest::newRow("largest") << std::numeric_limits<qint32>::max();
  }
  void acceptanceRoundTrip() {
    QFETCH(qint32, packetSize);
    const QByteArray payload = EncodeAcceptStream(packetSize);
    QCOMPARE(payload.size(), qsizetype(4));
    QCOMPARE(DecodeAcceptStream(payload), packetSize);
    // Only the first four bytes count.
    QCOMPARE(DecodeAcceptStream(payload + "tail"), packetSize);
  }

  // --- The offer ---------------------------------------------------------------

  void offerFrames_data() {
    QTest::addColumn<qint32>("streamSize");
    QTest::addColumn<QByteArray>("dataInfo");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("40000 without info, Size 12") << 40000 << QByteArray() << Hex("0C000000" "08000000" "409C0000");
    QTest::newRow("40000 with 5-byte info, Size 17")
        << 40000 << QByteArray("a.txt") << Hex("11000000" "08000000" "409C0000" "612E747874");
    QTest::newRow("info with zero bytes") << 7 << QByteArray("\0x\0", 3) << Hex("0F000000" "08000000" "07000000" "007800");
    QTest::newRow("empty stream") << 0 << QByteArray("f") << Hex("0D000000" "08000000" "00000000" "66");
  }
  void offerFrames() {
    QFETCH(qint32, streamSize);
    QFETCH(QByteArray, dataInfo);
    QFETCH(QByteArray, expected);
    const QByteArray payload = EncodeNewStream(streamSize, dataInfo);
    QCOMPARE(EncodeFrame(MakePacket(qint32(payload.size()), pidNewStream, payload)), expected);
    const StreamOffer offer = DecodeNewStream(payload);
    QCOMPARE(offer.StreamSize, streamSize);
    QCOMPARE(offer.DataInfo, dataInfo);
  }

  // A payload that ends right after the number is a whole offer; reading the rest when nothing is
  // left gives an empty array and no error.
  void offerOfExactlyFourBytesHasAnEmptyDataInfo() {
    const StreamOffer offer = DecodeNewStream(Hex("409C0000"));
    QCOMPARE(offer.StreamSize, 40000);
    QVERIFY(offer.DataInfo.isEmpty());
  }

  void integerPayloadShorterThanFourBytesIsRefused_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("1 byte") << Hex("40");
    QTest::newRow("2 bytes") << Hex("409C");
    QTest::newRow("3 bytes") << Hex("409C00");
  }
  // A number is never put together from fewer than four bytes: 409C00 is refused and not read as
  // 40000 with the last zero assumed. The offer and the acceptance both begin with such a number
  // and fail alike.
  void integerPayloadShorterThanFourBytesIsRefused() {
    QFETCH(QByteArray, payload);
    QCOMPARE(ErrorOf([&] { DecodeNewStream(payload); }), QStringLiteral("Stream read error"));
    QCOMPARE(ErrorOf([&] { DecodeAcceptStream(payload); }), QStringLiteral("Stream read error"));
  }
};

QTEST_GUILESS_MAIN(PacketFrameTest)
#include "PacketFrameTest.moc"
