// The queue of held-back packets, and the four send operations that either
// send at once or hold a packet back while a stream transfer runs.

#include "ClientEndpoint.h"
#include "ComponentError.h"
#include "PacketQueue.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QPointer>
#include <QTest>

#include <memory>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// A buffer that counts what is read from it.
class CountingBuffer : public QBuffer {
 public:
  // The bytes must be set before opening: QBuffer::setData does nothing on an open device, so the
  // other order would leave an empty buffer.
  explicit CountingBuffer(const QByteArray& bytes) {
    setData(bytes);
    open(QIODevice::ReadOnly);
  }
  // Counts calls that reach readData, not bytes. QIODevice may serve later reads from its own
  // buffer, so only zero is an exact statement: nobody has read from the stream.
  int reads = 0;

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    ++reads;
    return QBuffer::readData(data, maxSize);
  }
};

// Passes the payload length alone; the listed Size comes out 8 higher, as addGetDelete checks. The
// payload is passed on as a QByteArray, which shares its buffer, and the release tests build on
// that sharing.
TSimplePacket PacketOf(qint32 id, const QByteArray& payload) {
  return MakePacket(qint32(payload.size()), id, payload);
}

// Test rows carry Side and Op as int columns, and the tests cast them back, so neither enum has to
// be known to Qt's metatype system.
enum class Side { Server, Client };
enum class Op { Packet, DataBorrowed, DataOwned };

// A server with one raw peer that registered, or a client registered with a
// raw server; the raw end reads what the endpoint sends.
class Fixture {
 public:
  explicit Fixture(Side side) : m_side(side) {}

  // Runs the registration up to acceptance and reads each handshake frame on the way. After true,
  // the next frame the raw peer reads is therefore one the test itself caused. On false the
  // fixture is only partly set up and must not be used further.
  [[nodiscard]] bool Start() {
    if (m_side == Side::Server) {
      m_server = std::make_unique<TSimpleTCPServerm>();
      m_server->SetListen(true);
      // Runs when the peer accepts the offer made in StartTransfer. The socket argument can be
      // ignored because the fixture has a single peer, which Connection() finds at index 0.
      m_server->OnClientAcceptStream = [this](TCustomSimpleSocketm&) {
        m_server->SendStream(Connection(), &m_stream, qint32(m_streamBytes.size()));
      };
      m_server->OnUnknownPacketID = [this](TSimpleTCPServerClient&, QBuffer&, qint32 id) { m_unknown.append(id); };
      m_server->OnClientReceivedStream = [this](TSimpleTCPServerClient&) { m_streamEnded = true; };
      // The peer connects only after the server listens and its handlers are set, so no event of
      // the handshake can come too early.
      m_peer = RawSocket::ConnectTo(BoundPort(m_server->Socket()));
      if (m_peer.ReadFrame() != Frame(pidRequestUserName)) return false;
      m_peer.Write(Frame(pidUserName, EncodeUserName("peer", "room")));
      return m_peer.ReadFrame() == Frame(pidAccepted);
    }
    m_client = std::make_unique<TSimpleTCPClientm>();
    m_client->SetHost("127.0.0.1");
    m_client->SetPort(m_listener.Port());
    m_client->SetUserName("peer");
    m_client->SetRoom("room");
    m_client->OnUnknownPacketID = [this](QBuffer&, qint32 id) { m_unknown.append(id); };
    m_client->OnStreamReceived = [this](qint64, const QByteArray&) { m_streamEnded = true; };
    m_client->SetConnected(true);
    m_peer = m_listener.Accept();
    if (!m_peer.IsOpen() || !WaitFor([this] { return m_client->Connected(); })) return false;
    m_peer.Write(Frame(pidRequestUserName));
    if (m_peer.ReadFrame() != Frame(pidUserName, EncodeUserName("peer", "room"))) return false;
    bool accepted = false;
    // Set before the peer writes pidAccepted, so the acceptance cannot slip by unnoticed.
    m_client->OnServerAccept = [&accepted](TCustomSimpleSocketm&) { accepted = true; };
    m_peer.Write(Frame(pidAccepted));
    const bool ok = WaitFor([&accepted] { return accepted; });
    // The handler holds a reference to the local variable above. It is removed on success and on
    // timeout alike, because a later call would write to a variable that no longer exists.
    m_client->OnServerAccept = nullptr;
    return ok;
  }

  // Puts the connection into a running transfer: the server sends a stream
  // whose next packet the peer does not ask for; the client gets ready to
  // receive bytes that have not come yet.
  [[nodiscard]] bool StartTransfer() {
    if (m_side == Side::Server) {
      // The data goes in while the buffer is still closed, since setData is ignored on an open
      // one. As m_stream is not closed again and m_streamEnded is not reset, a fixture is good for
      // one transfer.
      m_stream.setData(m_streamBytes);
      m_stream.open(QIODevice::ReadOnly);
      m_server->OfferStream(Connection(), qint32(m_streamBytes.size()), "f");
      if (m_peer.ReadFrame() != Frame(pidNewStream, EncodeNewStream(qint32(m_streamBytes.size()), "f"))) {
        return false;
      }
      // Asks for 10 of the 36 bytes. The server sends "0123456789" and then waits for a request
      // that does not come, so 26 bytes stay unsent and the transfer keeps running for as long as
      // the test needs.
      m_peer.Write(Frame(pidAcceptStream, EncodeAcceptStream(10)));
      if (m_peer.ReadFrame() != Frame(pidStreamData, m_streamBytes.left(10))) return false;
    } else {
      // A purely local step: the peer sends nothing yet. The 10 must match the number of bytes
      // that EndTransfer delivers, or the transfer would not complete there.
      m_client->PrepareToReceive(10);
    }
    // State 1 stands for a running transfer and 0 for none; EndTransfer waits for the way back to
    // 0.
    return Connection().TransferState() == 1;
  }

  // Ends the transfer the way its peer does; the endpoint answers the client's
  // last data packet, and flushes after the next packet it handles.
  [[nodiscard]] bool EndTransfer() {
    if (m_side == Side::Server) {
      // The peer reports the stream as received although 26 bytes were never sent. The server
      // takes its word and ends the transfer.
      m_peer.Write(Frame(pidStreamReceived));
    } else {
      // Ten bytes fill exactly what PrepareToReceive(10) announced. The answer is read here, so
      // any unread frame the client sent earlier would be taken for it and make this fail; tests
      // must read such frames first.
      m_peer.Write(Frame(pidStreamData, QByteArray(10, 'd')));
      if (m_peer.ReadFrame() != Frame(pidStreamReceived)) return false;
      m_peer.Write(Frame(1003));  // a packet after the data: the flush follows it
      if (!WaitFor([this] { return m_unknown.contains(1003); })) return false;
    }
    return WaitFor([this] { return m_streamEnded; }) && Connection().TransferState() == 0;
  }

  // Valid only after Start: the server needs its registered peer at index 0, and the client object
  // must exist. Both sides come back as the same type, so tests can look at the queue and the
  // transfer state without asking which side they run on.
  TSimpleTCPServerClient& Connection() const {
    return m_side == Side::Server ? m_server->Clients(0) : static_cast<TSimpleTCPServerClient&>(*m_client);
  }
  TSimpleTCPServerm& Server() const { return *m_server; }
  TCustomSimpleSocketm& Endpoint() const {
    return m_side == Side::Server ? static_cast<TCustomSimpleSocketm&>(*m_server) : *m_client;
  }

  // SendPacketTo... (Op::Packet) or SendDataTo... with a borrowed stream;
  // owned streams go through SendOwned.
  void Send(Op op, qint32 id, qint32 dataSize, QIODevice* data, bool immediate = false) {
    // The immediate flag reaches only the Packet operations; with DataBorrowed it has no effect.
    // The stream may be null when dataSize is zero or less.
    Q_ASSERT(op != Op::DataOwned);
    if (op == Op::Packet) {
      if (m_side == Side::Server) {
        m_server->SendPacketToClient(Connection(), id, dataSize, data, immediate);
      } else {
        m_client->SendPacketToServer(id, dataSize, data, immediate);
      }
    } else if (m_side == Side::Server) {
      m_server->SendDataToClient(Connection(), id, dataSize, data);
    } else {
      m_client->SendDataToServer(id, dataSize, data);
    }
  }
  // Ownership passes through to the endpoint, and the fixture keeps nothing. A caller that wants
  // to see the stream freed must take a QPointer before the call.
  void SendOwned(qint32 id, qint32 dataSize, std::unique_ptr<QIODevice> data) {
    if (m_side == Side::Server) {
      m_server->SendDataToClient(Connection(), id, dataSize, std::move(data));
    } else {
      m_client->SendDataToServer(id, dataSize, std::move(data));
    }
  }
  // Sends through any operation, building the payload stream as needed.
  void SendBytes(Op op, qint32 id, const QByteArray& payload, bool immediate = false) {
    // The announced size is the payload's own length, so an empty payload means DataSize 0 and a
    // bare frame. The immediate flag is dropped for both data operations.
    if (op == Op::DataOwned) {
      SendOwned(id, qint32(payload.size()), OpenBuffer(payload));
      return;
    }
    // This buffer dies when the function returns. A packet held back must therefore have its bytes
    // by then, and the tests that flush later would fail if the queue merely remembered the
    // stream.
    const std::unique_ptr<QBuffer> data = OpenBuffer(payload);
    Send(op, id, qint32(payload.size()), data.get(), immediate);
  }

  // Calls the endpoint's flush directly, whatever the transfer state, unlike the flush that
  // follows the end of a transfer.
  void Flush() {
    if (m_side == Side::Server) {
      m_server->FlushPacketQueue(Connection());
    } else {
      m_client->FlushPacketQueue();
    }
  }

  RawSocket& Peer() { return m_peer; }

 private:
  const Side m_side;
  RawListener m_listener;
  std::unique_ptr<TSimpleTCPServerm> m_server;
  std::unique_ptr<TSimpleTCPClientm> m_client;
  RawSocket m_peer;
  // Longer than the 10 bytes the peer asks for, so the first data packet cannot finish the
  // transfer.
  const QByteArray m_streamBytes = QByteArray("0123456789abcdefghijklmnopqrstuvwxyz");
  QBuffer m_stream;
  // Collects the ids that reach the endpoint's handler for unknown packets. EndTransfer looks for
  // 1003 here to know that the client has handled the packet sent after the data.
  QList<qint32> m_unknown;
  // Set by the end-of-stream handler of either side and never set back.
  bool m_streamEnded = false;
};

void AddSideColumn() { QTest::addColumn<int>("side"); }

void AddSideRows() {
  AddSideColumn();
  QTest::newRow("server") << int(Side::Server);
  QTest::newRow("client") << int(Side::Client);
}

}  // namespace

// Private slots are run by Qt Test, and a slot with the suffix _data supplies the rows for the
// slot of the same name. Tests that need a connection build their own Fixture, so no queue or
// transfer state carries over from one row to the next.
class PacketQueueTest : public QObject {
  Q_OBJECT

 private slots:
  // --- The queue itself ----------------------------------------------------------

  void addGetDelete() {
    TSimplePacketList queue;
    QCOMPARE(queue.Count(), 0);
    const QByteArray first("first");
    const QByteArray third("third packet");
    // AddPacket returns the index of the new entry, which equals the count before the call.
    QCOMPARE(queue.AddPacket(PacketOf(1001, first)), 0);
    QCOMPARE(queue.AddPacket(MakePacket(0, 1002, {})), 1);
    QCOMPARE(queue.AddPacket(PacketOf(1003, third)), 2);
    QCOMPARE(queue.Count(), 3);

    const TSimplePacket got = queue.GetPacket(2);
    // "third packet" has 12 bytes, so Size is 12 + 8 = 20. Without payload only the 8 remain, as
    // the record at index 1 shows.
    QCOMPARE(got.Size, qint32(third.size() + 8));
    QCOMPARE(got.ID, 1003);
    QCOMPARE(got.Data, third);
    QCOMPARE(queue.GetPacket(1).Size, 8);
    QVERIFY(queue.GetPacket(1).Data.isNull());

    queue.DeletePacket(1);  // a record without payload
    QCOMPARE(queue.Count(), 2);
    QCOMPARE(queue.GetPacket(0).ID, 1001);
    QCOMPARE(queue.GetPacket(1).ID, 1003);  // moved down one place
    queue.DeletePacket(0);
    QCOMPARE(queue.Count(), 1);
    QCOMPARE(queue.GetPacket(0).ID, 1003);
    QCOMPARE(queue.GetPacket(0).Data, third);
  }

  void queueTakesOverThePayloadAndReleasesIt() {
    TSimplePacketList queue;
    // QByteArray shares its buffer between copies until one is written to, and isDetached() is
    // true only when nobody else shares it. That makes it a probe here: false means the queue
    // still holds the payload, true means it has let go.
    QByteArray kept("payload");
    queue.AddPacket(PacketOf(1001, kept));
    QVERIFY(!kept.isDetached());  // the queue holds the very buffer

    {
      // A copy from GetPacket shares the listed buffer, no more.
      const TSimplePacket copy = queue.GetPacket(0);
      // Compares addresses, not contents. It has to be constData(), because data() on the
      // non-const array would first make a private copy and so break the sharing under test.
      QCOMPARE(copy.Data.constData(), kept.constData());
    }
    QVERIFY(!kept.isDetached());
    queue.DeletePacket(0);
    QVERIFY(kept.isDetached());
    QCOMPARE(kept, QByteArray("payload"));
  }

  void clearAndDestructionReleaseEveryPayload() {
    QList<QByteArray> kept;
    // Four separate buffers of 100 to 103 bytes, so the release of each can be seen on its own.
    for (int i = 0; i < 4; ++i) kept.append(QByteArray(100 + i, char('a' + i)));
    {
      // The inner scope ends the queue's life before the last two checks: the first pair of
      // payloads is released by ClearPackets, the second by the destructor.
      TSimplePacketList queue;
      queue.AddPacket(PacketOf(1, kept[0]));
      queue.AddPacket(MakePacket(0, 2, {}));
      queue.AddPacket(PacketOf(3, kept[1]));
      queue.ClearPackets();
      QCOMPARE(queue.Count(), 0);
      QVERIFY(kept[0].isDetached());
      QVERIFY(kept[1].isDetached());

      // A cleared queue can be used again and counts from index 0.
      queue.AddPacket(PacketOf(4, kept[2]));
      queue.AddPacket(PacketOf(5, kept[3]));
      QVERIFY(!kept[2].isDetached());
      QCOMPARE(queue.Count(), 2);
      QCOMPARE(queue.GetPacket(0).ID, 4);
    }
    QVERIFY(kept[2].isDetached());
    QVERIFY(kept[3].isDetached());
  }

  void clearOfAnEmptyQueue() {
    TSimplePacketList queue;
    queue.ClearPackets();
    QCOMPARE(queue.Count(), 0);
  }

  // --- Sending with no transfer running --------------------------------------------

  void noTransferSendsAtOnceInCallOrder_data() { AddSideRows(); }
  void noTransferSendsAtOnceInCallOrder() {
    QFETCH(int, side);
    Fixture f{Side(side)};
    QVERIFY(f.Start());
    f.SendBytes(Op::Packet, 1001, "one");
    f.SendBytes(Op::DataBorrowed, 1002, "two");
    f.SendBytes(Op::DataOwned, 1003, "three");
    // With no transfer running the immediate flag makes no difference: this packet keeps its place
    // in the call order.
    f.SendBytes(Op::Packet, 1004, "four", true);
    f.SendBytes(Op::DataBorrowed, 1005, {});
    // Checked before the peer reads anything, so the packets did not pass through a queue that was
    // emptied later.
    QCOMPARE(f.Connection().PacketQueue().Count(), 0);
    QCOMPARE(f.Peer().ReadFrame(), Frame(1001, "one"));
    QCOMPARE(f.Peer().ReadFrame(), Frame(1002, "two"));
    QCOMPARE(f.Peer().ReadFrame(), Frame(1003, "three"));
    QCOMPARE(f.Peer().ReadFrame(), Frame(1004, "four"));
    QCOMPARE(f.Peer().ReadFrame(), Frame(1005));
  }

  // --- Holding back while a transfer runs ------------------------------------------

  void transferHoldsBackAndFlushSendsNewestFirst_data() { AddSideRows(); }
  void transferHoldsBackAndFlushSendsNewestFirst() {
    QFETCH(int, side);
    Fixture f{Side(side)};
    QVERIFY(f.Start());
    QVERIFY(f.StartTransfer());

    if (Side(side) == Side::Server) {
      // The packets an application and the server itself hold back.
      f.SendBytes(Op::Packet, pidNewStream, EncodeNewStream(5, "next"));
      f.SendBytes(Op::DataBorrowed, pidResumeAccepted, "accepted");
      f.SendBytes(Op::DataOwned, pidResumeRefused, "refused");
    } else {
      f.SendBytes(Op::Packet, 1010, "own");
      f.SendBytes(Op::DataBorrowed, pidResumeRequest, "request");
      f.SendBytes(Op::DataOwned, pidResumeStart, "start");
    }
    // All three kinds of send are held back alike, and the call order is the index order: the
    // first packet is at 0, the newest at 2.
    QCOMPARE(f.Connection().PacketQueue().Count(), 3);
    QList<QByteArray> held;
    // These copies share the buffers of the queued payloads. They serve as probes after the flush:
    // each becomes detached once the queue has dropped its own reference.
    for (int i = 0; i < 3; ++i) held.append(f.Connection().PacketQueue().GetPacket(i).Data);

    // An immediate packet overtakes everything held back.
    f.SendBytes(Op::Packet, pidMessage, "now", true);
    // Has to be read before EndTransfer, which on the client side expects pidStreamReceived as the
    // very next frame.
    QCOMPARE(f.Peer().ReadFrame(), Frame(pidMessage, "now"));
    QCOMPARE(f.Connection().PacketQueue().Count(), 3);

    QVERIFY(f.EndTransfer());
    if (Side(side) == Side::Server) {
      // The flush starts at the highest index, so "refused", queued last at index 2, leaves first
      // and the stream offer from index 0 leaves last.
      QCOMPARE(f.Peer().ReadFrame(), Frame(pidResumeRefused, "refused"));
      QCOMPARE(f.Peer().ReadFrame(), Frame(pidResumeAccepted, "accepted"));
      QCOMPARE(f.Peer().ReadFrame(), Frame(pidNewStream, EncodeNewStream(5, "next")));
    } else {
      QCOMPARE(f.Peer().ReadFrame(), Frame(pidResumeStart, "start"));
      QCOMPARE(f.Peer().ReadFrame(), Frame(pidResumeRequest, "request"));
      QCOMPARE(f.Peer().ReadFrame(), Frame(1010, "own"));
    }
    QCOMPARE(f.Connection().PacketQueue().Count(), 0);
    // The queue let go of every payload it held.
    for (const QByteArray& payload : held) QVERIFY(payload.isDetached());

    // Idle again: the next packet leaves at once.
    f.SendBytes(Op::DataBorrowed, 1020, "after");
    QCOMPARE(f.Peer().ReadFrame(), Frame(1020, "after"));
  }

  void offerAndResumeAcceptedLeaveInReverse() {
    Fixture f{Side::Server};
    QVERIFY(f.Start());
    QVERIFY(f.StartTransfer());
    // OfferStream goes through the same holding back as a packet sent by the application: the
    // count below includes it, and the offer leaves after the packet that was queued behind it.
    f.Server().OfferStream(f.Connection(), 77, "other.txt");
    f.SendBytes(Op::DataBorrowed, pidResumeAccepted, EncodeAcceptStream(77));
    QCOMPARE(f.Connection().PacketQueue().Count(), 2);
    QVERIFY(f.EndTransfer());
    QCOMPARE(f.Peer().ReadFrame(), Frame(pidResumeAccepted, EncodeAcceptStream(77)));
    QCOMPARE(f.Peer().ReadFrame(), Frame(pidNewStream, EncodeNewStream(77, "other.txt")));
  }

  void explicitFlushSendsNewestFirstEvenDuringATransfer_data() { AddSideRows(); }
  void explicitFlushSendsNewestFirstEvenDuringATransfer() {
    QFETCH(int, side);
    Fixture f{Side(side)};
    QVERIFY(f.Start());
    QVERIFY(f.StartTransfer());
    f.SendBytes(Op::DataBorrowed, 1001, "a");
    f.SendBytes(Op::Packet, 1002, {});
    // The length is given because the constructor would otherwise stop at the zero byte and yield
    // just "c". The frame must carry all three bytes through the queue.
    f.SendBytes(Op::DataOwned, 1003, QByteArray("c\0c", 3));
    f.Flush();
    QCOMPARE(f.Connection().PacketQueue().Count(), 0);
    // Flushing leaves the transfer itself alone: its state is still 1 although the held packets
    // are already out.
    QCOMPARE(f.Connection().TransferState(), quint8(1));
    QCOMPARE(f.Peer().ReadFrame(), Frame(1003, QByteArray("c\0c", 3)));
    QCOMPARE(f.Peer().ReadFrame(), Frame(1002));
    QCOMPARE(f.Peer().ReadFrame(), Frame(1001, "a"));
  }

  void flushOfAnEmptyQueueSendsNothing_data() { AddSideRows(); }
  void flushOfAnEmptyQueueSendsNothing() {
    QFETCH(int, side);
    Fixture f{Side(side)};
    QVERIFY(f.Start());
    // Flushed once while idle and once during a transfer. The marker is sent as immediate, so it
    // is not held back itself, and a stray frame from either flush would arrive before it.
    f.Flush();
    QVERIFY(f.StartTransfer());
    f.Flush();
    f.SendBytes(Op::Packet, 1001, "marker", true);
    // Nothing came before the marker.
    QCOMPARE(f.Peer().ReadFrame(), Frame(1001, "marker"));
  }

  void sendPacketsImmediatelyNeverHoldsBack_data() { AddSideRows(); }
  void sendPacketsImmediatelyNeverHoldsBack() {
    QFETCH(int, side);
    Fixture f{Side(side)};
    QVERIFY(f.Start());
    // Set on the endpoint, this has the effect of the immediate flag for all sends, including the
    // data operations, which have no such parameter, and the server's own stream offer. The
    // packets also keep their call order, since no queue reverses them.
    f.Endpoint().SetSendPacketsImmediately(true);
    QVERIFY(f.StartTransfer());
    f.SendBytes(Op::Packet, 1001, "one");
    f.SendBytes(Op::DataBorrowed, 1002, "two");
    f.SendBytes(Op::DataOwned, 1003, "three");
    f.SendBytes(Op::Packet, 1004, {});
    if (Side(side) == Side::Server) {
      f.Server().OfferStream(f.Connection(), 9, "x");
    }
    QCOMPARE(f.Connection().PacketQueue().Count(), 0);
    QCOMPARE(f.Connection().TransferState(), quint8(1));
    QCOMPARE(f.Peer().ReadFrame(), Frame(1001, "one"));
    QCOMPARE(f.Peer().ReadFrame(), Frame(1002, "two"));
    QCOMPARE(f.Peer().ReadFrame(), Frame(1003, "three"));
    QCOMPARE(f.Peer().ReadFrame(), Frame(1004));
    if (Side(side) == Side::Server) QCOMPARE(f.Peer().ReadFrame(), Frame(pidNewStream, EncodeNewStream(9, "x")));
  }

  void sendWithoutAConnectionSendsAndReportsNothing() {
    // Never connected, so nothing here can reach a peer. The calls must still return normally,
    // report no error and leave the queue empty.
    TSimpleTCPClientm client;
    int errors = 0;
    client.OnError = [&errors](TCustomSimpleSocketm&, int, int, const QString&) { ++errors; };
    std::unique_ptr<QBuffer> owned = OpenBuffer("abcd");
    const QPointer<QBuffer> watch(owned.get());
    client.SendDataToServer(1001, 4, std::move(owned));
    const std::unique_ptr<QBuffer> borrowed = OpenBuffer("abcd");
    client.SendPacketToServer(1002, 4, borrowed.get(), true);
    client.SendDataToServer(1003, 0, borrowed.get());
    // The owned stream is freed even though there was no connection to send on.
    QVERIFY(watch.isNull());
    QCOMPARE(errors, 0);
    QCOMPARE(client.PacketQueue().Count(), 0);

    // While a transfer runs the packet waits as anywhere else.
    client.PrepareToReceive(10);
    // SendDataToServer reads from the current position, and the earlier SendPacketToServer may
    // have left the stream at its end. From position 4 no bytes would remain for the announced 4.
    borrowed->seek(0);
    client.SendDataToServer(1004, 4, borrowed.get());
    QCOMPARE(client.PacketQueue().Count(), 1);
    QCOMPARE(errors, 0);
  }

  void disconnectAllIsHeldBackDuringATransfer() {
    Fixture f{Side::Server};
    QVERIFY(f.Start());
    QVERIFY(f.StartTransfer());
    // The request to disconnect is an ordinary packet to the queue. The peer learns of it only
    // after the transfer has ended, and the connection must live that long.
    f.Server().DisconnectAll();
    QCOMPARE(f.Connection().PacketQueue().Count(), 1);
    QCOMPARE(f.Connection().PacketQueue().GetPacket(0).ID, qint32(pidDisconnectYou));
    QVERIFY(f.EndTransfer());
    QCOMPARE(f.Peer().ReadFrame(), Frame(pidDisconnectYou));
  }

  // --- Building the payload ----------------------------------------------------------

  void dataSizeZeroOrLessGivesABareFrameWithoutReading_data() {
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("op");
    QTest::addColumn<qint32>("dataSize");
    // Two sides, two operations and three sizes give 12 rows. DataOwned is left out because
    // Fixture::Send does not accept it.
    for (const auto& [sideName, side] : {std::pair{"server", Side::Server}, std::pair{"client", Side::Client}}) {
      for (const auto& [opName, op] : {std::pair{"packet", Op::Packet}, std::pair{"data", Op::DataBorrowed}}) {
        for (const qint32 dataSize : {0, -1, -1000}) {
          QTest::addRow("%s, %s, DataSize %d", sideName, opName, int(dataSize)) << int(side) << int(op) << dataSize;
        }
      }
    }
  }
  void dataSizeZeroOrLessGivesABareFrameWithoutReading() {
    QFETCH(int, side);
    QFETCH(int, op);
    QFETCH(qint32, dataSize);
    Fixture f{Side(side)};
    QVERIFY(f.Start());
    CountingBuffer data("never read");
    // A position other than 0 shows whether the stream is touched at all: a Packet operation
    // normally reads from the start, and a rewind without a read would change the 3.
    data.seek(3);
    f.Send(Op(op), 1001, dataSize, &data);
    f.Send(Op(op), 1002, dataSize, nullptr);  // no stream at all
    QCOMPARE(f.Peer().ReadFrame(), Frame(1001));
    QCOMPARE(f.Peer().ReadFrame(), Frame(1002));
    QCOMPARE(data.reads, 0);
    QCOMPARE(data.pos(), qint64(3));
  }

  void packetReadsFromTheStartAndDataFromThePosition_data() {
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("op");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<qint32>("dataSize");
    QTest::addColumn<QByteArray>("payload");
    for (const auto& [name, side] : {std::pair{"server", Side::Server}, std::pair{"client", Side::Client}}) {
      // The position is at the end, yet all ten digits are expected, because a Packet operation
      // ignores where the stream stands. In the next row position 6 with size 4 likewise gives
      // "0123", not "6789".
      QTest::addRow("%s, packet, stream at its end", name) << int(side) << int(Op::Packet) << qint64(10) << 10
                                                            << QByteArray("0123456789");
      QTest::addRow("%s, packet, stream in the middle, part", name)
          << int(side) << int(Op::Packet) << qint64(6) << 4 << QByteArray("0123");
      // A data operation starts where the stream stands: position 3 with size 4 gives "3456".
      QTest::addRow("%s, data, stream in the middle", name)
          << int(side) << int(Op::DataBorrowed) << qint64(3) << 4 << QByteArray("3456");
      // The boundary case: 7 + 3 = 10 uses up the stream exactly and does not count as short.
      QTest::addRow("%s, data, all that remains", name)
          << int(side) << int(Op::DataBorrowed) << qint64(7) << 3 << QByteArray("789");
      QTest::addRow("%s, data, from the start", name)
          << int(side) << int(Op::DataBorrowed) << qint64(0) << 10 << QByteArray("0123456789");
    }
  }
  void packetReadsFromTheStartAndDataFromThePosition() {
    QFETCH(int, side);
    QFETCH(int, op);
    QFETCH(qint64, position);
    QFETCH(qint32, dataSize);
    QFETCH(QByteArray, payload);
    Fixture f{Side(side)};
    QVERIFY(f.Start());
    const std::unique_ptr<QBuffer> data = OpenBuffer("0123456789");
    QVERIFY(data->seek(position));
    f.Send(Op(op), 1001, dataSize, data.get());
    QCOMPARE(f.Peer().ReadFrame(), Frame(1001, payload));
  }

  void ownedStreamIsReadFromItsPosition_data() { AddSideRows(); }
  void ownedStreamIsReadFromItsPosition() {
    QFETCH(int, side);
    Fixture f{Side(side)};
    QVERIFY(f.Start());
    std::unique_ptr<QBuffer> data = OpenBuffer("0123456789");
    data->seek(5);
    f.SendOwned(1001, 5, std::move(data));
    QCOMPARE(f.Peer().ReadFrame(), Frame(1001, "56789"));
  }

  void shortStreamSendsAndQueuesNothing_data() {
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("op");
    QTest::addColumn<bool>("duringTransfer");
    for (const auto& [sideName, side] : {std::pair{"server", Side::Server}, std::pair{"client", Side::Client}}) {
      for (const auto& [opName, op] : {std::pair{"packet", Op::Packet}, std::pair{"data", Op::DataBorrowed},
                                       std::pair{"owned data", Op::DataOwned}}) {
        QTest::addRow("%s, %s, idle", sideName, opName) << int(side) << int(op) << false;
        QTest::addRow("%s, %s, during a transfer", sideName, opName) << int(side) << int(op) << true;
      }
    }
  }
  void shortStreamSendsAndQueuesNothing() {
    QFETCH(int, side);
    QFETCH(int, op);
    QFETCH(bool, duringTransfer);
    Fixture f{Side(side)};
    QVERIFY(f.Start());
    if (duringTransfer) QVERIFY(f.StartTransfer());

    // Five bytes where ten are announced; for the data operations the stream
    // also stands past its start.
    std::unique_ptr<QBuffer> data = OpenBuffer(Op(op) == Op::Packet ? "01234" : "xx01234");
    // Of the 7 bytes in "xx01234", 5 remain after position 2, so both kinds of operation find 5
    // bytes where 10 are announced.
    if (Op(op) != Op::Packet) data->seek(2);
    // Taken before the call, because afterwards the owning pointer may be empty. QPointer turns
    // null when the QObject it watches is destroyed.
    const QPointer<QBuffer> watch(data.get());
    const QString error = ErrorOf([&] {
      if (Op(op) == Op::DataOwned) {
        f.SendOwned(1001, 10, std::move(data));
      } else {
        f.Send(Op(op), 1001, 10, data.get(), false);
      }
    });
    // A short stream is an error the caller sees, not a shorter packet. It is raised during the
    // call even while a transfer runs, so payloads are read when a packet is queued and not when
    // it is flushed.
    QCOMPARE(error, QStringLiteral("Stream read error"));
    QCOMPARE(f.Connection().PacketQueue().Count(), 0);
    // The owned stream is freed on the error path too.
    if (Op(op) == Op::DataOwned) QVERIFY(watch.isNull());

    // If part of a frame had gone out before the error, the peer would not read this marker as a
    // whole frame.
    f.SendBytes(Op::Packet, 1002, "marker", true);
    QCOMPARE(f.Peer().ReadFrame(), Frame(1002, "marker"));
    if (duringTransfer) {
      // Nothing may have been left in the queue by the failed call: a flushed remnant would arrive
      // before the second marker.
      f.Flush();
      f.SendBytes(Op::Packet, 1003, "second marker", true);
      QCOMPARE(f.Peer().ReadFrame(), Frame(1003, "second marker"));
    }
  }

  void ownedStreamIsFreedBorrowedIsNot_data() {
    QTest::addColumn<int>("side");
    QTest::addColumn<qint32>("dataSize");
    QTest::addColumn<bool>("duringTransfer");
    for (const auto& [name, side] : {std::pair{"server", Side::Server}, std::pair{"client", Side::Client}}) {
      QTest::addRow("%s, payload", name) << int(side) << 4 << false;
      QTest::addRow("%s, payload, held back", name) << int(side) << 4 << true;
      QTest::addRow("%s, DataSize 0", name) << int(side) << 0 << false;
      QTest::addRow("%s, DataSize -1, held back", name) << int(side) << -1 << true;
    }
  }
  void ownedStreamIsFreedBorrowedIsNot() {
    QFETCH(int, side);
    QFETCH(qint32, dataSize);
    QFETCH(bool, duringTransfer);
    Fixture f{Side(side)};
    QVERIFY(f.Start());
    if (duringTransfer) QVERIFY(f.StartTransfer());

    std::unique_ptr<QBuffer> owned = OpenBuffer("abcd");
    const QPointer<QBuffer> ownedWatch(owned.get());
    f.SendOwned(1001, dataSize, std::move(owned));
    // Freed by the time the call returns, even when the packet is held back or no payload is read.
    // The queue keeps the bytes, not the stream.
    QVERIFY(ownedWatch.isNull());

    const std::unique_ptr<QBuffer> borrowed = OpenBuffer("abcd");
    const QPointer<QBuffer> borrowedWatch(borrowed.get());
    f.Send(Op::DataBorrowed, 1002, dataSize, borrowed.get());
    QVERIFY(!borrowedWatch.isNull());
    // The sender neither deletes nor closes a borrowed stream; both remain the caller's business.
    QVERIFY(borrowed->isOpen());

    if (duringTransfer) f.Flush();
    const QByteArray payload = dataSize > 0 ? QByteArray("abcd") : QByteArray();
    if (duringTransfer) {
      // Held packets leave newest first, so 1002 comes before 1001; without a transfer they arrive
      // in call order.
      QCOMPARE(f.Peer().ReadFrame(), Frame(1002, payload));
      QCOMPARE(f.Peer().ReadFrame(), Frame(1001, payload));
    } else {
      QCOMPARE(f.Peer().ReadFrame(), Frame(1001, payload));
      QCOMPARE(f.Peer().ReadFrame(), Frame(1002, payload));
    }
  }
};

// Provides a QCoreApplication, whose event loop the sockets need, without requiring a display. The
// .moc file is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(PacketQueueTest)
#include "PacketQueueTest.moc"
