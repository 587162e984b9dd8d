// Moving a stream over one connection: offers and their answers, the
// receiver-paced data packets, stop requests from either side, completion,
// the packets held back meanwhile, and failures of the lent stream.
//
// Most tests speak for one side with a raw socket, so that every byte that
// the other side puts on the wire can be checked; a few run a real server
// and a real client against each other and compare what arrives.

#include <QBuffer>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "ClientEndpoint.h"
#include "ComponentError.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// A signed 32-bit value as it travels: four bytes, little-endian. Built here
// rather than with the components' encoder, so a fault there shows.
QByteArray Int32(qint32 value) {
  // The shift works on the unsigned value, so negative numbers are well defined too: 4096 becomes
  // 00 10 00 00, and -1 becomes four FF bytes.
  QByteArray bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = char((quint32(value) >> (8 * i)) & 0xFFu);
  return bytes;
}

// The payload of pidNewStream: the size, then the data info's raw bytes.
QByteArray OfferPayload(qint32 streamSize, const QByteArray& dataInfo) { return Int32(streamSize) + dataInfo; }

// On the wire a frame is eight bytes longer than its payload, which is why the tests that check
// raw lengths add 8.
QByteArray DataFrame(const QByteArray& payload) { return Frame(pidStreamData, payload); }

// Reproducible bytes that no two offsets are likely to share.
QByteArray Pattern(qsizetype size, quint32 seed = 7) {
  // Rounds up to whole 32-bit words: 5 bytes need (5 + 3) / 4 = 2 words, of which the first 5
  // bytes are used. Size 0 makes no words and an empty result.
  QList<quint32> words((size + 3) / 4);
  // The generator is seeded explicitly, so two calls with the same size and seed give the same
  // bytes. Tests rely on that when they lend one Pattern(3000) and compare the wire with another.
  // Transfers that run side by side take different seeds, so that mixed-up data would show.
  QRandomGenerator(seed).fillRange(words.data(), words.size());
  return QByteArray(reinterpret_cast<const char*>(words.constData()), size);
}

// Brings a QBuffer or other stream pointer to the base type that SendStream() returns, so that
// QCOMPARE gets two operands of one type and compares the addresses.
QIODevice* AsDevice(QIODevice* device) { return device; }

// A random-access stream that can turn sequential, and can claim a size
// larger than what it yields, like a file cut short behind the reader's back.
class FakeStream final : public QIODevice {
 public:
  // The size is read from m_content, not from the parameter, which has been moved from by then.
  // That needs m_content to stay declared before m_claimedSize, because members are initialised in
  // the order of declaration.
  explicit FakeStream(QByteArray content) : m_content(std::move(content)), m_claimedSize(m_content.size()) {}

  bool isSequential() const override { return m_sequential; }
  qint64 size() const override { return m_claimedSize; }

  void SetSequential(bool value) { m_sequential = value; }
  void SetClaimedSize(qint64 value) { m_claimedSize = value; }

 protected:
  // Serves bytes from pos(), which QIODevice advances after each read. At or past the end
  // available is clamped to 0 and the read returns 0, not an error. The claimed size plays no part
  // here: with 50 bytes of content and a claim of 100, a read of 100 yields 50.
  qint64 readData(char* data, qint64 maxSize) override {
    const qint64 available = std::max<qint64>(0, m_content.size() - pos());
    const qint64 count = std::min(maxSize, available);
    if (count > 0) std::memcpy(data, m_content.constData() + pos(), size_t(count));
    return count;
  }
  // QIODevice leaves this pure virtual, so it has to exist; -1 reports a write error, and the
  // tests open the stream for reading only.
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray m_content;
  // What size() reports. It equals the content's size until SetClaimedSize changes it, and it does
  // not limit what readData hands out.
  qint64 m_claimedSize;
  bool m_sequential = false;
};

// A listening server and one raw peer that registered and was let in; the
// test speaks for the peer byte by byte.
class ServerWithRawPeer {
 public:
  TSimpleTCPServerm server;
  RawSocket peer;
  QStringList errors;

  // Walks through the registration in the order the protocol needs: the server asks for a user
  // name, the peer sends name and room, the server accepts. It gives up with false at the first
  // step that differs, so a test must check the result before it uses Connection().
  bool Start() {
    server.SetErrorReport([this](TCustomSimpleSocketm&, const QString& message) { errors << message; });
    server.SetListen(true);
    if (!server.Listen()) return false;
    peer = RawSocket::ConnectTo(BoundPort(server.Socket()));
    if (peer.ReadFrame() != Frame(pidRequestUserName)) return false;
    peer.Write(Frame(pidUserName, EncodeUserName("peer", "room")));
    return peer.ReadFrame() == Frame(pidAccepted) && server.ClientCount() == 1;
  }

  // Index 0 is the peer that Start registered. The reference is good only after Start returned
  // true and while that peer is still registered.
  TSimpleTCPServerClient& Connection() const { return server.Clients(0); }

  // The peer accepts an offer with packetSize; true once the server has
  // raised its event for it, with the connection as the sender.
  bool PeerAccepts(qint32 packetSize) {
    bool seen = false;
    server.OnClientAcceptStream = [&](TCustomSimpleSocketm& sender) {
      seen = &sender == static_cast<TCustomSimpleSocketm*>(&Connection());
    };
    // The handler is in place before the frame is written, so the event cannot pass unnoticed.
    peer.Write(Frame(pidAcceptStream, Int32(packetSize)));
    const bool arrived = WaitFor([&] { return seen; });
    // The handler refers to the local variable seen, so it has to be removed before this method
    // returns; a later acceptance would otherwise write to a variable that is gone.
    server.OnClientAcceptStream = nullptr;
    // The size is compared just as it was sent. Even -1 is stored unchanged, which the negative
    // packet size row of sendStreamFailures depends on.
    return arrived && Connection().SendPacketSize() == packetSize;
  }

  // Offers the server a stream that it has no handler for: true when the
  // refusal is the next thing on the wire, so nothing else was sent before.
  bool SentNothingMore() {
    // Drops the offer handler that the test may have set, so that the probe is certainly refused.
    // A test that still needs its handler has to set it again afterwards. Frames on one connection
    // keep their order, so anything sent earlier would be read in place of the refusal.
    server.OnNewStreamComing = nullptr;
    peer.Write(Frame(pidNewStream, OfferPayload(1, "probe")));
    return peer.ReadFrame() == Frame(pidDenyStream);
  }
};

// A client connected and registered to a raw listener that stands for the
// server.
class ClientWithRawServer {
 public:
  RawListener listener;
  TSimpleTCPClientm client;
  RawSocket peer;
  QStringList errors;

  // The raw peer plays the server's half of the registration by hand. Any step that fails makes it
  // return false, and only after true is the client registered and peer ready to speak for the
  // server.
  bool Start() {
    client.SetErrorReport([this](TCustomSimpleSocketm&, const QString& message) { errors << message; });
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());
    client.SetUserName("receiver");
    client.SetRoom("room");
    client.SetConnected(true);
    // SetConnected only begins the connection. The listener takes its end first, then the wait
    // lets the client notice that it is connected, before any frame is written.
    peer = listener.Accept();
    if (!peer.IsOpen() || !WaitFor([&] { return client.Connected(); })) return false;
    peer.Write(Frame(pidRequestUserName));
    if (peer.ReadFrame() != Frame(pidUserName, EncodeUserName("receiver", "room"))) return false;
    bool accepted = false;
    client.OnServerAccept = [&](TCustomSimpleSocketm&) { accepted = true; };
    peer.Write(Frame(pidAccepted));
    const bool arrived = WaitFor([&] { return accepted; });
    // The handler refers to the local variable accepted and must not outlive it. This matters
    // here: clientHeldPacketWaitsForNonDataPacket sends pidAccepted a second time, long after
    // Start has returned.
    client.OnServerAccept = nullptr;
    return arrived;
  }

  // The client's answer to an offer.
  QByteArray Offer(qint32 streamSize, const QByteArray& dataInfo) {
    // Reads exactly one frame. Where the client sends more, such as packets that it had held back,
    // the test has to read those itself.
    peer.Write(Frame(pidNewStream, OfferPayload(streamSize, dataInfo)));
    return peer.ReadFrame();
  }
  // The client's answer to a data packet.
  QByteArray Data(const QByteArray& payload) {
    peer.Write(DataFrame(payload));
    return peer.ReadFrame();
  }
  void AcceptOffers(qint32 packetSize) {
    // packetSize is captured by value because the handler stays installed after this method has
    // returned.
    client.OnNewStreamComing = [packetSize](qint32, const QByteArray&, bool& accept, qint32& size) {
      accept = true;
      size = packetSize;
    };
  }

  // As ServerWithRawPeer::SentNothingMore, for the client.
  bool SentNothingMore() {
    // Removes whatever AcceptOffers or the test installed; later offers are refused until a
    // handler is set again.
    client.OnNewStreamComing = nullptr;
    peer.Write(Frame(pidNewStream, OfferPayload(1, "probe")));
    return peer.ReadFrame() == Frame(pidDenyStream);
  }
};

// A real server and a real client on loopback, registered.
class EndpointPair {
 public:
  TSimpleTCPServerm server;
  TSimpleTCPClientm client;
  QStringList errors;

  bool Start() {
    // Both endpoints report into one list, so an empty list clears both sides at once, and a list
    // with one entry means that the other side reported nothing.
    const auto collect = [this](TCustomSimpleSocketm&, const QString& message) { errors << message; };
    server.SetErrorReport(collect);
    client.SetErrorReport(collect);
    server.SetListen(true);
    if (!server.Listen()) return false;
    client.SetHost("127.0.0.1");
    // The port is known only once the server listens, so the client can be set up only after
    // Listen() has succeeded.
    client.SetPort(BoundPort(server.Socket()));
    client.SetUserName("receiver");
    client.SetRoom("room");
    bool accepted = false;
    client.OnServerAccept = [&](TCustomSimpleSocketm&) { accepted = true; };
    client.SetConnected(true);
    const bool arrived = WaitFor([&] { return accepted; });
    client.OnServerAccept = nullptr;
    // The count is checked as well, because Connection() relies on the client being at index 0.
    return arrived && server.ClientCount() == 1;
  }

  TSimpleTCPServerClient& Connection() const { return server.Clients(0); }

  // An offer that the client refuses, there and back: whatever the server
  // sent before it has been handled by the client once this returns true.
  bool RoundTrip() {
    // Replaces the client's offer handler and the server's refusal handler, so tests call it after
    // the transfer under test. The server connection has to be idle: during a transfer the offer
    // would be held back in its queue, and no refusal would arrive.
    bool denied = false;
    client.OnNewStreamComing = nullptr;
    server.OnClientDenyStream = [&](TCustomSimpleSocketm&) { denied = true; };
    server.OfferStream(Connection(), 1, "sync");
    const bool arrived = WaitFor([&] { return denied; });
    server.OnClientDenyStream = nullptr;
    return arrived;
  }
};

// The number is what is lacking from the size given to SendStream, not from the stream's own size.
// With 40000 bytes promised and 15360 sent it is 24640.
QString EndedShort(int missing) {
  return QStringLiteral("Error while sending stream! The stream ended %1 bytes short; sending stopped.").arg(missing);
}

// The peer accepts an offer with packetSize; true once the server has it.
bool PeerAccepts(RawSocket& peer, const TSimpleTCPServerClient& connection, qint32 packetSize) {
  // Polls the stored packet size instead of taking over the server's event, so it also works with
  // several peers on one server. The size must differ from the current one: 4096, the initial
  // value, would count as accepted before the frame has arrived.
  peer.Write(Frame(pidAcceptStream, Int32(packetSize)));
  return WaitFor([&] { return connection.SendPacketSize() == packetSize; });
}

// How a lent stream goes wrong.
enum Spoil { ClosedStream, SequentialStream, BeyondEnd, ShortRead, AtEnd, NegativeSize, NegativePacketSize };

// How the transfer on a server connection has ended.
enum Ending { NotStarted, PeerReceivedAll, PeerStoppedReceiving, ServerStoppedSending };

// How the connection ends in the middle of a receive: the raw peer closes or resets it, or the
// client itself calls SetConnected(false). As with the other enums, the values travel through the
// data tables as int.
enum Disconnect { PeerCloses, PeerResets, ClientDisconnects };

// How a receive on the server connection ends after its first 40 bytes.
enum ServerReceiving { Completes, PeerStopsSending, ServerStopsReceiving };

}  // namespace

// Each private slot is one test, and a slot named like it with _data at the end supplies its rows;
// Qt Test runs the test once for each row. The class has no fields. Every test builds its own
// endpoints and streams, so no state passes from one row or test to the next.
class StreamTransferTest : public QObject {
  Q_OBJECT

 private slots:
  // --- The sender: one data packet per request --------------------------------

  void sendsChunksToRawReceiver_data() {
    // start is the stream's position when it is lent and size the count given to SendStream;
    // chunks lists the payload sizes expected on the wire, in order.
    QTest::addColumn<int>("streamBytes");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("packetSize");
    QTest::addColumn<QList<int>>("chunks");
    QTest::newRow("40000 bytes at 15360") << 40000 << 0 << 40000 << 15360 << QList<int>{15360, 15360, 9280};
    // Two full packets are the whole transfer: no empty packet is added to mark the end.
    QTest::newRow("exact multiple of the packet size") << 30720 << 0 << 30720 << 15360 << QList<int>{15360, 15360};
    QTest::newRow("less than one packet") << 100 << 0 << 100 << 4096 << QList<int>{100};
    // Even with nothing to send, one empty data packet goes out. The receiver needs it, because a
    // data packet is what makes it report completion.
    QTest::newRow("empty stream, size 0") << 0 << 0 << 0 << 15360 << QList<int>{0};
    // Sending begins at the position the stream already has, here byte 300, and covers bytes 300
    // to 799.
    QTest::newRow("from the stream's position") << 1000 << 300 << 500 << 200 << QList<int>{200, 200, 100};
    // The count ends the transfer, not the end of the stream: the remaining 750 bytes stay unread.
    QTest::newRow("size ends before the stream") << 1000 << 0 << 250 << 4096 << QList<int>{250};
    QTest::newRow("one byte per packet") << 3 << 0 << 3 << 1 << QList<int>{1, 1, 1};
  }

  void sendsChunksToRawReceiver() {
    QFETCH(int, streamBytes);
    QFETCH(int, start);
    QFETCH(int, size);
    QFETCH(int, packetSize);
    QFETCH(QList<int>, chunks);

    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    QVERIFY(f.PeerAccepts(packetSize));
    const QByteArray data = Pattern(streamBytes);
    QBuffer stream;
    stream.setData(data);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    QVERIFY(stream.seek(start));

    // SendStream puts the first packet on the wire itself and returns its payload size. Each
    // further packet waits for a request from the peer.
    QCOMPARE(f.server.SendStream(connection, &stream, size), chunks.first());
    qint64 offset = start;
    qint32 left = size;
    for (qsizetype i = 0; i < chunks.size(); ++i) {
      // The first packet is already on its way, so asking for it would bring the second one
      // instead.
      if (i > 0) f.peer.Write(Frame(pidNextPacket));
      QCOMPARE(f.peer.ReadFrame(), DataFrame(data.mid(offset, chunks[i])));
      offset += chunks[i];
      left -= chunks[i];
      // The count falls when a packet is handed over for sending, not when the peer confirms it.
      // For 40000 bytes it reads 24640, then 9280, then 0.
      QCOMPARE(connection.BytesToSend(), left);
      // On a server connection 1 means sending and 2 receiving. It stays 1 after the last byte,
      // until the peer reports how the transfer ended.
      QCOMPARE(connection.TransferState(), quint8(1));
      QCOMPARE(connection.SendStream(), AsDevice(&stream));
      QCOMPARE(connection.SentWholeStream(), i == chunks.size() - 1);
    }
    // The stream is left just behind the last byte sent, neither rewound nor closed. For the row
    // that starts at 300 and sends 500 this is 800.
    QCOMPARE(stream.pos(), offset);

    // The connection counts as sending until the handler has returned.
    bool ended = false;
    // These start with values that differ from what the handler should see, so a handler that did
    // not run could not pass the checks.
    quint8 stateInHandler = 0;
    QIODevice* streamInHandler = nullptr;
    bool wholeInHandler = false;
    f.server.OnClientReceivedStream = [&](TSimpleTCPServerClient& client) {
      ended = &client == &connection;
      stateInHandler = client.TransferState();
      streamInHandler = client.SendStream();
      wholeInHandler = client.SentWholeStream();
    };
    f.peer.Write(Frame(pidStreamReceived));
    QVERIFY(WaitFor([&] { return ended; }));
    QCOMPARE(stateInHandler, quint8(1));
    QCOMPARE(streamInHandler, AsDevice(&stream));
    QVERIFY(wholeInHandler);
    // All three are reset once the handler has returned, so an application that wants to know
    // whether the stream went out whole has to ask inside the handler.
    QCOMPARE(connection.TransferState(), quint8(0));
    QVERIFY(!connection.SendStream());
    QVERIFY(!connection.SentWholeStream());
    QVERIFY(f.SentNothingMore());
    QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join('\n')));
  }

  // A peer may claim completion at any time; the connection tells whether
  // the claim can be true.
  void forgedCompletionIsNotWhole_data() {
    QTest::addColumn<bool>("sendFirst");
    QTest::newRow("before any data") << false;
    QTest::newRow("after the first of three packets") << true;
  }
  // The completion event is raised for any pidStreamReceived, even when no stream was lent. It
  // proves only that the peer said so; SentWholeStream, asked in the handler, tells whether all
  // bytes had left.
  void forgedCompletionIsNotWhole() {
    QFETCH(bool, sendFirst);
    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    QBuffer stream;
    stream.setData(Pattern(3000));
    QVERIFY(stream.open(QIODevice::ReadOnly));
    if (sendFirst) {
      // Three packets of 1000 are needed. Only the first goes out, so 2000 bytes are still unsent
      // when the peer claims to have received everything.
      QVERIFY(f.PeerAccepts(1000));
      QCOMPARE(f.server.SendStream(connection, &stream, 3000), 1000);
      QCOMPARE(f.peer.ReadFrame(), DataFrame(Pattern(3000).left(1000)));
    }
    bool ended = false;
    // Starts as true, so that only a call of the handler can turn it into the expected false.
    bool wholeInHandler = true;
    f.server.OnClientReceivedStream = [&](TSimpleTCPServerClient& client) {
      ended = true;
      wholeInHandler = client.SentWholeStream();
    };
    f.peer.Write(Frame(pidStreamReceived));
    QVERIFY(WaitFor([&] { return ended; }));
    QVERIFY(!wholeInHandler);
  }

  // The count the application gave is used up: what the peer asks for beyond
  // it is a bare packet. (A stream that ends before the count is a failure,
  // below.)
  void nextPacketAfterEverythingWasSent() {
    const int streamBytes = 100;
    const int size = 100;
    const int leftToSend = 0;

    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    QVERIFY(f.PeerAccepts(4096));
    const QByteArray data = Pattern(streamBytes);
    QBuffer stream;
    stream.setData(data);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    QCOMPARE(f.server.SendStream(connection, &stream, size), streamBytes);
    QCOMPARE(f.peer.ReadFrame(), DataFrame(data));

    // Asks twice, because the first bare answer must not end the transfer either. Only the peer's
    // report does that, so the state stays 1 and the count stays 0 rather than going negative.
    for (int request = 0; request < 2; ++request) {
      f.peer.Write(Frame(pidNextPacket));
      QCOMPARE(f.peer.ReadFrame(), Frame(pidStreamData));
      QCOMPARE(connection.BytesToSend(), leftToSend);
      QCOMPARE(connection.TransferState(), quint8(1));
    }
    QVERIFY(f.SentNothingMore());
    QVERIFY(f.errors.isEmpty());
  }

  void nextPacketWithoutStreamSendsNothing_data() {
    QTest::addColumn<int>("ending");
    QTest::newRow("no stream ever lent") << int(NotStarted);
    QTest::newRow("after the peer received all") << int(PeerReceivedAll);
    QTest::newRow("after the peer stopped receiving") << int(PeerStoppedReceiving);
    QTest::newRow("after the server stopped sending") << int(ServerStoppedSending);
  }

  // Brings the connection to one of the four endings and then asks for a packet once more. With no
  // stream lent there is nothing to answer, not even with a bare data packet.
  void nextPacketWithoutStreamSendsNothing() {
    QFETCH(int, ending);

    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    const QByteArray data = Pattern(300);
    QBuffer stream;
    stream.setData(data);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    // 300 bytes at 100 a packet leave two packets unsent. A connection that still held on to the
    // stream would therefore have real data to send, and the final check would see it.
    if (ending != NotStarted) {
      QVERIFY(f.PeerAccepts(100));
      f.server.SendStream(connection, &stream, data.size());
      QCOMPARE(f.peer.ReadFrame(), DataFrame(data.left(100)));
    }
    switch (ending) {
      case PeerReceivedAll:
        f.peer.Write(Frame(pidStreamReceived));
        break;
      case PeerStoppedReceiving:
        f.peer.Write(Frame(pidStopReceiving));
        break;
      case ServerStoppedSending:
        // The request only sets a flag. The stop itself goes out in place of the data for the next
        // request, so the peer has to ask once more before the transfer is over.
        connection.RequestStopSending();
        f.peer.Write(Frame(pidNextPacket));
        QCOMPARE(f.peer.ReadFrame(), Frame(pidStopSending));
        break;
      default:
        break;
    }
    // The peer's frame is handled some time after it was written, so the test waits for its
    // effect. In the row without a stream this holds at once.
    QVERIFY(WaitFor([&] { return !connection.SendStream(); }));
    QCOMPARE(connection.TransferState(), quint8(0));

    f.peer.Write(Frame(pidNextPacket));
    QVERIFY(f.SentNothingMore());
    QVERIFY(f.errors.isEmpty());
  }

  void clientWithoutStreamSendsNothingOnNextPacket() {
    ClientWithRawServer f;
    QVERIFY(f.Start());
    // A client to which no stream was lent treats the request like an idle server connection: it
    // ignores it and reports no error.
    f.peer.Write(Frame(pidNextPacket));
    QVERIFY(f.SentNothingMore());
    QVERIFY(f.errors.isEmpty());
  }

  // --- The lent stream goes wrong -------------------------------------------

  // A stream that fails at the start stops the transfer it was to begin:
  // the receiver, which accepted and waits, is told, and the caller hears
  // why.
  void sendStreamFailures_data() {
    QTest::addColumn<int>("spoil");
    QTest::addColumn<QString>("message");
    const QString invalid = QStringLiteral("Error, invalid stream while trying to send!");
    const QString atEnd = QStringLiteral("Error while sending stream! Stream position is in the end of the stream!");
    QTest::newRow("closed stream") << int(ClosedStream) << invalid;
    QTest::newRow("sequential stream") << int(SequentialStream) << invalid;
    // Only a position strictly beyond the end gives this message. A stream standing exactly at its
    // end counts as ending short, as the last row shows.
    QTest::newRow("position beyond the end") << int(BeyondEnd) << atEnd;
    // Negative sizes share the message of the position check, although the position itself is fine
    // in these rows.
    QTest::newRow("negative size") << int(NegativeSize) << atEnd;
    QTest::newRow("negative packet size") << int(NegativePacketSize) << atEnd;
    // The stream claims 100 bytes but yields 50, so 50 are missing.
    QTest::newRow("stream yields less than its size")
        << int(ShortRead) << EndedShort(50);
    // Nothing can be read, so all 100 promised bytes are missing.
    QTest::newRow("stream already at its end")
        << int(AtEnd) << EndedShort(100);
  }

  // Lends a stream that is bad from the start. SendStream must fail toward its caller, tell the
  // peer to stop waiting, and leave the connection idle, so that a later transfer can begin.
  void sendStreamFailures() {
    QFETCH(int, spoil);
    QFETCH(QString, message);

    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    QVERIFY(f.PeerAccepts(spoil == NegativePacketSize ? -1 : 4096));

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    std::unique_ptr<QIODevice> stream;
    qint32 size = 100;
    if (spoil == BeyondEnd) {
      auto file = std::make_unique<QFile>(folder.filePath("source.bin"));
      QVERIFY(file->open(QIODevice::WriteOnly));
      QCOMPARE(file->write(Pattern(100)), qint64(100));
      file->close();
      QVERIFY(file->open(QIODevice::ReadOnly));
      // A QFile may be positioned past its end without growing, so this file still has 100 bytes
      // while its position is 150.
      QVERIFY(file->seek(150));
      stream = std::move(file);
    } else {
      auto fake = std::make_unique<FakeStream>(Pattern(spoil == ShortRead ? 50 : 100));
      // Opened without QIODevice's read buffer, so what the server reads comes straight from
      // readData and cannot be hidden by bytes read ahead. For the closed row the stream is simply
      // left unopened.
      if (spoil != ClosedStream) QVERIFY(fake->open(QIODevice::ReadOnly | QIODevice::Unbuffered));
      if (spoil == SequentialStream) fake->SetSequential(true);
      if (spoil == ShortRead) fake->SetClaimedSize(100);
      if (spoil == AtEnd) QVERIFY(fake->seek(100));
      if (spoil == NegativeSize) size = -1;
      stream = std::move(fake);
    }

    QCOMPARE(ErrorOf([&] { f.server.SendStream(connection, stream.get(), size); }), message);
    // The stop is the very first frame in every row. In the short read row this means that the 50
    // bytes the stream did yield are not sent.
    QCOMPARE(f.peer.ReadFrame(), Frame(pidStopSending));
    QVERIFY(f.SentNothingMore());
    QCOMPARE(connection.TransferState(), quint8(0));
    QVERIFY(!connection.SendStream());
    // The caller has already received the failure, so it is not reported a second time. A failure
    // while a request is answered has no caller and takes the other way.
    QVERIFY(f.errors.isEmpty());
  }

  // A stream that fails while it is being sent stops the transfer: the
  // receiver is told instead of waiting for ever, the stream is given back,
  // the failure is reported, and the connection goes on.
  void failuresWhileAnsweringNextPacket_data() {
    QTest::addColumn<int>("spoil");
    QTest::addColumn<QString>("message");
    const QString invalid = QStringLiteral("Error, invalid stream while trying to send!");
    QTest::newRow("stream closed meanwhile") << int(ClosedStream) << invalid;
    QTest::newRow("stream turned sequential") << int(SequentialStream) << invalid;
    QTest::newRow("file positioned beyond its end")
        << int(BeyondEnd) << QStringLiteral("Error while sending stream! Stream position is in the end of the stream!");
    // 100 of the promised 300 bytes were sent before the stream ran dry, which leaves 200.
    QTest::newRow("stream yields less than its size")
        << int(ShortRead) << EndedShort(200);
    QTest::newRow("stream ends before the size")
        << int(AtEnd) << EndedShort(200);
  }

  // The first packet goes out properly in every row. The stream is spoiled only afterwards, so the
  // fault meets the server while it answers pidNextPacket, with no application call on the way
  // that could take the error.
  void failuresWhileAnsweringNextPacket() {
    QFETCH(int, spoil);
    QFETCH(QString, message);

    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    QVERIFY(f.PeerAccepts(100));
    const QByteArray data = Pattern(300);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QFile file(folder.filePath("source.bin"));
    // Yields 100 of the 300 bytes it will claim to hold, or holds only 100.
    FakeStream fake(spoil == ShortRead || spoil == AtEnd ? data.left(100) : data);
    QIODevice* stream = &fake;
    if (spoil == BeyondEnd) {
      QVERIFY(file.open(QIODevice::WriteOnly));
      QCOMPARE(file.write(data), qint64(data.size()));
      file.close();
      QVERIFY(file.open(QIODevice::ReadOnly));
      stream = &file;
    } else {
      QVERIFY(fake.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    }

    QCOMPARE(f.server.SendStream(connection, stream, 300), 100);
    QCOMPARE(f.peer.ReadFrame(), DataFrame(data.left(100)));
    switch (spoil) {
      case ClosedStream:
        fake.close();
        break;
      case SequentialStream:
        fake.SetSequential(true);
        break;
      case BeyondEnd:
        // The server reads from wherever the lent device stands, so moving it from outside changes
        // what is sent. Position 350 lies beyond the 300 bytes of the file.
        QVERIFY(file.seek(350));
        break;
      case ShortRead:
        fake.SetClaimedSize(300);
        break;
      // The row in which the stream ends early needs no change here: it was built with only 100
      // bytes, and the first packet has used them up.
      default:
        break;
    }

    f.peer.Write(Frame(pidNextPacket));
    QCOMPARE(f.peer.ReadFrame(), Frame(pidStopSending));
    QVERIFY(f.SentNothingMore());
    // Exactly one report, carrying the same text that SendStream would have given to a caller.
    QCOMPARE(f.errors, QStringList{message});
    QCOMPARE(connection.TransferState(), quint8(0));
    QVERIFY(!connection.SendStream());
    QCOMPARE(f.server.ClientCount(), 1);
  }

  // A source file that shrinks while it is sent: the sender sends what there
  // is, then stops the transfer, and the receiver hears of it.
  void shrinkingFileStopsTheTransfer_data() {
    QTest::addColumn<int>("shrinkTo");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("missing");
    // After 15360 bytes the file has 20000 - 15360 = 4640 left. These are still delivered; the
    // other 20000 of the promised 40000 are missing.
    QTest::newRow("inside the next packet") << 20000 << QStringList({"packet 15360", "packet 4640", "stopped"})
                                            << 20000;
    // The file now ends exactly where the second packet would begin, so no second packet follows,
    // and 40000 - 15360 = 24640 bytes are missing.
    QTest::newRow("where the next packet starts") << 15360 << QStringList({"packet 15360", "stopped"}) << 24640;
  }
  void shrinkingFileStopsTheTransfer() {
    QFETCH(int, shrinkTo);
    QFETCH(QStringList, events);
    QFETCH(int, missing);
    EndpointPair p;
    QVERIFY(p.Start());
    TSimpleTCPServerClient& connection = p.Connection();
    QTemporaryDir folder;
    QFile source(folder.filePath("source.bin"));
    QVERIFY(source.open(QIODevice::WriteOnly));
    QCOMPARE(source.write(Pattern(40000)), qint64(40000));
    source.close();
    // Without QFile's buffer every read sees the file as it is now. Bytes read ahead could survive
    // the resize and hide it.
    QVERIFY(source.open(QIODevice::ReadOnly | QIODevice::Unbuffered));

    QStringList log;
    p.client.OnNewStreamComing = [](qint32, const QByteArray&, bool& accept, qint32& packetSize) {
      accept = true;
      packetSize = 15360;
    };
    p.client.OnPacketCome = [&](QBuffer&, qint32 dataSize) {
      log << QStringLiteral("packet %1").arg(dataSize);
      // The file is cut while the client handles its first packet. The client asks for the next
      // one only after this handler, so the cut always falls between two packets. QVERIFY leaves
      // only the lambda when it fails, not the test.
      if (log.size() == 1) QVERIFY(QFile::resize(source.fileName(), shrinkTo));
    };
    p.client.OnStreamReceived = [&](qint64, const QByteArray&) { log << QStringLiteral("received"); };
    p.client.OnServerStopSendingStream = [&](TCustomSimpleSocketm&) { log << QStringLiteral("stopped"); };
    p.server.OnClientAcceptStream = [&](TCustomSimpleSocketm&) { p.server.SendStream(connection, &source, 40000); };
    p.server.OfferStream(connection, 40000, "file.bin");
    QVERIFY(WaitFor([&] { return log.contains("stopped"); }));

    QCOMPARE(log, events);
    // One error in the shared list: the server reports the failure, while the client learns of it
    // through its stop event and reports nothing.
    QCOMPARE(p.errors, QStringList{EndedShort(missing)});
    QCOMPARE(connection.TransferState(), quint8(0));
    QVERIFY(!connection.SendStream());
    QCOMPARE(p.client.TransferState(), quint8(0));
    QVERIFY(p.client.Connected());
  }

  // --- Peers that do not read ----------------------------------------------------

  // What peers leave unread is bounded for all of them together: a data
  // packet waits, unread from its stream, until what is held leaves room.
  void dataPacketWaitsForRoomInTheBacklog() {
    constexpr qint64 kLimit = 128 * 1024;
    constexpr int kHogPacket = 512 * 1024;
    constexpr int kPacket = 64 * 1024;
    TSimpleTCPServerm server;
    QStringList errors;
    server.SetErrorReport([&](TCustomSimpleSocketm&, const QString& message) { errors << message; });
    // A quarter of the hog's packet. One unread packet is enough to use up the limit for all peers
    // of this server.
    server.SetSendBacklogLimit(kLimit);
    quint16 port = 0;
    QVERIFY(Listen(server, port));
    RawSocket hog;
    QVERIFY(Register(hog, port, "hog", kSmallSocketBuffer));
    RawSocket reader;
    QVERIFY(Register(reader, port, "reader"));
    TSimpleTCPServerClient& hogConnection = server.Clients(0);
    TSimpleTCPServerClient& readerConnection = server.Clients(1);
    // Small buffers at both ends keep the operating system from taking in most of the 512 KiB;
    // what it does not take stays with the server and counts as unsent.
    ShrinkSendBuffer(hogConnection.Socket());
    QVERIFY(PeerAccepts(hog, hogConnection, kHogPacket));
    QVERIFY(PeerAccepts(reader, readerConnection, kPacket));
    const QByteArray hogData = Pattern(kHogPacket, 1);
    // One full packet of 65536 bytes and a second one of 1000.
    const QByteArray readerData = Pattern(kPacket + 1000, 2);
    const std::unique_ptr<QBuffer> hogSource = OpenBuffer(hogData);
    const std::unique_ptr<QBuffer> readerSource = OpenBuffer(readerData);

    // Nothing was held before this packet, so it is sent although it is four times the limit. The
    // limit holds back later packets and does not cap a single one.
    QCOMPARE(server.SendStream(hogConnection, hogSource.get(), kHogPacket), kHogPacket);
    QVERIFY(server.UnsentBytes() > kLimit);
    // A return of 0 does not mean failure here: the transfer has begun, but its first packet is
    // waiting. The source is not read before there is room, so its position and the count stay
    // untouched.
    QCOMPARE(server.SendStream(readerConnection, readerSource.get(), qint32(readerData.size())), 0);
    QCOMPARE(readerSource->pos(), qint64(0));
    QCOMPARE(readerConnection.BytesToSend(), qint32(readerData.size()));
    // A round trip: the server's answer to an offer is the first thing the reader gets.
    reader.Write(Frame(pidNewStream, OfferPayload(1, "probe")));
    QCOMPARE(reader.ReadFrame(), Frame(pidDenyStream));

    // The hog reads at last; the room that makes lets the waiting packet go.
    QVERIFY(hog.Read(kHogPacket + 8) == DataFrame(hogData));
    // The reader has asked for nothing so far. The packet that was waiting leaves on its own when
    // the backlog shrinks.
    QCOMPARE(reader.ReadFrame(), DataFrame(readerData.left(kPacket)));
    reader.Write(Frame(pidNextPacket));
    QCOMPARE(reader.ReadFrame(), DataFrame(readerData.mid(kPacket)));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(server.ClientCount(), 2);
  }

  // A receiver asks for the next packet once it has the last one whole. One
  // that asks before is not reading, and what it asks for would pile up at
  // the sender: it goes.
  void peerAskingBeforeItReadsIsDropped_data() {
    QTest::addColumn<bool>("waiting");
    QTest::newRow("its last packet still unsent") << false;
    QTest::newRow("its packet still waiting for room") << true;
  }
  // Both rows break the same rule from different sides: the first peer's packet is partly unsent,
  // and the second peer's has not even been read from its stream. Either way the request comes too
  // early, and only the peer that made it is dropped.
  void peerAskingBeforeItReadsIsDropped() {
    QFETCH(bool, waiting);
    constexpr int kPacket = 512 * 1024;
    TSimpleTCPServerm server;
    QStringList errors;
    QList<QByteArray> disconnected;
    server.OnError = [&](TCustomSimpleSocketm&, int, int, const QString& message) { errors << message; };
    server.OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient& client) {
      disconnected << client.UserName();
    };
    // Half a packet: the first peer's 512 KiB alone overfill it, so the second peer's packet has
    // to wait.
    server.SetSendBacklogLimit(kPacket / 2);
    quint16 port = 0;
    QVERIFY(Listen(server, port));
    RawSocket first;
    RawSocket second;
    QVERIFY(Register(first, port, "first", kSmallSocketBuffer));
    QVERIFY(Register(second, port, "second", kSmallSocketBuffer));
    // Two packets long, so that a next packet really exists when the peer asks for it.
    const QByteArray data = Pattern(2 * kPacket, 3);
    const std::unique_ptr<QBuffer> firstSource = OpenBuffer(data);
    const std::unique_ptr<QBuffer> secondSource = OpenBuffer(data);
    for (int i = 0; i < 2; ++i) {
      ShrinkSendBuffer(server.Clients(i).Socket());
      QVERIFY(PeerAccepts(i == 0 ? first : second, server.Clients(i), kPacket));
    }
    QCOMPARE(server.SendStream(server.Clients(0), firstSource.get(), qint32(data.size())), kPacket);
    QCOMPARE(server.SendStream(server.Clients(1), secondSource.get(), qint32(data.size())), 0);

    // The two sends above have returned kPacket and 0, which puts the first peer in the first
    // row's situation and the second peer in the other's.
    RawSocket& asking = waiting ? second : first;
    asking.Write(Frame(pidNextPacket));
    QVERIFY(WaitFor([&] { return !disconnected.isEmpty(); }));
    QCOMPARE(disconnected, QList<QByteArray>{waiting ? "second" : "first"});
    QCOMPARE(errors, QStringList{"Peer asked for the next packet before taking the last one; connection closed"});
    // The peer that did not ask keeps its connection, even though it has not read anything either.
    QCOMPARE(server.ClientCount(), 1);
    QVERIFY(asking.WaitForClose());
  }

  // --- SendStream's guard ------------------------------------------------------

  void secondSendStreamIsRefused() {
    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    // 250 bytes at 100 a packet go out as 100, 100 and 50, so the transfer is still running when
    // the second SendStream arrives.
    QVERIFY(f.PeerAccepts(100));
    const QByteArray data = Pattern(250);
    QBuffer stream;
    stream.setData(data);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    QBuffer other;
    other.setData(Pattern(50, 99));
    QVERIFY(other.open(QIODevice::ReadOnly));

    QCOMPARE(f.server.SendStream(connection, &stream, data.size()), 100);
    QCOMPARE(f.peer.ReadFrame(), DataFrame(data.left(100)));
    // The refusal comes before anything is changed: the first stream stays lent with 150 bytes to
    // go, and the other one is not read.
    QCOMPARE(ErrorOf([&] { f.server.SendStream(connection, &other, 50); }),
             QStringLiteral("Client is already receiving a stream."));
    QCOMPARE(connection.BytesToSend(), 150);
    QCOMPARE(connection.SendStream(), AsDevice(&stream));
    QCOMPARE(other.pos(), qint64(0));

    // The running transfer goes on to its end.
    f.peer.Write(Frame(pidNextPacket));
    QCOMPARE(f.peer.ReadFrame(), DataFrame(data.mid(100, 100)));
    f.peer.Write(Frame(pidNextPacket));
    QCOMPARE(f.peer.ReadFrame(), DataFrame(data.mid(200)));
    QCOMPARE(connection.BytesToSend(), 0);
    bool ended = false;
    f.server.OnClientReceivedStream = [&](TSimpleTCPServerClient&) { ended = true; };
    f.peer.Write(Frame(pidStreamReceived));
    QVERIFY(WaitFor([&] { return ended; }));
    QCOMPARE(connection.TransferState(), quint8(0));
    QVERIFY(f.errors.isEmpty());
  }

  void sendStreamFromEndHandlerIsRefused_data() {
    QTest::addColumn<int>("endPacket");
    QTest::newRow("received") << int(pidStreamReceived);
    QTest::newRow("stopped receiving") << int(pidStopReceiving);
  }

  // The end event is raised while the connection still counts as sending, so an application cannot
  // start the next stream from inside the handler. It has to wait until the handler has returned
  // and the state is 0.
  void sendStreamFromEndHandlerIsRefused() {
    QFETCH(int, endPacket);

    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    QVERIFY(f.PeerAccepts(4096));
    const QByteArray data = Pattern(100);
    QBuffer stream;
    stream.setData(data);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    QBuffer next;
    next.setData(Pattern(10, 3));
    QVERIFY(next.open(QIODevice::ReadOnly));
    f.server.SendStream(connection, &stream, data.size());
    QCOMPARE(f.peer.ReadFrame(), DataFrame(data));

    QStringList log;
    // Tries to lend the second stream from within the event and records the event's name, the
    // state at that moment and the refusal, so that one comparison checks all three.
    const auto tryAgain = [&](const char* event, TSimpleTCPServerClient& client) {
      const QString refusal = ErrorOf([&] { f.server.SendStream(client, &next, 10); });
      log << QStringLiteral("%1 %2: %3").arg(event).arg(client.TransferState()).arg(refusal);
    };
    f.server.OnClientReceivedStream = [&](TSimpleTCPServerClient& client) { tryAgain("received", client); };
    f.server.OnClientStopReceivingStream = [&](TSimpleTCPServerClient& client) { tryAgain("stopped", client); };
    f.peer.Write(Frame(endPacket));
    QVERIFY(WaitFor([&] { return !log.isEmpty(); }));

    const char* const event = endPacket == pidStreamReceived ? "received" : "stopped";
    QCOMPARE(log, QStringList{QStringLiteral("%1 1: Client is already receiving a stream.").arg(event)});
    QCOMPARE(connection.TransferState(), quint8(0));
    // The refused attempt does not disturb the ending: the first stream is still given back when
    // the handler returns.
    QVERIFY(!connection.SendStream());
    QCOMPARE(next.pos(), qint64(0));
    QVERIFY(f.SentNothingMore());
    QVERIFY(f.errors.isEmpty());
  }

  // SendStream's guard looks for a running send only. A connection that is receiving, in state 2,
  // accepts the call, and its state changes to 1.
  void sendStreamWhileReceivingFromPeer() {
    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    f.server.OnNewStreamComing = [](TSimpleTCPServerClient&, qint32, const QByteArray&, bool& accept, qint32&) {
      accept = true;
    };
    f.peer.Write(Frame(pidNewStream, OfferPayload(1000, "up.bin")));
    QCOMPARE(f.peer.ReadFrame(), Frame(pidAcceptStream, Int32(4096)));
    QCOMPARE(connection.TransferState(), quint8(2));

    // The peer never accepted an offer of ours: the initial packet size holds.
    const QByteArray data = Pattern(5000);
    QBuffer stream;
    stream.setData(data);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    // 5000 bytes are cut at the initial 4096, so the first packet does not hold everything.
    QCOMPARE(f.server.SendStream(connection, &stream, data.size()), 4096);
    QCOMPARE(connection.TransferState(), quint8(1));
    QCOMPARE(f.peer.ReadFrame(), DataFrame(data.left(4096)));
    QVERIFY(f.errors.isEmpty());
  }

  // --- Packets held back while a transfer runs ----------------------------------

  void offerHeldBackUntilTransferEnds_data() {
    QTest::addColumn<int>("endPacket");
    QTest::addColumn<bool>("immediately");
    QTest::newRow("ended by pidStreamReceived") << int(pidStreamReceived) << false;
    QTest::newRow("ended by pidStopReceiving") << int(pidStopReceiving) << false;
    QTest::newRow("SendPacketsImmediately, received") << int(pidStreamReceived) << true;
    QTest::newRow("SendPacketsImmediately, stopped") << int(pidStopReceiving) << true;
  }

  // Hands over an offer and a data packet while a stream is being sent. Normally both wait in the
  // connection's queue until the transfer ends; with SendPacketsImmediately they go out at once.
  // The two ways also differ in order, which the reads below check.
  void offerHeldBackUntilTransferEnds() {
    QFETCH(int, endPacket);
    QFETCH(bool, immediately);

    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    f.server.SetSendPacketsImmediately(immediately);

    // No transfer yet: the offer leaves at once.
    f.server.OfferStream(connection, 100, "first.bin");
    QCOMPARE(f.peer.ReadFrame(), Frame(pidNewStream, OfferPayload(100, "first.bin")));
    QVERIFY(f.PeerAccepts(4096));
    const QByteArray data = Pattern(100);
    QBuffer stream;
    stream.setData(data);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    f.server.SendStream(connection, &stream, data.size());
    QCOMPARE(f.peer.ReadFrame(), DataFrame(data));

    f.server.OfferStream(connection, 7, "next.bin");
    const QByteArray resume("resume");
    QBuffer payload;
    payload.setData(resume);
    QVERIFY(payload.open(QIODevice::ReadOnly));
    f.server.SendDataToClient(connection, pidResumeAccepted, qint32(resume.size()), &payload);
    const QByteArray offerFrame = Frame(pidNewStream, OfferPayload(7, "next.bin"));
    const QByteArray resumeFrame = Frame(pidResumeAccepted, resume);

    // Packets sent at once keep the order in which they were handed over, offer first. The queue
    // gives them back the other way round.
    if (immediately) {
      QCOMPARE(connection.PacketQueue().Count(), 0);
      QCOMPARE(f.peer.ReadFrame(), offerFrame);
      QCOMPARE(f.peer.ReadFrame(), resumeFrame);
      f.peer.Write(Frame(endPacket));
    } else {
      QCOMPARE(connection.PacketQueue().Count(), 2);
      // Still held while the transfer runs: the answer to a request overtakes them.
      f.peer.Write(Frame(pidNextPacket));
      // All 100 bytes have been sent already, so the request brings a bare data packet; it is not
      // held back, although the queue is not empty.
      QCOMPARE(f.peer.ReadFrame(), Frame(pidStreamData));
      QCOMPARE(connection.PacketQueue().Count(), 2);
      f.peer.Write(Frame(endPacket));
      // Released by the flush after the packet that ends the transfer, newest first.
      QCOMPARE(f.peer.ReadFrame(), resumeFrame);
      QCOMPARE(f.peer.ReadFrame(), offerFrame);
    }
    QVERIFY(f.SentNothingMore());
    QCOMPARE(connection.PacketQueue().Count(), 0);
    QCOMPARE(connection.TransferState(), quint8(0));
    QVERIFY(f.errors.isEmpty());
  }

  // Data packets are not followed by a flush: a packet the client held back
  // while receiving waits for the next other packet after the transfer.
  void clientHeldPacketWaitsForNonDataPacket() {
    ClientWithRawServer f;
    QVERIFY(f.Start());
    f.AcceptOffers(4096);
    QCOMPARE(f.Offer(10, "a.bin"), Frame(pidAcceptStream, Int32(4096)));
    const QByteArray request("request");
    QBuffer payload;
    payload.setData(request);
    QVERIFY(payload.open(QIODevice::ReadOnly));
    // The accepted offer has put the client into state 1, so this packet goes to the queue instead
    // of to the wire.
    f.client.SendDataToServer(pidResumeRequest, qint32(request.size()), &payload);
    QCOMPARE(f.client.PacketQueue().Count(), 1);

    // These 10 bytes complete the stream and return the client to idle, yet the queue is left
    // alone.
    QCOMPARE(f.Data(Pattern(10)), Frame(pidStreamReceived));
    QCOMPARE(f.client.TransferState(), quint8(0));
    // A data packet after the end is answered as well and still does not release the held packet,
    // even though no transfer is running.
    QCOMPARE(f.Data(Pattern(3)), Frame(pidStreamReceived));
    QCOMPARE(f.client.PacketQueue().Count(), 1);

    // Any packet other than data will do; a second pidAccepted is harmless here, because Start has
    // removed its handler.
    f.peer.Write(Frame(pidAccepted));
    QCOMPARE(f.peer.ReadFrame(), Frame(pidResumeRequest, request));
    QCOMPARE(f.client.PacketQueue().Count(), 0);
    QVERIFY(f.errors.isEmpty());
  }

  // --- Stop requests -----------------------------------------------------------

  void stopSendingRequestedOnServerConnection() {
    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    QVERIFY(f.PeerAccepts(100));
    const QByteArray data = Pattern(300);
    QBuffer stream;
    stream.setData(data);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    f.server.SendStream(connection, &stream, data.size());
    QCOMPARE(f.peer.ReadFrame(), DataFrame(data.left(100)));

    // Nothing is sent yet and the transfer still counts as running, which is why the packet handed
    // over next is queued.
    connection.RequestStopSending();
    QVERIFY(connection.StopSendingRequested());
    const QByteArray resume("later");
    QBuffer payload;
    payload.setData(resume);
    QVERIFY(payload.open(QIODevice::ReadOnly));
    f.server.SendDataToClient(connection, pidResumeAccepted, qint32(resume.size()), &payload);
    QCOMPARE(connection.PacketQueue().Count(), 1);

    // No data: the stop, then at once what was held back.
    f.peer.Write(Frame(pidNextPacket));
    QCOMPARE(f.peer.ReadFrame(), Frame(pidStopSending));
    QCOMPARE(f.peer.ReadFrame(), Frame(pidResumeAccepted, resume));
    QVERIFY(!connection.StopSendingRequested());
    QCOMPARE(connection.TransferState(), quint8(0));
    QVERIFY(!connection.SendStream());
    QCOMPARE(connection.PacketQueue().Count(), 0);
    // The position is still where the first packet left it: no data was read for the request that
    // was answered with the stop.
    QCOMPARE(stream.pos(), qint64(100));
    QVERIFY(f.SentNothingMore());
    QVERIFY(f.errors.isEmpty());
  }

  // Asks the server to stop from within the client's packet handler, which is possible because
  // both endpoints live in this process. The log must show one packet, the stop, and then the
  // packet that the server had held back.
  void stopSendingBetweenEndpoints() {
    EndpointPair p;
    QVERIFY(p.Start());
    TSimpleTCPServerClient& connection = p.Connection();
    const QByteArray data = Pattern(40000);
    QBuffer source;
    source.setData(data);
    QVERIFY(source.open(QIODevice::ReadOnly));

    QStringList log;
    // Doubles as a marker: while it is negative, the handler has not made its stop request yet.
    int heldDuringTransfer = -1;
    p.client.OnNewStreamComing = [](qint32, const QByteArray&, bool& accept, qint32& packetSize) {
      accept = true;
      packetSize = 15360;
    };
    p.client.OnPacketCome = [&](QBuffer&, qint32 dataSize) {
      log << QStringLiteral("packet %1").arg(dataSize);
      if (heldDuringTransfer >= 0) return;
      // The client asks for the next packet only after this handler has returned, so the server
      // finds the flag set when that request arrives, and sends no second packet.
      connection.RequestStopSending();
      QBuffer payload;
      payload.setData("later");
      payload.open(QIODevice::ReadOnly);
      p.server.SendDataToClient(connection, pidResumeAccepted, 5, &payload);
      heldDuringTransfer = connection.PacketQueue().Count();
    };
    p.client.OnStreamReceived = [&](qint64, const QByteArray&) { log << QStringLiteral("received"); };
    p.client.OnServerStopSendingStream = [&](TCustomSimpleSocketm& sender) {
      // Logs 1 when the sender is the client itself, then the state, which is still 1 while the
      // handler runs.
      log << QStringLiteral("stop sending %1 %2").arg(&sender == &p.client).arg(p.client.TransferState());
    };
    // The client has no event of its own for pidResumeAccepted, so the packet comes here with its
    // number, 1003.
    p.client.OnUnknownPacketID = [&](QBuffer& payload, qint32 id) {
      log << QStringLiteral("packet %1 %2").arg(id).arg(QString::fromLatin1(payload.data()));
    };
    p.server.OnClientAcceptStream = [&](TCustomSimpleSocketm&) {
      p.server.SendStream(connection, &source, qint32(data.size()));
    };
    p.server.OfferStream(connection, qint32(data.size()), "file.bin");
    QVERIFY(WaitFor([&] { return log.size() >= 3; }));

    QCOMPARE(log, QStringList({"packet 15360", "stop sending 1 1", "packet 1003 later"}));
    QCOMPARE(heldDuringTransfer, 1);
    // The client keeps what it had counted.
    QCOMPARE(p.client.TransferState(), quint8(0));
    QCOMPARE(p.client.BytesReceived(), qint64(15360));
    QCOMPARE(p.client.StreamSize(), 40000);
    QCOMPARE(p.client.DataInfo(), QByteArray("file.bin"));
    QCOMPARE(connection.TransferState(), quint8(0));
    QVERIFY(!connection.SendStream());
    QVERIFY(!connection.StopSendingRequested());
    // Shows that nothing else was on its way: after an answered offer the log must still have its
    // three entries.
    QVERIFY(p.RoundTrip());
    QCOMPARE(log.size(), 3);
    QVERIFY2(p.errors.isEmpty(), qPrintable(p.errors.join('\n')));
  }

  // A stop by the sender ends the transfer but keeps its numbers: 40 of 100 bytes and the data
  // info can still be read afterwards, for instance to resume. Losing the connection, by contrast,
  // clears the counts.
  void clientKeepsCountersWhenServerStopsSending() {
    ClientWithRawServer f;
    QVERIFY(f.Start());
    f.AcceptOffers(40);
    QCOMPARE(f.Offer(100, "info.bin"), Frame(pidAcceptStream, Int32(40)));
    QCOMPARE(f.Data(Pattern(40)), Frame(pidNextPacket));
    const QByteArray request("held");
    QBuffer payload;
    payload.setData(request);
    QVERIFY(payload.open(QIODevice::ReadOnly));
    f.client.SendDataToServer(pidResumeStart, qint32(request.size()), &payload);
    QCOMPARE(f.client.PacketQueue().Count(), 1);

    QList<int> stateInHandler;
    f.client.OnServerStopSendingStream = [&](TCustomSimpleSocketm&) { stateInHandler << f.client.TransferState(); };
    f.peer.Write(Frame(pidStopSending));
    // The transfer is over, so the held packet leaves with the flush.
    QCOMPARE(f.peer.ReadFrame(), Frame(pidResumeStart, request));
    QCOMPARE(stateInHandler, QList<int>{1});
    QCOMPARE(f.client.TransferState(), quint8(0));
    QCOMPARE(f.client.BytesReceived(), qint64(40));
    QCOMPARE(f.client.StreamSize(), 100);
    QCOMPARE(f.client.DataInfo(), QByteArray("info.bin"));
    QVERIFY(f.SentNothingMore());
    QVERIFY(f.errors.isEmpty());
  }

  void stopReceivingRequestedOnClient_data() {
    QTest::addColumn<int>("stopAtPacket");
    QTest::addColumn<bool>("completes");
    QTest::newRow("during the first packet") << 1 << false;
    QTest::newRow("during the second packet") << 2 << false;
    // The last packet completes the stream, and completion takes precedence: the server hears that
    // everything arrived, not that the client stopped.
    QTest::newRow("during the last packet") << 3 << true;
  }

  void stopReceivingRequestedOnClient() {
    QFETCH(int, stopAtPacket);
    QFETCH(bool, completes);

    EndpointPair p;
    QVERIFY(p.Start());
    TSimpleTCPServerClient& connection = p.Connection();
    const QByteArray data = Pattern(40000);
    QBuffer source;
    source.setData(data);
    QVERIFY(source.open(QIODevice::ReadOnly));

    int packets = 0;
    QStringList clientLog;
    QStringList serverLog;
    p.client.OnNewStreamComing = [](qint32, const QByteArray&, bool& accept, qint32& packetSize) {
      accept = true;
      packetSize = 15360;
    };
    p.client.OnPacketCome = [&](QBuffer&, qint32 dataSize) {
      clientLog << QStringLiteral("packet %1").arg(dataSize);
      // The flag is looked at when the client chooses its answer to this same packet, after the
      // handler has returned.
      if (++packets == stopAtPacket) p.client.RequestStopReceiving();
    };
    p.client.OnStreamReceived = [&](qint64 dataSize, const QByteArray&) {
      clientLog << QStringLiteral("received %1").arg(dataSize);
    };
    p.server.OnClientAcceptStream = [&](TCustomSimpleSocketm&) {
      p.server.SendStream(connection, &source, qint32(data.size()));
    };
    p.server.OnClientReceivedStream = [&](TSimpleTCPServerClient&) { serverLog << QStringLiteral("received"); };
    p.server.OnClientStopReceivingStream = [&](TSimpleTCPServerClient& client) {
      serverLog << QStringLiteral("stopped %1").arg(client.TransferState());
    };
    p.server.OfferStream(connection, qint32(data.size()), "file.bin");
    QVERIFY(WaitFor([&] { return !serverLog.isEmpty(); }));
    // Nothing more is sent after the stop.
    QVERIFY(p.RoundTrip());

    if (completes) {
      QCOMPARE(serverLog, QStringList{"received"});
      QCOMPARE(clientLog, QStringList({"packet 15360", "packet 15360", "packet 9280", "received 40000"}));
      QCOMPARE(p.client.BytesReceived(), qint64(40000));
    } else {
      QCOMPARE(serverLog, QStringList{"stopped 1"});
      QStringList expected;
      for (int i = 0; i < stopAtPacket; ++i) expected << QStringLiteral("packet 15360");
      QCOMPARE(clientLog, expected);
      // The packet during which the stop was requested still counts. Stopping at the second one
      // leaves 30720 bytes.
      QCOMPARE(p.client.BytesReceived(), qint64(15360) * stopAtPacket);
    }
    // The flag is cleared in the completed row as well, where it had no effect. Left set, it would
    // cut short the next stream.
    QVERIFY(!p.client.StopReceivingRequested());
    QCOMPARE(p.client.TransferState(), quint8(0));
    QCOMPARE(connection.TransferState(), quint8(0));
    QVERIFY(!connection.SendStream());
    QVERIFY2(p.errors.isEmpty(), qPrintable(p.errors.join('\n')));
  }

  void clientStopReceivingOnTheWire_data() {
    QTest::addColumn<int>("payloadSize");
    QTest::addColumn<int>("reply");
    QTest::newRow("packet leaves the stream short") << 40 << int(pidStopReceiving);
    QTest::newRow("packet completes the stream") << 100 << int(pidStreamReceived);
    // Only 100 of the 150 bytes belong to the stream; they complete it, so the pending stop
    // request is dropped.
    QTest::newRow("packet passes the stream's size") << 150 << int(pidStreamReceived);
  }

  // Sets the flag between packets, when nothing is there to answer. It acts on the next data
  // packet, which is delivered and counted before the client decides between stopping and
  // completion.
  void clientStopReceivingOnTheWire() {
    QFETCH(int, payloadSize);
    QFETCH(int, reply);

    ClientWithRawServer f;
    QVERIFY(f.Start());
    f.AcceptOffers(4096);
    QCOMPARE(f.Offer(100, "a.bin"), Frame(pidAcceptStream, Int32(4096)));
    int completions = 0;
    f.client.OnStreamReceived = [&](qint64, const QByteArray&) { ++completions; };
    f.client.RequestStopReceiving();
    QVERIFY(f.client.StopReceivingRequested());

    QCOMPARE(f.Data(Pattern(payloadSize)), Frame(reply));
    QCOMPARE(completions, reply == pidStreamReceived ? 1 : 0);
    QVERIFY(!f.client.StopReceivingRequested());
    QCOMPARE(f.client.TransferState(), quint8(0));
    QCOMPARE(f.client.BytesReceived(), qint64(std::min(payloadSize, 100)));  // never past the size
    QVERIFY(f.SentNothingMore());
    QVERIFY(f.errors.isEmpty());
  }

  // --- The receiver ------------------------------------------------------------

  void clientReceivesFromRawServer_data() {
    QTest::addColumn<int>("streamSize");
    QTest::addColumn<int>("packetSize");
    QTest::addColumn<QList<int>>("packets");
    QTest::addColumn<QList<int>>("replies");
    QTest::newRow("40000 bytes at 15360") << 40000 << 15360 << QList<int>{15360, 15360, 9280}
                                          << QList<int>{pidNextPacket, pidNextPacket, pidStreamReceived};
    QTest::newRow("last packet reaches the size")
        << 10 << 4096 << QList<int>{4, 6} << QList<int>{pidNextPacket, pidStreamReceived};
    // Six bytes arrive and four are still due, so only four of the second packet's six are handed
    // over and counted.
    QTest::newRow("last packet passes the size")
        << 10 << 4096 << QList<int>{6, 6} << QList<int>{pidNextPacket, pidStreamReceived};
    QTest::newRow("one packet beyond the size") << 10 << 4096 << QList<int>{15} << QList<int>{pidStreamReceived};
    // An accepted offer of no bytes is not complete by itself; it takes one data packet, empty
    // here, to end it.
    QTest::newRow("offer of 0 bytes") << 0 << 4096 << QList<int>{0} << QList<int>{pidStreamReceived};
  }

  // Feeds the listed packets to the client and checks the answer, the count and the state after
  // each one, then compares the log of events as a whole.
  void clientReceivesFromRawServer() {
    QFETCH(int, streamSize);
    QFETCH(int, packetSize);
    QFETCH(QList<int>, packets);
    QFETCH(QList<int>, replies);

    ClientWithRawServer f;
    QVERIFY(f.Start());
    QStringList log;
    f.AcceptOffers(packetSize);
    // Logs the announced size and the buffer's real size, so that a cut made in only one of them
    // would show.
    f.client.OnPacketCome = [&](QBuffer& payload, qint32 dataSize) {
      log << QStringLiteral("packet %1 %2").arg(dataSize).arg(payload.size());
    };
    f.client.OnStreamReceived = [&](qint64 dataSize, const QByteArray& dataInfo) {
      log << QStringLiteral("received %1 %2").arg(dataSize).arg(QString::fromLatin1(dataInfo));
    };
    QCOMPARE(f.Offer(streamSize, "in.bin"), Frame(pidAcceptStream, Int32(packetSize)));
    QCOMPARE(f.client.TransferState(), quint8(1));
    QCOMPARE(f.client.StreamSize(), streamSize);

    QStringList expected;
    qint64 counted = 0;
    for (qsizetype i = 0; i < packets.size(); ++i) {
      QCOMPARE(f.Data(Pattern(packets[i], quint32(i))), Frame(replies[i]));
      // No more than the announced size is handed over or counted.
      const qint64 taken = std::min<qint64>(packets[i], std::max<qint64>(0, streamSize - counted));
      if (streamSize > 0) counted += taken;
      QCOMPARE(f.client.BytesReceived(), counted);
      QCOMPARE(f.client.TransferState(), quint8(i + 1 < packets.size() ? 1 : 0));
      // Both places are %1, so arg() fills them with the same number.
      expected << QStringLiteral("packet %1 %1").arg(taken);
    }
    expected << QStringLiteral("received %1 in.bin").arg(counted);
    QCOMPARE(log, expected);

    // After completion the counters stay; a further packet is counted (when
    // an offer announced bytes) and completes again.
    QCOMPARE(f.client.StreamSize(), streamSize);
    QCOMPARE(f.Data(Pattern(4)), Frame(pidStreamReceived));
    if (streamSize > 0) counted += 4;
    QCOMPARE(f.client.BytesReceived(), counted);
    // The extra packet is logged with its full 4 bytes, and the completion reports the running
    // total: after a stream of 10 bytes it says 14.
    QCOMPARE(log.mid(expected.size()), QStringList({"packet 4 4", QStringLiteral("received %1 in.bin").arg(counted)}));
    QCOMPARE(f.client.TransferState(), quint8(0));
    QVERIFY(f.errors.isEmpty());
  }

  void dataWithoutAcceptedOffer_data() {
    QTest::addColumn<bool>("offered");
    QTest::addColumn<int>("streamSize");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QByteArray>("dataInfo");
    QTest::addColumn<QByteArray>("expectedInfo");
    QTest::newRow("no offer") << false << 0 << false << QByteArray() << QByteArray();
    QTest::newRow("accepted offer of 0 bytes") << true << 0 << true << QByteArray("zero.bin") << QByteArray("zero.bin");
    // A negative size is accepted and then treated like 0: no bytes are due.
    QTest::newRow("accepted negative offer") << true << -5 << true << QByteArray("neg.bin") << QByteArray("neg.bin");
    // A refused offer leaves no trace, so completions carry an empty data info.
    QTest::newRow("refused offer") << true << 100 << false << QByteArray("no.bin") << QByteArray();
  }

  // Sends three packets while no bytes are due. Each one must be answered with pidStreamReceived,
  // so that a sender is not left waiting, and the count must stay 0 throughout.
  void dataWithoutAcceptedOffer() {
    QFETCH(bool, offered);
    QFETCH(int, streamSize);
    QFETCH(bool, accept);
    QFETCH(QByteArray, dataInfo);
    QFETCH(QByteArray, expectedInfo);

    ClientWithRawServer f;
    QVERIFY(f.Start());
    if (offered) {
      f.client.OnNewStreamComing = [accept](qint32, const QByteArray&, bool& acceptIt, qint32&) { acceptIt = accept; };
      QCOMPARE(f.Offer(streamSize, dataInfo), accept ? Frame(pidAcceptStream, Int32(4096)) : Frame(pidDenyStream));
    }
    QStringList log;
    f.client.OnPacketCome = [&](QBuffer&, qint32 dataSize) { log << QStringLiteral("packet %1").arg(dataSize); };
    f.client.OnStreamReceived = [&](qint64 dataSize, const QByteArray& info) {
      log << QStringLiteral("received %1 %2").arg(dataSize).arg(QString::fromLatin1(info));
    };

    // Each packet completes at once, uncounted. An accepted offer of no
    // bytes takes none of the first one.
    const QString completion = QStringLiteral("received 0 %1").arg(QString::fromLatin1(expectedInfo));
    QCOMPARE(f.Data("abc"), Frame(pidStreamReceived));
    QCOMPARE(f.Data(QByteArray()), Frame(pidStreamReceived));
    QCOMPARE(f.Data("defgh"), Frame(pidStreamReceived));
    const QString first = accept ? QStringLiteral("packet 0") : QStringLiteral("packet 3");
    // The accepted offer caps its first packet at the 0 bytes that are due and is over after it.
    // Later packets belong to no transfer and are handed over whole, which is why the last one
    // shows 5 in every row.
    QCOMPARE(log, QStringList({first, completion, "packet 0", completion, "packet 5", completion}));
    QCOMPARE(f.client.BytesReceived(), qint64(0));
    QCOMPARE(f.client.TransferState(), quint8(0));
    QVERIFY(f.errors.isEmpty());
  }

  void serverCompletesDataWithoutOffer() {
    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    QStringList log;
    f.server.OnClientPacketCome = [&](TSimpleTCPServerClient& client, QBuffer&, qint32 dataSize) {
      log << QStringLiteral("packet %1 %2").arg(&client == &connection).arg(dataSize);
    };
    f.server.OnStreamReceived = [&](TSimpleTCPServerClient& client, qint64 dataSize, const QByteArray& info) {
      // The size of the data info is logged, because without an offer it has to be empty.
      log << QStringLiteral("received %1 %2 [%3]").arg(&client == &connection).arg(dataSize).arg(info.size());
    };
    f.peer.Write(DataFrame("abc"));
    QCOMPARE(f.peer.ReadFrame(), Frame(pidStreamReceived));
    QCOMPARE(log, QStringList({"packet 1 3", "received 1 0 [0]"}));
    QCOMPARE(connection.BytesReceived(), qint64(0));
    QVERIFY(f.errors.isEmpty());
  }

  void serverReceivesFromRawPeer_data() {
    QTest::addColumn<int>("ending");
    QTest::newRow("completes") << int(Completes);
    QTest::newRow("peer stops sending") << int(PeerStopsSending);
    QTest::newRow("server stops receiving") << int(ServerStopsReceiving);
  }

  // The mirror image of the client tests, with the server as the receiver: 40 of 100 bytes arrive,
  // and then the receive ends in one of three ways. The shared log is compared only after that.
  void serverReceivesFromRawPeer() {
    QFETCH(int, ending);

    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    QStringList log;
    f.server.OnNewStreamComing = [&](TSimpleTCPServerClient& client, qint32 streamSize, const QByteArray& info,
                                     bool& accept, qint32& packetSize) {
      // The packet size is logged before the handler changes it, so the log shows the initial 4096
      // and not the 40 chosen here.
      log << QStringLiteral("offer %1 %2 %3").arg(streamSize).arg(QString::fromLatin1(info)).arg(packetSize);
      // Accepts only if the event names the right connection; a wrong sender would turn into a
      // refusal and fail the next read.
      accept = &client == &connection;
      packetSize = 40;
    };
    f.server.OnClientPacketCome = [&](TSimpleTCPServerClient&, QBuffer& payload, qint32 dataSize) {
      log << QStringLiteral("packet %1 %2").arg(dataSize).arg(payload.size());
    };
    f.server.OnStreamReceived = [&](TSimpleTCPServerClient&, qint64 dataSize, const QByteArray& info) {
      log << QStringLiteral("received %1 %2").arg(dataSize).arg(QString::fromLatin1(info));
    };
    f.server.OnClientStopSendingStream = [&](TSimpleTCPServerClient& client) {
      log << QStringLiteral("stop sending %1").arg(client.TransferState());
    };

    f.peer.Write(Frame(pidNewStream, OfferPayload(100, "up.bin")));
    QCOMPARE(f.peer.ReadFrame(), Frame(pidAcceptStream, Int32(40)));
    QCOMPARE(connection.TransferState(), quint8(2));
    QCOMPARE(connection.StreamSize(), 100);
    QCOMPARE(connection.DataInfo(), QByteArray("up.bin"));
    QCOMPARE(connection.ReceivePacketSize(), 40);
    const QByteArray data = Pattern(100);
    f.peer.Write(DataFrame(data.left(40)));
    QCOMPARE(f.peer.ReadFrame(), Frame(pidNextPacket));
    QCOMPARE(connection.BytesReceived(), qint64(40));

    QStringList expected{"offer 100 up.bin 4096", "packet 40 40"};
    switch (ending) {
      case Completes:
        f.peer.Write(DataFrame(data.mid(40, 40)));
        QCOMPARE(f.peer.ReadFrame(), Frame(pidNextPacket));
        f.peer.Write(DataFrame(data.mid(80)));
        QCOMPARE(f.peer.ReadFrame(), Frame(pidStreamReceived));
        // 100 bytes at 40 a packet arrive as 40, 40 and 20.
        expected << "packet 40 40"
                 << "packet 20 20"
                 << "received 100 up.bin";
        QCOMPARE(connection.BytesReceived(), qint64(100));
        break;
      case PeerStopsSending:
        f.peer.Write(Frame(pidStopSending));
        // A stop from the sender is not answered, and the refused probe that checks this does not
        // touch the size, count or data info kept from the stopped stream.
        QVERIFY(f.SentNothingMore());
        expected << "stop sending 2";
        QCOMPARE(connection.BytesReceived(), qint64(40));
        QCOMPARE(connection.StreamSize(), 100);
        QCOMPARE(connection.DataInfo(), QByteArray("up.bin"));
        break;
      case ServerStopsReceiving:
        // The packet that follows is still handed over and counted, which makes 80 bytes, and only
        // then answered with the stop.
        connection.RequestStopReceiving();
        f.peer.Write(DataFrame(data.mid(40, 40)));
        QCOMPARE(f.peer.ReadFrame(), Frame(pidStopReceiving));
        expected << "packet 40 40";
        QVERIFY(!connection.StopReceivingRequested());
        QCOMPARE(connection.BytesReceived(), qint64(80));
        break;
      default:
        break;
    }
    QCOMPARE(log, expected);
    QCOMPARE(connection.TransferState(), quint8(0));
    QVERIFY(f.SentNothingMore());
    QVERIFY(f.errors.isEmpty());
  }

  // --- Offers ------------------------------------------------------------------

  void offerDecisions_data() {
    QTest::addColumn<bool>("handled");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QByteArray>("dataInfo");
    QTest::addColumn<QByteArray>("reply");
    // pidAcceptStream with the initial packet size, 4096.
    const QByteArray accept4096 = QByteArray::fromHex("0c0000000a00000000100000");
    QTest::newRow("no handler") << false << false << QByteArray("x.bin") << Frame(pidDenyStream);
    // The payload is the four bytes of the size alone, so the data info is empty.
    QTest::newRow("4-byte offer accepted") << true << true << QByteArray() << accept4096;
    QTest::newRow("offer with data info accepted") << true << true << QByteArray("report.doc") << accept4096;
    // The length is passed explicitly, since the zero byte would otherwise end the text after one
    // character. The data info is raw bytes and must arrive unchanged.
    QTest::newRow("binary data info accepted") << true << true << QByteArray("a\0b\xff", 4) << accept4096;
    QTest::newRow("refused") << true << false << QByteArray("x.bin") << Frame(pidDenyStream);
  }

  void offerDecisions() {
    QFETCH(bool, handled);
    QFETCH(bool, accept);
    QFETCH(QByteArray, dataInfo);
    QFETCH(QByteArray, reply);

    ClientWithRawServer f;
    QVERIFY(f.Start());
    QList<QByteArray> seen;
    if (handled) {
      f.client.OnNewStreamComing = [&](qint32 streamSize, const QByteArray& info, bool& acceptIt, qint32& packetSize) {
        // The last entry is the value that accept has before the handler sets it. It is expected
        // to be 0, so a handler that does nothing refuses the offer.
        seen << QByteArray::number(streamSize) << info << QByteArray::number(packetSize)
             << QByteArray::number(acceptIt);
        acceptIt = accept;
      };
    }
    QCOMPARE(f.Offer(500, dataInfo), reply);
    if (handled) QCOMPARE(seen, QList<QByteArray>({"500", dataInfo, "4096", "0"}));
    QCOMPARE(f.client.TransferState(), quint8(accept ? 1 : 0));
    // Only an accepted offer is recorded. After a refusal the size, the data info and the state
    // are as they were before.
    QCOMPARE(f.client.StreamSize(), accept ? 500 : 0);
    QCOMPARE(f.client.DataInfo(), accept ? dataInfo : QByteArray());
    QCOMPARE(f.client.BytesReceived(), qint64(0));
    QVERIFY(f.errors.isEmpty());
  }

  // The handler gets the packet size by reference, and what it leaves there becomes the starting
  // value for the next offer, whether this one was accepted or not.
  void packetSizeChoiceIsKept() {
    ClientWithRawServer f;
    QVERIFY(f.Start());
    QList<qint32> offered;
    // Installs a handler for the next offer. A written value of 0 means that the handler leaves
    // the packet size as it finds it.
    const auto decide = [&](bool accept, qint32 written) {
      // accept and written are captured by value because they are gone when decide returns,
      // whereas offered lives as long as the test.
      f.client.OnNewStreamComing = [&offered, accept, written](qint32, const QByteArray&, bool& acceptIt,
                                                               qint32& packetSize) {
        offered << packetSize;
        if (written > 0) packetSize = written;
        acceptIt = accept;
      };
    };

    // A refusing handler that writes a size still changes the next starting value.
    decide(false, 15360);
    QCOMPARE(f.Offer(100, "a"), Frame(pidDenyStream));
    QCOMPARE(f.client.ReceivePacketSize(), 15360);
    decide(true, 0);
    QCOMPARE(f.Offer(100, "b"), Frame(pidAcceptStream, Int32(15360)));
    decide(true, 1000);
    QCOMPARE(f.Offer(100, "c"), Frame(pidAcceptStream, Int32(1000)));
    decide(true, 0);
    QCOMPARE(f.Offer(100, "d"), Frame(pidAcceptStream, Int32(1000)));
    // Each entry is what the offer before it left behind: 4096 at first, 15360 from the refusal,
    // kept by the second offer, and 1000 from the third.
    QCOMPARE(offered, QList<qint32>({4096, 15360, 15360, 1000}));
    QVERIFY(f.errors.isEmpty());
  }

  void offerDuringTransfer_data() {
    QTest::addColumn<bool>("accept");
    QTest::newRow("accepted: the count restarts") << true;
    QTest::newRow("refused: nothing changes") << false;
  }

  // Offers a second stream when 40 of 100 bytes have arrived. If accepted, it takes the first
  // one's place and the 40 bytes are forgotten; if refused, the first one goes on.
  void offerDuringTransfer() {
    QFETCH(bool, accept);

    ClientWithRawServer f;
    QVERIFY(f.Start());
    f.AcceptOffers(4096);
    QCOMPARE(f.Offer(100, "first"), Frame(pidAcceptStream, Int32(4096)));
    QCOMPARE(f.Data(Pattern(40)), Frame(pidNextPacket));

    f.client.OnNewStreamComing = [accept](qint32, const QByteArray&, bool& acceptIt, qint32&) { acceptIt = accept; };
    QCOMPARE(f.Offer(30, "second"), accept ? Frame(pidAcceptStream, Int32(4096)) : Frame(pidDenyStream));
    QCOMPARE(f.client.TransferState(), quint8(1));
    QCOMPARE(f.client.BytesReceived(), qint64(accept ? 0 : 40));
    QCOMPARE(f.client.StreamSize(), accept ? 30 : 100);
    QCOMPARE(f.client.DataInfo(), QByteArray(accept ? "second" : "first"));

    QStringList completions;
    f.client.OnStreamReceived = [&](qint64 dataSize, const QByteArray& info) {
      completions << QStringLiteral("%1 %2").arg(dataSize).arg(QString::fromLatin1(info));
    };
    // 30 bytes complete the second stream from zero; 60 more complete the first one, which already
    // had 40.
    QCOMPARE(f.Data(Pattern(accept ? 30 : 60)), Frame(pidStreamReceived));
    QCOMPARE(completions, QStringList{accept ? "30 second" : "100 first"});
    QVERIFY(f.errors.isEmpty());
  }

  // What a sender sends beyond the size it announced is not part of the
  // stream: the application never sees it, so no file grows past the size.
  void aResumedReceiveTakesNoMoreThanIsDue() {
    ClientWithRawServer f;
    QVERIFY(f.Start());
    QList<QByteArray> handed;
    f.client.OnPacketCome = [&](QBuffer& payload, qint32 dataSize) {
      QCOMPARE(qint32(payload.size()), dataSize);
      handed << payload.data();
    };
    f.client.PrepareToReceive(50);
    const QByteArray data = Pattern(80);
    QCOMPARE(f.Data(data.left(30)), Frame(pidNextPacket));
    // 50 bytes arrive but only 20 are due, so the application gets bytes 30 to 49 and the last 30
    // are dropped.
    QCOMPARE(f.Data(data.mid(30)), Frame(pidStreamReceived));
    QCOMPARE(handed, (QList<QByteArray>{data.left(30), data.mid(30, 20)}));
    QCOMPARE(f.client.BytesReceived(), qint64(50));
    QVERIFY(f.errors.isEmpty());
  }

  // A sender that has nothing more to send while bytes are still due has
  // stopped: asking again would only bring more empty packets, for ever.
  void anEmptyPacketWhileBytesAreDueStopsTheReceive_data() {
    QTest::addColumn<bool>("atServer");
    QTest::addColumn<int>("before");  // bytes that arrived before the empty packet
    QTest::newRow("client, first packet") << false << 0;
    QTest::newRow("client, halfway") << false << 40;
    QTest::newRow("server connection, halfway") << true << 40;
  }

  // Runs the same exchange against a client or a server connection. Both fixtures are built, but
  // only the chosen one is started, so everything that follows has to go through atServer.
  void anEmptyPacketWhileBytesAreDueStopsTheReceive() {
    QFETCH(bool, atServer);
    QFETCH(int, before);
    ServerWithRawPeer s;
    ClientWithRawServer c;
    QVERIFY(atServer ? s.Start() : c.Start());
    RawSocket& peer = atServer ? s.peer : c.peer;
    QStringList log;
    const auto accept = [](bool& yes, qint32& size) {
      yes = true;
      size = 40;
    };
    if (atServer) {
      s.server.OnNewStreamComing = [&](TSimpleTCPServerClient&, qint32, const QByteArray&, bool& yes, qint32& size) {
        accept(yes, size);
      };
      s.server.OnClientPacketCome = [&](TSimpleTCPServerClient&, QBuffer&, qint32 size) { log << QString::number(size); };
      s.server.OnStreamReceived = [&](TSimpleTCPServerClient&, qint64, const QByteArray&) { log << "received"; };
      s.server.OnClientStopSendingStream = [&](TSimpleTCPServerClient& client) {
        // Here the receiver ends the transfer itself, and the state is already 0 when the event is
        // raised. After a pidStopSending from the peer the handler still sees the running state.
        log << QStringLiteral("stopped %1").arg(client.TransferState());
      };
    } else {
      c.client.OnNewStreamComing = [&](qint32, const QByteArray&, bool& yes, qint32& size) { accept(yes, size); };
      c.client.OnPacketCome = [&](QBuffer&, qint32 size) { log << QString::number(size); };
      c.client.OnStreamReceived = [&](qint64, const QByteArray&) { log << "received"; };
      c.client.OnServerStopSendingStream = [&](TCustomSimpleSocketm&) {
        log << QStringLiteral("stopped %1").arg(c.client.TransferState());
      };
    }
    peer.Write(Frame(pidNewStream, OfferPayload(100, "short.bin")));
    QCOMPARE(peer.ReadFrame(), Frame(pidAcceptStream, Int32(40)));
    QStringList expected;
    if (before > 0) {
      peer.Write(DataFrame(Pattern(before)));
      QCOMPARE(peer.ReadFrame(), Frame(pidNextPacket));
      expected << QString::number(before);
    }
    peer.Write(DataFrame(QByteArray()));
    QCOMPARE(peer.ReadFrame(), Frame(pidStopReceiving));
    // The empty packet is handed to the application as well, before the receive is given up. No
    // completion follows, because bytes are still missing.
    expected << "0"
             << "stopped 0";
    QCOMPARE(log, expected);
    // The client can be referred to as a server connection, so one reference serves for the checks
    // on either side.
    const TSimpleTCPServerClient& receiver = atServer ? s.Connection() : c.client;
    QCOMPARE(receiver.TransferState(), quint8(0));
    QCOMPARE(receiver.BytesReceived(), qint64(before));
    QVERIFY(atServer ? s.SentNothingMore() : c.SentNothingMore());
    QVERIFY(atServer ? s.errors.isEmpty() : c.errors.isEmpty());
  }

  // The application ends the incoming stream itself, from the handler of a
  // data packet or between packets: the sender is told, nothing completes,
  // and packets held back meanwhile leave.
  void clientStopsReceivingAtOnce_data() {
    QTest::addColumn<bool>("inHandler");
    QTest::addColumn<int>("payloadSize");
    QTest::newRow("from the handler, bytes still due") << true << 40;
    // These 100 bytes would complete the stream, but the handler's decision comes first: the
    // answer is the stop, and no completion is reported.
    QTest::newRow("from the handler, the last packet") << true << 100;
    QTest::newRow("between packets") << false << 0;
  }

  // StopReceiving acts at once, unlike RequestStopReceiving, which waits for the next data packet.
  // Ending the transfer also releases the queue, so the held packet follows the stop.
  void clientStopsReceivingAtOnce() {
    QFETCH(bool, inHandler);
    QFETCH(int, payloadSize);
    ClientWithRawServer f;
    QVERIFY(f.Start());
    f.AcceptOffers(4096);
    QCOMPARE(f.Offer(100, "stop.bin"), Frame(pidAcceptStream, Int32(4096)));
    QBuffer held;
    held.setData("held");
    QVERIFY(held.open(QIODevice::ReadOnly));
    f.client.SendDataToServer(pidResumeRequest, 4, &held);
    int completions = 0;
    f.client.OnStreamReceived = [&](qint64, const QByteArray&) { ++completions; };
    if (inHandler) {
      // The client must not answer the packet again after this handler returns; the reads below
      // would find any second answer between the stop and the held packet.
      f.client.OnPacketCome = [&](QBuffer&, qint32) { f.client.StopReceiving(); };
      QCOMPARE(f.Data(Pattern(payloadSize)), Frame(pidStopReceiving));
    } else {
      f.client.StopReceiving();
      QCOMPARE(f.peer.ReadFrame(), Frame(pidStopReceiving));
    }
    QCOMPARE(f.peer.ReadFrame(), Frame(pidResumeRequest, "held"));
    QCOMPARE(completions, 0);
    QCOMPARE(f.client.TransferState(), quint8(0));
    QVERIFY(f.SentNothingMore());
    QVERIFY(f.errors.isEmpty());
  }

  void prepareToReceiveWithoutOffer() {
    ClientWithRawServer f;
    QVERIFY(f.Start());
    // Sets the receiver up locally, without any offer: 50 bytes are due, the count starts at 0,
    // and nothing goes on the wire.
    f.client.PrepareToReceive(50);
    QCOMPARE(f.client.TransferState(), quint8(1));
    QCOMPARE(f.client.StreamSize(), 50);
    QCOMPARE(f.client.BytesReceived(), qint64(0));
    // Nothing is answered for it.
    QVERIFY(f.SentNothingMore());

    QStringList completions;
    f.client.OnStreamReceived = [&](qint64 dataSize, const QByteArray& info) {
      completions << QStringLiteral("%1 [%2]").arg(dataSize).arg(QString::fromLatin1(info));
    };
    QCOMPARE(f.Data(Pattern(30)), Frame(pidNextPacket));
    QCOMPARE(f.client.BytesReceived(), qint64(30));
    QCOMPARE(f.Data(Pattern(20)), Frame(pidStreamReceived));
    // The brackets make the empty data info visible; no offer supplied one.
    QCOMPARE(completions, QStringList{"50 []"});
    QCOMPARE(f.client.TransferState(), quint8(0));
    QVERIFY(f.errors.isEmpty());
  }

  void clientAsSenderAnswers_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("stateAfter");
    QTest::addColumn<int>("sendPacketSize");
    QTest::newRow("accepted") << int(pidAcceptStream) << Int32(777) << "accepted 1" << 1 << 777;
    QTest::newRow("denied") << int(pidDenyStream) << QByteArray() << "denied 1" << 1 << 4096;
    QTest::newRow("received") << int(pidStreamReceived) << QByteArray() << "received 0" << 0 << 4096;
    QTest::newRow("stopped receiving") << int(pidStopReceiving) << QByteArray() << "stopped 0" << 0 << 4096;
  }

  // Sends the client the answers that a sender gets. Accepting and refusing leave the state alone;
  // received and stopped set it to 0 before the event is raised, whereas a server connection
  // changes it only after its handler.
  void clientAsSenderAnswers() {
    QFETCH(int, id);
    QFETCH(QByteArray, payload);
    QFETCH(QString, event);
    QFETCH(int, stateAfter);
    QFETCH(int, sendPacketSize);

    ClientWithRawServer f;
    QVERIFY(f.Start());
    // Puts the client into state 1, so that the answers that reset the state can be told from
    // those that keep it.
    f.client.PrepareToReceive(100);
    QStringList log;
    // Builds one handler for each event. The name is copied as a pointer to a string literal,
    // which stays valid; the log and the fixture are held by reference and outlive the handlers'
    // use.
    const auto record = [&](const char* name) {
      return [&log, name, &f](TCustomSimpleSocketm& sender) {
        log << QStringLiteral("%1 %2").arg(name).arg(f.client.TransferState());
        if (&sender != &f.client) log << QStringLiteral("wrong sender");
      };
    };
    f.client.OnServerAcceptStream = record("accepted");
    f.client.OnServerDenyStream = record("denied");
    f.client.OnServerReceivedStream = record("received");
    f.client.OnServerStopReceivingStream = record("stopped");

    f.peer.Write(Frame(id, payload));
    QVERIFY(f.SentNothingMore());
    QCOMPARE(log, QStringList{event});
    QCOMPARE(f.client.TransferState(), quint8(stateAfter));
    QCOMPARE(f.client.SendPacketSize(), sendPacketSize);
    QVERIFY(f.errors.isEmpty());
  }

  // --- Whole transfers between a real server and a real client -------------------

  void fortyThousandBytesBetweenEndpoints() {
    EndpointPair p;
    QVERIFY(p.Start());
    TSimpleTCPServerClient& connection = p.Connection();
    const QByteArray data = Pattern(40000);
    QBuffer source;
    source.setData(data);
    QVERIFY(source.open(QIODevice::ReadOnly));

    QStringList log;
    QByteArray received;
    QList<qint32> leftAtSender;
    // Starts at a value that no row of these tests expects from SendStream, so a call that did not
    // happen would show.
    qint32 firstSent = -2;
    bool done = false;
    p.client.OnNewStreamComing = [&](qint32 size, const QByteArray& info, bool& accept, qint32& packetSize) {
      log << QStringLiteral("offer %1 %2").arg(size).arg(QString::fromLatin1(info));
      accept = true;
      packetSize = 15360;
    };
    p.client.OnPacketCome = [&](QBuffer& payload, qint32 dataSize) {
      log << QStringLiteral("packet %1").arg(dataSize);
      received += payload.data();
      // Reads the sender's count from the receiver's handler. The next packet is sent only on
      // request, so the count belongs exactly to the packet in hand: 40000 - 15360 = 24640, then
      // 9280, then 0.
      leftAtSender << connection.BytesToSend();
    };
    p.client.OnStreamReceived = [&](qint64 dataSize, const QByteArray& info) {
      log << QStringLiteral("received %1 %2").arg(dataSize).arg(QString::fromLatin1(info));
    };
    p.server.OnClientAcceptStream = [&](TCustomSimpleSocketm&) {
      firstSent = p.server.SendStream(connection, &source, qint32(data.size()));
    };
    p.server.OnClientReceivedStream = [&](TSimpleTCPServerClient&) { done = true; };
    p.server.OfferStream(connection, qint32(data.size()), "file.bin");
    QVERIFY(WaitFor([&] { return done; }));

    QCOMPARE(firstSent, 15360);
    QCOMPARE(log, QStringList({"offer 40000 file.bin", "packet 15360", "packet 15360", "packet 9280",
                               "received 40000 file.bin"}));
    QCOMPARE(leftAtSender, QList<qint32>({24640, 9280, 0}));
    QCOMPARE(received, data);
    QCOMPARE(p.client.TransferState(), quint8(0));
    QCOMPARE(p.client.BytesReceived(), qint64(40000));
    QCOMPARE(connection.TransferState(), quint8(0));
    QVERIFY(!connection.SendStream());
    QVERIFY2(p.errors.isEmpty(), qPrintable(p.errors.join('\n')));
  }

  void zeroSizeStreamBetweenEndpoints() {
    EndpointPair p;
    QVERIFY(p.Start());
    TSimpleTCPServerClient& connection = p.Connection();
    QBuffer source;
    // A QBuffer that was given no data opens on an empty array of its own, so this is a valid
    // stream of size 0.
    QVERIFY(source.open(QIODevice::ReadOnly));

    QStringList log;
    qint32 firstSent = -2;
    bool done = false;
    p.client.OnNewStreamComing = [](qint32, const QByteArray&, bool& accept, qint32&) { accept = true; };
    p.client.OnPacketCome = [&](QBuffer&, qint32 dataSize) { log << QStringLiteral("packet %1").arg(dataSize); };
    p.client.OnStreamReceived = [&](qint64 dataSize, const QByteArray& info) {
      log << QStringLiteral("received %1 %2").arg(dataSize).arg(QString::fromLatin1(info));
    };
    p.server.OnClientAcceptStream = [&](TCustomSimpleSocketm&) {
      firstSent = p.server.SendStream(connection, &source, 0);
    };
    p.server.OnClientReceivedStream = [&](TSimpleTCPServerClient&) { done = true; };
    p.server.OfferStream(connection, 0, "empty.txt");
    QVERIFY(WaitFor([&] { return done; }));

    QCOMPARE(firstSent, 0);
    // The one empty packet is handed over first and then completes the stream, so that the
    // receiver can still create its empty file.
    QCOMPARE(log, QStringList({"packet 0", "received 0 empty.txt"}));
    QCOMPARE(connection.TransferState(), quint8(0));
    QCOMPARE(p.client.TransferState(), quint8(0));
    QVERIFY(p.RoundTrip());
    QCOMPARE(log.size(), 2);
    QVERIFY(p.errors.isEmpty());
  }

  // Any packet size a receiver asks for works: the sender sends at most
  // what a data packet carries, and the receiver counts bytes, whatever the
  // chunk.
  void largeTransferArrivesIntact_data() {
    QTest::addColumn<int>("streamBytes");
    QTest::addColumn<int>("packetSize");
    constexpr int kMiB = 1024 * 1024;
    QTest::newRow("64 KiB packets") << 5 * kMiB + 123 << 65536;
    QTest::newRow("packets larger than any control packet") << 5 * kMiB << 3 * kMiB;
    QTest::newRow("32 MiB packets") << 20 * kMiB + 5 << 32 * kMiB;
    QTest::newRow("64 MiB packets") << 20 * kMiB + 5 << 64 * kMiB;
  }

  void largeTransferArrivesIntact() {
    QFETCH(int, streamBytes);
    QFETCH(int, packetSize);

    EndpointPair p;
    QVERIFY(p.Start());
    TSimpleTCPServerClient& connection = p.Connection();
    const QByteArray data = Pattern(streamBytes, 11);
    QBuffer source;
    source.setData(data);
    QVERIFY(source.open(QIODevice::ReadOnly));

    QByteArray received;
    int packets = 0;
    qint64 completedSize = -1;
    p.client.OnNewStreamComing = [packetSize](qint32, const QByteArray&, bool& accept, qint32& size) {
      accept = true;
      size = packetSize;
    };
    p.client.OnPacketCome = [&](QBuffer& payload, qint32) {
      received += payload.data();
      ++packets;
    };
    p.client.OnStreamReceived = [&](qint64 dataSize, const QByteArray&) { completedSize = dataSize; };
    p.server.OnClientAcceptStream = [&](TCustomSimpleSocketm&) {
      p.server.SendStream(connection, &source, qint32(data.size()));
    };
    bool done = false;
    p.server.OnClientReceivedStream = [&](TSimpleTCPServerClient&) { done = true; };
    p.server.OfferStream(connection, qint32(data.size()), "big.bin");
    // Gives the large rows far more time than usual, and ends early if either side reports an
    // error instead of waiting the time out.
    QVERIFY(WaitFor([&] { return done || !p.errors.isEmpty(); }, 120000));

    QVERIFY2(p.errors.isEmpty(), qPrintable(p.errors.join('\n')));
    QVERIFY(done);
    // The size that the receiver asked for is kept on both sides, even when it is larger than a
    // data packet may be. The cap is applied to each packet that is sent.
    QCOMPARE(p.client.ReceivePacketSize(), packetSize);
    QCOMPARE(connection.SendPacketSize(), packetSize);
    const int chunk = std::min(packetSize, int(TSimpleTCPServerm::kMaxDataChunk));
    // Divides and rounds up, so that a remainder counts as one more packet: 5 MiB + 123 bytes at
    // 64 KiB give 80 full packets and one of 123 bytes, 81 in all.
    QCOMPARE(packets, (streamBytes + chunk - 1) / chunk);
    QCOMPARE(completedSize, qint64(streamBytes));
    QCOMPARE(received.size(), data.size());
    QVERIFY(received == data);
  }

  // A data frame larger than the socket takes at once still arrives whole,
  // ahead of whatever is sent after it.
  void partialSendGoesOutWhole() {
    // Sends the largest possible data packet and then another packet right behind it. The second
    // must not slip in between the parts of the first, even if the socket takes the first only bit
    // by bit.
    ServerWithRawPeer f;
    QVERIFY(f.Start());
    TSimpleTCPServerClient& connection = f.Connection();
    constexpr int kPacket = int(TSimpleTCPServerm::kMaxDataChunk);
    QVERIFY(f.PeerAccepts(2 * kPacket));  // more than a data packet ever carries
    const QByteArray data = Pattern(kPacket + 100, 5);
    QBuffer source;
    source.setData(data);
    QVERIFY(source.open(QIODevice::ReadOnly));

    // Only kMaxDataChunk bytes go out although the peer asked for twice as much; the remaining 100
    // need a request of their own.
    QCOMPARE(f.server.SendStream(connection, &source, qint32(data.size())), kPacket);
    QCOMPARE(connection.BytesToSend(), 100);
    // Without this the next packet would be held in the queue until the transfer ends, and would
    // not follow the data frame.
    f.server.SetSendPacketsImmediately(true);
    QBuffer after;
    after.setData("after");
    QVERIFY(after.open(QIODevice::ReadOnly));
    f.server.SendDataToClient(connection, pidResumeAccepted, 5, &after);

    const QByteArray frame = f.peer.ReadFrame();
    QCOMPARE(frame.size(), kPacket + 8);
    QVERIFY(frame == DataFrame(data.left(kPacket)));
    QCOMPARE(f.peer.ReadFrame(), Frame(pidResumeAccepted, "after"));
    f.peer.Write(Frame(pidNextPacket));
    QCOMPARE(f.peer.ReadFrame(), DataFrame(data.mid(kPacket)));
    QCOMPARE(connection.BytesToSend(), 0);
    QVERIFY(f.errors.isEmpty());
  }

  // --- A disconnect in the middle of a transfer ------------------------------------

  // A packet handler that runs a modal loop, in which the peer goes: the
  // receive is over, and nothing completes after the handler returns.
  void closeDuringPacketHandlerEndsTheReceive_data() {
    QTest::addColumn<bool>("atServer");
    QTest::newRow("server receiving") << true;
    QTest::newRow("client receiving") << false;
  }
  // Closes the peer from inside the packet handler and keeps the event loop running there until
  // the disconnect has been handled. When the handler returns, the code that called it must notice
  // that the receive is gone.
  void closeDuringPacketHandlerEndsTheReceive() {
    QFETCH(bool, atServer);
    ServerWithRawPeer s;
    ClientWithRawServer c;
    QVERIFY(atServer ? s.Start() : c.Start());
    RawSocket& peer = atServer ? s.peer : c.peer;
    QStringList log;
    bool gone = false;
    bool goneInHandler = false;
    const auto packetCame = [&](qint32 dataSize) {
      log << QStringLiteral("packet %1").arg(dataSize);
      peer.Close();
      // The nested wait lets the disconnect event arrive while the outer packet is still being
      // handled; its result proves that it did.
      goneInHandler = WaitFor([&] { return gone; });
    };
    const auto received = [&](qint64 dataSize) { log << QStringLiteral("received %1").arg(dataSize); };
    const auto accept = [](bool& accept, qint32& packetSize) {
      accept = true;
      packetSize = 40;
    };
    if (atServer) {
      s.server.OnNewStreamComing = [&](TSimpleTCPServerClient&, qint32, const QByteArray&, bool& yes, qint32& size) {
        accept(yes, size);
      };
      s.server.OnClientPacketCome = [&](TSimpleTCPServerClient&, QBuffer&, qint32 size) { packetCame(size); };
      s.server.OnStreamReceived = [&](TSimpleTCPServerClient&, qint64 size, const QByteArray&) { received(size); };
      s.server.OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&) { gone = true; };
    } else {
      c.client.OnNewStreamComing = [&](qint32, const QByteArray&, bool& yes, qint32& size) { accept(yes, size); };
      c.client.OnPacketCome = [&](QBuffer&, qint32 size) { packetCame(size); };
      c.client.OnStreamReceived = [&](qint64 size, const QByteArray&) { received(size); };
      c.client.OnDisconnected = [&](TCustomSimpleSocketm&) { gone = true; };
    }
    peer.Write(Frame(pidNewStream, OfferPayload(100, "part.bin")));
    QCOMPARE(peer.ReadFrame(), Frame(pidAcceptStream, Int32(40)));
    peer.Write(DataFrame(Pattern(40)));
    QVERIFY(WaitFor([&] { return !log.isEmpty() && gone; }));
    QVERIFY(goneInHandler);
    // One entry only: the packet is neither handled a second time nor followed by a completion.
    QCOMPARE(log, QStringList{"packet 40"});
    QVERIFY(atServer ? s.errors.isEmpty() : c.errors.isEmpty());
  }

  void disconnectDuringTransferReturnsClientToIdle_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("server closes") << int(PeerCloses);
    QTest::newRow("server resets") << int(PeerResets);
    QTest::newRow("client disconnects") << int(ClientDisconnects);
  }

  // Loses the connection with three things pending: a half-received stream, a stop request and a
  // held packet. None of them may carry over, or the next connection would start out blocked or
  // stop its first stream.
  void disconnectDuringTransferReturnsClientToIdle() {
    QFETCH(int, how);

    ClientWithRawServer f;
    QVERIFY(f.Start());
    f.AcceptOffers(4096);
    QCOMPARE(f.Offer(100, "part.bin"), Frame(pidAcceptStream, Int32(4096)));
    QCOMPARE(f.Data(Pattern(40)), Frame(pidNextPacket));
    f.client.RequestStopReceiving();
    QBuffer held;
    held.setData("held");
    QVERIFY(held.open(QIODevice::ReadOnly));
    f.client.SendDataToServer(pidResumeRequest, 4, &held);
    QCOMPARE(f.client.PacketQueue().Count(), 1);

    bool disconnected = false;
    f.client.OnDisconnected = [&](TCustomSimpleSocketm&) { disconnected = true; };
    switch (how) {
      case PeerCloses:
        f.peer.Close();
        break;
      case PeerResets:
        f.peer.Reset();
        break;
      // Here the client goes by itself, and the same event and the same cleanup must follow as
      // when the peer goes.
      default:
        f.client.SetConnected(false);
        break;
    }
    QVERIFY(WaitFor([&] { return disconnected; }));
    QCOMPARE(f.client.TransferState(), quint8(0));
    QCOMPARE(f.client.PacketQueue().Count(), 0);
    QVERIFY(!f.client.StopReceivingRequested());
    // After a lost connection the counts are cleared, unlike after a stop from the sender, which
    // keeps them.
    QCOMPARE(f.client.BytesReceived(), qint64(0));
    QCOMPARE(f.client.StreamSize(), 0);

    // On a new connection nothing is held back any more.
    RawListener second;
    // The same client object connects again, this time to a fresh listener on another port.
    f.client.SetPort(second.Port());
    f.client.SetConnected(true);
    RawSocket peer = second.Accept();
    QVERIFY(peer.IsOpen());
    QVERIFY(WaitFor([&] { return f.client.Connected(); }));
    QBuffer now;
    now.setData("now");
    QVERIFY(now.open(QIODevice::ReadOnly));
    // With the state back at 0 the packet goes out directly. A transfer state left over from the
    // old connection would put it in the queue, and the read below would find nothing.
    f.client.SendDataToServer(pidResumeStart, 3, &now);
    QCOMPARE(f.client.PacketQueue().Count(), 0);
    QCOMPARE(peer.ReadFrame(), Frame(pidResumeStart, "now"));
  }
};

// Provides a main with an event loop but no GUI, which the sockets need. The moc file is included
// below because the test class, with its Q_OBJECT, is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(StreamTransferTest)
#include "StreamTransferTest.moc"
