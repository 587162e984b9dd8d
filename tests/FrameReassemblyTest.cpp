// Frames put back together from however the bytes arrive, in the receive
// buffer itself and at a real endpoint; frames whose Size breaks the framing
// cost the peer its connection.

#include "ClientEndpoint.h"
#include "FrameReader.h"
#include "ServerEndpoint.h"
#include "SocketLayer.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QList>
#include <QRandomGenerator>
#include <QTest>

#include <limits>
#include <memory>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// One frame reduced to what the tests compare. The defaulted equality lets QCOMPARE check whole
// lists, so a lost, doubled, reordered or altered frame makes the comparison fail.
struct Packet {
  qint32 id = 0;
  QByteArray payload;
  bool operator==(const Packet&) const = default;
};

// QCOMPARE picks this up to describe a mismatch. It prints sizes rather than contents, so two
// packets that differ just in their bytes look the same in the failure message. QTest releases the
// returned string.
char* toString(const Packet& packet) {
  return QTest::toString(QStringLiteral("{id %1, %2 bytes}").arg(packet.id).arg(packet.payload.size()));
}

// The same count and seed give the same bytes on every call, so a test can build the expected
// payload again instead of keeping it. The array starts uninitialized because the loop overwrites
// all of it.
QByteArray Pattern(qsizetype count, quint32 seed) {
  QRandomGenerator generator(seed);
  QByteArray bytes(count, Qt::Uninitialized);
  for (char& byte : bytes) byte = char(generator.bounded(256));
  return bytes;
}

// Various sizes: bare, tiny, zero bytes inside, larger than one receive.
QList<Packet> SamplePackets() {
  return {
      {1001, {}},
      {1002, QByteArray("a")},
      {1003, QByteArray("\0\0zero\0bytes\0", 13)},
      {-7, QByteArray(300, '\0')},
      {1004, Pattern(5000, 1)},
      {1005, {}},
      {123456, Pattern(70000, 2)},
      {1006, QByteArray("last")},
  };
}

// Frames are joined with nothing between them, so the Size in each header is the sole mark of
// where the next frame begins.
QByteArray Encode(const QList<Packet>& packets) {
  QByteArray bytes;
  for (const Packet& packet : packets) bytes += Frame(packet.id, packet.payload);
  return bytes;
}

enum class Split { OneByte, AllAtOnce, Random };

// Cuts bytes into the pieces a peer sends, seeded for a repeatable run.
QList<QByteArray> Pieces(const QByteArray& bytes, Split split, quint32 seed, int maxPiece) {
  // Joined again in order, the pieces equal the input. Empty input gives no pieces. Each case must
  // yield a length of at least 1, or the loop would never end.
  QList<QByteArray> pieces;
  QRandomGenerator generator(seed);
  for (qsizetype at = 0; at < bytes.size();) {
    qsizetype length = 0;
    switch (split) {
      case Split::OneByte:
        length = 1;
        break;
      case Split::AllAtOnce:
        // The first piece covers everything, so at reaches the end and the loop stops after one
        // round.
        length = bytes.size();
        break;
      case Split::Random:
        // bounded(maxPiece) gives 0 to maxPiece - 1, so adding 1 makes the range 1 to maxPiece:
        // with 9, pieces of 1 to 9 bytes. maxPiece must be positive here; the row that passes 0
        // uses AllAtOnce.
        length = 1 + generator.bounded(maxPiece);
        break;
    }
    // mid() stops at the end of the bytes, so a random length that reaches past it just makes the
    // last piece shorter.
    pieces.append(bytes.mid(at, length));
    at += length;
  }
  return pieces;
}

// Feeds the queue in the two steps a reader uses: reserve room, fill part of it, then commit the
// part that was filled.
void Append(ByteQueue& buffer, const QByteArray& bytes) {
  // A receive offers more room than arrives, as a socket read does.
  char* room = buffer.Reserve(bytes.size() + 4096);
  memcpy(room, bytes.constData(), size_t(bytes.size()));
  // Commits the bytes copied, not the room reserved. Otherwise the 4096 spare bytes would count as
  // received and be parsed as frames.
  buffer.Commit(bytes.size());
}

// --- A server and raw peers that registered with it ---------------------------

struct ServerLog {
  // Both handlers write to this one list, so the order between chat messages and other packets is
  // checked too.
  QList<Packet> packets;  // OnUnknownPacketID and OnClientMessageCome, in order
  struct Error {
    int socket;
    int code;
    QString message;
  };
  QList<Error> errors;
  QStringList reports;
  QList<QByteArray> disconnected;  // user names
};

// Installs handlers that write into log. Each payload is stored behind the sender's name and a
// colon, so "hi" from peer becomes "peer:hi" and one comparison covers both who sent it and what
// arrived.
void Observe(TSimpleTCPServerm& server, ServerLog& log) {
  server.OnUnknownPacketID = [&log](TSimpleTCPServerClient& client, QBuffer& data, qint32 id) {
    log.packets.append({id, client.UserName() + ':' + data.data()});
  };
  server.OnClientMessageCome = [&log](TSimpleTCPServerm&, TSimpleTCPServerClient& client, const QByteArray& text) {
    log.packets.append({pidMessage, client.UserName() + ':' + text});
  };
  server.OnError = [&log](TCustomSimpleSocketm&, int socket, int code, const QString& message) {
    log.errors.append({socket, code, message});
  };
  server.OnClientDisconnected = [&log](TSimpleTCPServerm&, TSimpleTCPServerClient& client) {
    log.disconnected.append(client.UserName());
  };
  // Kept apart from OnError so that a test can tell which of the two routes an error took.
  server.SetErrorReport([&log](TCustomSimpleSocketm&, const QString& message) { log.reports.append(message); });
}

constexpr qint64 kMaxPeerFrameSize = TSimpleTCPServerm::kMaxPeerFrameSize;
constexpr qint64 kMaxRegistrationFrameSize = TSimpleTCPServerm::kMaxRegistrationFrameSize;

// The start of the expected error text; for size 7 it begins "Invalid packet: a frame of 7 bytes
// is outside 8 to". Callers match it with startsWith, so the real message may go on after it.
QString InvalidSizeText(qint32 size, qint64 max) {
  return QStringLiteral("Invalid packet: a frame of %1 bytes is outside 8 to %2").arg(size).arg(max);
}

}  // namespace

// Qt Test runs the private slots as tests and calls the slot of the same name ending in _data
// first to fill its rows. The early tests drive CheckFrame and TakeFrame on a bare ByteQueue; the
// later ones send the same kinds of bytes through real sockets.
class FrameReassemblyTest : public QObject {
  Q_OBJECT

 private:
  // Shared by the buffer test and the server test. It stands outside the slots section so that Qt
  // Test does not run it as a test of its own.
  static void addSplitRows() {
    QTest::addColumn<int>("split");
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("maxPiece");
    QTest::newRow("one byte at a time") << int(Split::OneByte) << 0u << 1;
    // maxPiece 0 is not used for cutting here, but the server test reads it as a sign that the
    // pieces are not tiny.
    QTest::newRow("all at once") << int(Split::AllAtOnce) << 0u << 0;
    QTest::newRow("random pieces up to 9, seed 1") << int(Split::Random) << 1u << 9;
    QTest::newRow("random pieces up to 9, seed 2") << int(Split::Random) << 2u << 9;
    QTest::newRow("random pieces up to 700, seed 3") << int(Split::Random) << 3u << 700;
    QTest::newRow("random pieces up to 70000, seed 4") << int(Split::Random) << 4u << 70000;
    QTest::newRow("random pieces up to 70000, seed 5") << int(Split::Random) << 5u << 70000;
  }

 private slots:
  // --- In the receive buffer ---------------------------------------------------

  void buffersFramesHoweverTheyArrive_data() { addSplitRows(); }
  // Plays the receiving side by hand: append a piece, then take out frames until CheckFrame
  // reports Incomplete, and go on with the next piece.
  void buffersFramesHoweverTheyArrive() {
    QFETCH(int, split);
    QFETCH(quint32, seed);
    QFETCH(int, maxPiece);
    const QList<Packet> sent = SamplePackets();
    const QByteArray bytes = Encode(sent);

    ByteQueue buffer;
    QList<Packet> taken;
    for (const QByteArray& piece : Pieces(bytes, Split(split), seed, maxPiece)) {
      Append(buffer, piece);
      // One piece can complete several frames, so the queue is drained before more is added. With
      // everything in one piece, all eight sample packets come out of a single run of this loop.
      for (;;) {
        const FrameCheck check = CheckFrame(buffer, kMaxControlFrameSize);
        QVERIFY(check.State != FrameState::Invalid);
        if (check.State == FrameState::Incomplete) break;
        const qsizetype before = buffer.Size();
        const ReceivedFrame frame = TakeFrame(buffer);
        // Size counts the 8 header bytes as well as the payload: the packet holding "a" has Size
        // 9.
        QCOMPARE(frame.Size, qint32(frame.Payload.size() + 8));
        // Taking a frame removes exactly Size bytes. One more or less and the next header would be
        // read from the wrong place.
        QCOMPARE(buffer.Size(), before - frame.Size);
        taken.append({frame.ID, frame.Payload});
      }
    }
    QCOMPARE(taken, sent);
    QCOMPARE(buffer.Size(), qsizetype(0));
  }

  void buffersFramesOneByteAtATime() {
    // Each byte is offered alone; a frame is Whole exactly when its last byte is in.
    const QList<Packet> sent = {{1001, {}}, {pidMessage, QByteArray("a\0b\0c", 5)}, {1002, Pattern(600, 3)}, {8, {}}};
    const QByteArray bytes = Encode(sent);
    ByteQueue buffer;
    QList<Packet> taken;
    // Where the current frame begins in bytes. The test works out the frame borders itself from
    // the encoded data, so it does not lean on CheckFrame for the expected answer.
    qsizetype frameStart = 0;
    for (qsizetype at = 0; at < bytes.size(); ++at) {
      Append(buffer, bytes.mid(at, 1));
      const FrameCheck check = CheckFrame(buffer, kMaxControlFrameSize);
      const bool headerIn = at + 1 - frameStart >= 8;
      // Size is the first field of the header. The first frame has Size 8 and ends at 8; the
      // second has 5 payload bytes, so Size 13, and ends at 21. Before the header is complete, -1
      // matches no position.
      const qsizetype frameEnd = headerIn ? frameStart + ReadInt32LE(bytes.constData() + frameStart) : -1;
      if (at + 1 == frameEnd) {
        QCOMPARE(check.State, FrameState::Whole);
        const ReceivedFrame frame = TakeFrame(buffer);
        taken.append({frame.ID, frame.Payload});
        frameStart = frameEnd;
      } else {
        QCOMPARE(check.State, FrameState::Incomplete);
        // Once the header is in, the announced Size is already reported, although the payload is
        // still missing.
        if (headerIn) QCOMPARE(check.Size, qint32(frameEnd - frameStart));
      }
    }
    QCOMPARE(taken, sent);
  }

  // QTest wants each value to have exactly the column's type, hence the casts around sums made
  // from the 64-bit limits.
  void sizeOutsideTheLimitIsInvalidOnceTheHeaderIsIn_data() {
    QTest::addColumn<qint32>("size");
    QTest::addColumn<qint64>("max");
    QTest::newRow("Size 7") << 7 << kMaxControlFrameSize;
    QTest::newRow("Size 0") << 0 << kMaxControlFrameSize;
    QTest::newRow("Size -1") << -1 << kMaxControlFrameSize;
    QTest::newRow("most negative Size") << std::numeric_limits<qint32>::min() << kMaxControlFrameSize;
    QTest::newRow("huge Size") << 0x7FFFFFFF << kMaxControlFrameSize;
    QTest::newRow("one above the limit") << qint32(kMaxControlFrameSize + 1) << kMaxControlFrameSize;
    // The limit is 3145736 and the Size 3145737, which shows that the bound comes from the max
    // passed in and not from a fixed constant.
    QTest::newRow("one above a larger limit") << qint32(3 * 1024 * 1024 + 9) << qint64(3 * 1024 * 1024 + 8);
  }
  void sizeOutsideTheLimitIsInvalidOnceTheHeaderIsIn() {
    QFETCH(qint32, size);
    QFETCH(qint64, max);
    const QByteArray header = FrameWithSize(size, 1001);
    ByteQueue buffer;
    Append(buffer, header.left(7));
    // With seven bytes the Size field is already complete, yet no verdict is given until the
    // eighth byte completes the header.
    QCOMPARE(CheckFrame(buffer, max).State, FrameState::Incomplete);
    Append(buffer, header.mid(7));
    const FrameCheck check = CheckFrame(buffer, max);
    QCOMPARE(check.State, FrameState::Invalid);
    // The rejected value is handed back unchanged, negative ones included, because the error text
    // quotes it.
    QCOMPARE(check.Size, size);
    QCOMPARE(buffer.Size(), qsizetype(8));  // looking takes nothing
  }

  void sizeAtTheLimitsIsValid_data() {
    QTest::addColumn<qint32>("size");
    QTest::addColumn<qint64>("max");
    QTest::newRow("Size 8") << 8 << kMaxControlFrameSize;
    QTest::newRow("Size 9") << 9 << kMaxControlFrameSize;
    QTest::newRow("the limit") << qint32(kMaxControlFrameSize) << kMaxControlFrameSize;
    QTest::newRow("a larger limit") << qint32(3 * 1024 * 1024 + 8) << qint64(3 * 1024 * 1024 + 8);
  }
  // The counterpart of the test above: both ends of the allowed range are inclusive. The payload
  // is filled to match Size, so the frame can really become Whole.
  void sizeAtTheLimitsIsValid() {
    QFETCH(qint32, size);
    QFETCH(qint64, max);
    const QByteArray frame = FrameWithSize(size, 1001, Pattern(size - 8, 7));
    ByteQueue buffer;
    // For Size 8 this leaves seven header bytes; for the larger sizes the header is in and the
    // payload lacks one byte.
    Append(buffer, frame.left(frame.size() - 1));
    QCOMPARE(CheckFrame(buffer, max).State, FrameState::Incomplete);  // one byte short
    Append(buffer, frame.right(1));
    QCOMPARE(CheckFrame(buffer, max).State, FrameState::Whole);
    const ReceivedFrame taken = TakeFrame(buffer);
    QCOMPARE(taken.Size, size);
    QCOMPARE(taken.Payload, frame.mid(8));
  }

  // A receive packet size of 4096 would need frames of just 4096 + 8 = 4104 bytes, which is below
  // the control limit, so the control limit decides.
  void connectionLimitFollowsItsReceivePacketSize() {
    const TSimpleTCPServerClient connection;
    QCOMPARE(connection.ReceivePacketSize(), 4096);
    QCOMPARE(connection.MaxFrameSize(connection), kMaxControlFrameSize);
  }

  // --- At a server ---------------------------------------------------------------

  void serverDispatchesFramesHoweverTheyArrive_data() { addSplitRows(); }
  void serverDispatchesFramesHoweverTheyArrive() {
    QFETCH(int, split);
    QFETCH(quint32, seed);
    QFETCH(int, maxPiece);
    TSimpleTCPServerm server;
    ServerLog log;
    Observe(server, log);
    quint16 port = 0;
    QVERIFY(Listen(server, port));

    // The registration itself arrives in pieces too.
    QList<Packet> sent = {{1001, {}}, {1002, QByteArray("ab\0c", 4)}, {pidMessage, QByteArray("hi\0", 3)},
                          {-3, QByteArray(40, '\0')}, {1003, Pattern(3000, seed)}, {1004, QByteArray("end")}};
    // The largest frame a peer may send, where the pieces are not tiny.
    if (maxPiece == 0 || maxPiece >= 700) {
      // Index 4 puts it between the packet with id -3 and the one with id 1003. Frames therefore
      // still follow the largest one, and a wrong end for it would spoil them.
      sent.insert(4, {1005, Pattern(TSimpleTCPServerm::kMaxPeerFrameSize - 8, seed + 10)});
    }
    const QByteArray registration = Frame(pidUserName, EncodeUserName("peer", "room"));
    // The registration leads the same run of bytes, so one read may hold it together with later
    // packets. A frame above the registration limit can sit right behind it and must be judged by
    // the limit for registered peers.
    const QByteArray bytes = registration + Encode(sent);

    RawSocket peer = RawSocket::ConnectTo(port);
    // The server speaks first. Its request is read here so that the next frame read below is the
    // answer to the registration.
    QCOMPARE(peer.ReadFrame(), Frame(pidRequestUserName));
    for (const QByteArray& piece : Pieces(bytes, Split(split), seed, maxPiece)) {
      peer.Write(piece);
      QCoreApplication::processEvents();  // lets the server see this piece alone
    }
    QCOMPARE(peer.ReadFrame(), Frame(pidAccepted));
    // Waits for at least the expected number; the comparison below then fails on a surplus packet
    // as well.
    QVERIFY(WaitFor([&] { return log.packets.size() >= sent.size(); }));
    QList<Packet> expected;
    for (const Packet& packet : sent) expected.append({packet.id, "peer:" + packet.payload});
    QCOMPARE(log.packets, expected);
    QVERIFY(log.errors.isEmpty());
    QVERIFY(log.reports.isEmpty());
    QCOMPARE(server.ClientCount(), 1);
  }

  void invalidSizeDropsOnlyThatConnection_data() {
    QTest::addColumn<qint32>("size");
    QTest::addColumn<bool>("withOnError");
    const std::pair<const char*, qint32> sizes[] = {{"Size 7", 7},
                                                    {"Size 0", 0},
                                                    {"Size -1", -1},
                                                    {"most negative Size", std::numeric_limits<qint32>::min()},
                                                    {"huge Size", 0x7FFFFFFF},
                                                    {"one above the limit", qint32(kMaxPeerFrameSize + 1)}};
    // Every size runs twice, once with OnError set and once without, because the error takes a
    // different route in each case.
    for (const auto& [name, size] : sizes) {
      QTest::addRow("%s, OnError", name) << size << true;
      QTest::addRow("%s, error report", name) << size << false;
    }
  }
  void invalidSizeDropsOnlyThatConnection() {
    QFETCH(qint32, size);
    QFETCH(bool, withOnError);
    TSimpleTCPServerm server;
    ServerLog log;
    Observe(server, log);
    if (!withOnError) server.OnError = nullptr;
    quint16 port = 0;
    QVERIFY(Listen(server, port));
    RawSocket bad;
    RawSocket good;
    // From an address of its own, which is kept out for a while afterwards.
    QVERIFY(RegisterFrom(bad, "127.0.0.9", port, "bad"));
    QVERIFY(Register(good, port, "good"));
    // Noted while the connection exists, since the error names the socket of a client that is gone
    // by the time it is checked. bad registered first and so stands at index 0; after the drop,
    // good has moved there.
    const int badSocket = server.Clients(0).Socket();

    // Only the header: the connection goes without waiting for any payload,
    // so nothing of the announced size is ever taken in.
    bad.Write(FrameWithSize(size, 1001));
    QVERIFY(bad.WaitForClose());
    QVERIFY(WaitFor([&] { return !log.disconnected.isEmpty(); }));
    QCOMPARE(log.disconnected, QList<QByteArray>{"bad"});
    QCOMPARE(server.ClientCount(), 1);
    QCOMPARE(server.Clients(0).UserName(), QByteArray("good"));
    QVERIFY(server.Listen());

    const QString text = InvalidSizeText(size, kMaxPeerFrameSize);
    if (withOnError) {
      QCOMPARE(log.errors.size(), 1);
      QCOMPARE(log.errors[0].code, 10022);
      QCOMPARE(log.errors[0].socket, badSocket);
      QVERIFY2(log.errors[0].message.startsWith(text), qPrintable(log.errors[0].message));
      QVERIFY(log.reports.isEmpty());
    } else {
      QCOMPARE(log.reports.size(), 1);
      QVERIFY2(log.reports[0].startsWith(text), qPrintable(log.reports[0]));
    }

    good.Write(Frame(1002, "still served"));
    QVERIFY(WaitFor([&] { return !log.packets.isEmpty(); }));
    // Holds nothing from bad, so the frame with the invalid Size never reached a handler.
    QCOMPARE(log.packets, (QList<Packet>{{1002, "good:still served"}}));
    // A new peer is still let in.
    RawSocket later;
    QVERIFY(Register(later, port, "later"));
    QCOMPARE(server.ClientCount(), 2);
  }

  void frameOfExactlyTheLimitIsDispatched() {
    TSimpleTCPServerm server;
    ServerLog log;
    Observe(server, log);
    quint16 port = 0;
    QVERIFY(Listen(server, port));
    RawSocket peer;
    QVERIFY(Register(peer, port, "p"));
    // The payload leaves 8 bytes for the header, so the whole frame comes to exactly
    // kMaxPeerFrameSize.
    const QByteArray payload = Pattern(kMaxPeerFrameSize - 8, 11);
    const QByteArray frame = Frame(1001, payload);
    QCOMPARE(frame.size(), qsizetype(kMaxPeerFrameSize));
    peer.Write(frame);
    // Waiting for an error as well lets a wrongly refused frame fail at the next check instead of
    // running into the timeout.
    QVERIFY(WaitFor([&] { return !log.packets.isEmpty() || !log.errors.isEmpty(); }));
    QVERIFY(log.errors.isEmpty());
    QCOMPARE(log.packets.size(), 1);
    QVERIFY(log.packets[0].payload == "p:" + payload);  // the log names the peer first
  }

  // Until it is let in, a peer may send a registration and nothing larger;
  // what it sends beyond costs it the connection before it is held.
  void unregisteredPeerSendsNoMoreThanARegistration_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("letIn");
    // 19 bytes around the name: the header, both string tags, the name's
    // long-form length and the room.
    const QByteArray longest(kMaxRegistrationFrameSize - 19, 'n');
    QTest::newRow("a registration at the limit")
        << Frame(pidUserName, EncodeUserName(longest, "room")) << true;
    QTest::newRow("a registration one byte over")
        << Frame(pidUserName, EncodeUserName(longest + 'n', "room")) << false;
    // Here the payload alone is as long as the limit, so the header takes the frame 8 bytes over
    // it.
    QTest::newRow("some other packet over the limit")
        << Frame(1001, Pattern(kMaxRegistrationFrameSize, 4)) << false;
    // The id is the one a registration uses, so the refusal can come from the announced size
    // alone.
    QTest::newRow("only the header of a huge frame") << FrameWithSize(kMaxPeerFrameSize, pidUserName) << false;
  }
  void unregisteredPeerSendsNoMoreThanARegistration() {
    QFETCH(QByteArray, frame);
    QFETCH(bool, letIn);
    TSimpleTCPServerm server;
    ServerLog log;
    Observe(server, log);
    quint16 port = 0;
    QVERIFY(Listen(server, port));
    RawSocket peer = RawSocket::ConnectTo(port);
    QCOMPARE(peer.ReadFrame(), Frame(pidRequestUserName));

    peer.Write(frame);
    if (letIn) {
      QCOMPARE(frame.size(), qsizetype(kMaxRegistrationFrameSize));
      QCOMPARE(peer.ReadFrame(), Frame(pidAccepted));
      QVERIFY(log.errors.isEmpty());
      QCOMPARE(server.ClientCount(), 1);
      return;
    }
    QVERIFY(peer.WaitForClose());
    QVERIFY(WaitFor([&] { return server.ClientCount() == 0; }));
    // Exactly one error, even where the rest of the oversized frame was sent along with its
    // header.
    QCOMPARE(log.errors.size(), 1);
    // Read from the header rather than taken from frame.size(), since the header-only row holds 8
    // bytes but announces far more.
    const qint32 size = ReadInt32LE(frame.constData());
    QVERIFY2(log.errors[0].message.startsWith(InvalidSizeText(size, kMaxRegistrationFrameSize)),
             qPrintable(log.errors[0].message));
    QVERIFY(server.Listen());
  }

  void frameCutShortByACloseIsNeverDispatched_data() {
    QTest::addColumn<int>("cut");
    QTest::addColumn<bool>("reset");
    // Cuts into a 108-byte frame: inside the header, just the header, inside the payload.
    for (const int cut : {3, 8, 60, 107}) {
      QTest::addRow("%d bytes, then close", cut) << cut << false;
      QTest::addRow("%d bytes, then reset", cut) << cut << true;
    }
  }
  void frameCutShortByACloseIsNeverDispatched() {
    QFETCH(int, cut);
    QFETCH(bool, reset);
    TSimpleTCPServerm server;
    ServerLog log;
    Observe(server, log);
    quint16 port = 0;
    QVERIFY(Listen(server, port));
    RawSocket peer;
    QVERIFY(Register(peer, port, "p"));

    // A complete frame first proves that the connection delivers. The log must then still hold
    // just this packet after the close.
    peer.Write(Frame(1001, "whole"));
    QVERIFY(WaitFor([&] { return !log.packets.isEmpty(); }));
    peer.Write(Frame(1002, QByteArray(100, 'x')).left(cut));
    // Gives the server a chance to take in the partial frame before the connection ends.
    QCoreApplication::processEvents();
    if (reset) {
      peer.Reset();
    } else {
      peer.Close();
    }
    QVERIFY(WaitFor([&] { return server.ClientCount() == 0; }));
    // An orderly close is the peer's leaving; a reset is reported as an error.
    if (!reset) QCOMPARE(log.disconnected, QList<QByteArray>{"p"});
    QCOMPARE(log.packets, (QList<Packet>{{1001, "p:whole"}}));
    QVERIFY(log.reports.isEmpty());
  }

  // --- At a client -----------------------------------------------------------------

  void clientDropsTheConnectionOnAnInvalidSize_data() {
    QTest::addColumn<qint32>("size");
    QTest::newRow("Size 7") << 7;
    QTest::newRow("Size -8") << -8;
    QTest::newRow("huge Size") << 0x7FFFFFFF;
  }
  // A raw listener plays the server, so it can send a header that a real endpoint would not
  // produce. No stream has been agreed, so the control limit applies.
  void clientDropsTheConnectionOnAnInvalidSize() {
    QFETCH(qint32, size);
    RawListener listener;
    TSimpleTCPClientm client;
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());
    client.SetUserName("u");
    client.SetRoom("r");
    QList<int> codes;
    QStringList messages;
    int disconnects = 0;
    QList<qint32> unknown;
    client.OnError = [&](TCustomSimpleSocketm&, int, int code, const QString& message) {
      codes.append(code);
      messages.append(message);
    };
    client.OnDisconnected = [&](TCustomSimpleSocketm&) { ++disconnects; };
    // A frame that got through with id 1003 would show up here, which is why the list must stay
    // empty.
    client.OnUnknownPacketID = [&](QBuffer&, qint32 id) { unknown.append(id); };
    client.SetConnected(true);
    RawSocket server = listener.Accept();
    QVERIFY(server.IsOpen());
    QVERIFY(WaitFor([&] { return client.Connected(); }));

    server.Write(FrameWithSize(size, 1003));
    QVERIFY(server.WaitForClose());
    QVERIFY(WaitFor([&] { return disconnects == 1; }));
    QVERIFY(!client.Connected());
    // One entry means the broken frame was reported once, with the same code the server uses for
    // it.
    QCOMPARE(codes, QList<int>{10022});
    QVERIFY2(messages[0].startsWith(InvalidSizeText(size, kMaxControlFrameSize)), qPrintable(messages[0]));
    QVERIFY(unknown.isEmpty());
  }

  void clientAcceptsDataFramesAsLargeAsItAskedFor() {
    // A receiver that asked for packets larger than the control limit takes
    // them whole, and nothing larger.
    constexpr qint32 kPacketSize = 2 * 1024 * 1024;
    RawListener listener;
    TSimpleTCPClientm client;
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());
    client.SetUserName("u");
    client.SetRoom("r");
    QList<QByteArray> packets;
    QStringList messages;
    int disconnects = 0;
    // The handler's answer sets the packet size for the stream, and through it the largest frame
    // the client will take.
    client.OnNewStreamComing = [&](qint32, const QByteArray&, bool& accept, qint32& packetSize) {
      accept = true;
      packetSize = kPacketSize;
    };
    client.OnPacketCome = [&](QBuffer& data, qint32) { packets.append(data.data()); };
    client.OnError = [&](TCustomSimpleSocketm&, int, int, const QString& message) { messages.append(message); };
    client.OnDisconnected = [&](TCustomSimpleSocketm&) { ++disconnects; };
    client.SetConnected(true);
    RawSocket server = listener.Accept();
    QVERIFY(WaitFor([&] { return client.Connected(); }));

    // Announces 100 MiB, of which a single packet is sent; the stream stays unfinished when the
    // connection is dropped.
    server.Write(Frame(pidNewStream, EncodeNewStream(100 * 1024 * 1024, "big")));
    QCOMPARE(server.ReadFrame(), Frame(pidAcceptStream, EncodeAcceptStream(kPacketSize)));
    // 2097152 payload bytes plus the 8 header bytes: 2097160.
    QCOMPARE(client.MaxFrameSize(client), qint64(kPacketSize) + 8);

    const QByteArray payload = Pattern(kPacketSize, 21);
    server.Write(Frame(pidStreamData, payload));
    // The client asks for the next packet after taking this one, so reading the request also shows
    // that the data was handled.
    QCOMPARE(server.ReadFrame(), Frame(pidNextPacket));
    QCOMPARE(packets.size(), 1);
    QVERIFY(packets[0] == payload);

    // One byte over the limit, 2097161, and just the header is sent: the client must close without
    // waiting for the payload.
    server.Write(FrameWithSize(kPacketSize + 9, pidStreamData));
    QVERIFY(server.WaitForClose());
    QVERIFY(WaitFor([&] { return disconnects == 1; }));
    QCOMPARE(packets.size(), 1);
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages[0].startsWith(InvalidSizeText(kPacketSize + 9, qint64(kPacketSize) + 8)),
             qPrintable(messages[0]));
  }
};

// Creates a QCoreApplication without a GUI; the socket tests need its event loop for
// processEvents.
QTEST_GUILESS_MAIN(FrameReassemblyTest)
#include "FrameReassemblyTest.moc"
