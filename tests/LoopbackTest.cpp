// A server and a client exchanging frames on loopback through the event loop:
// messages, bursts, stalled peers, failing handlers, large frames, shutdown.

#include "ClientEndpoint.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QList>
#include <QPointer>
#include <QRandomGenerator>
#include <QTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// The same seed gives the same bytes, so a failure can be repeated. Different seeds give payloads
// that cannot be taken for one another when frames get mixed up.
QByteArray Pattern(qsizetype count, quint32 seed) {
  QRandomGenerator generator(seed);
  QByteArray bytes(count, Qt::Uninitialized);
  for (char& byte : bytes) byte = char(generator.bounded(256));
  return bytes;
}

// This only sets the properties; the caller connects. The names have to stay in step with the
// registration ConnectToRaw expects and with the user name checked in messagesBetweenEndpoints.
void Configure(TSimpleTCPClientm& client, quint16 port) {
  client.SetHost("127.0.0.1");
  client.SetPort(port);
  client.SetUserName("User1");
  client.SetRoom("Room1");
}

// A client connected to a raw server, which has heard its registration and let it in.
[[nodiscard]] bool ConnectToRaw(TSimpleTCPClientm& client, RawListener& listener, RawSocket& server) {
  // The raw side plays the server's part of the handshake by hand: it asks for the user name,
  // compares the whole answering frame byte for byte, then sends the acceptance. The order is
  // fixed, as the client registers only when asked and counts as accepted only after pidAccepted.
  Configure(client, listener.Port());
  bool accepted = false;
  client.OnServerAccept = [&accepted](TCustomSimpleSocketm&) { accepted = true; };
  client.SetConnected(true);
  server = listener.Accept();
  if (!server.IsOpen()) return false;
  server.Write(Frame(pidRequestUserName));
  if (server.ReadFrame() != Frame(pidUserName, EncodeUserName("User1", "Room1"))) return false;
  server.Write(Frame(pidAccepted));
  const bool ok = WaitFor([&accepted] { return accepted; });
  client.OnServerAccept = nullptr;
  return ok;
}

// A real server and a real client that registered with it.
[[nodiscard]] bool ConnectPair(TSimpleTCPServerm& server, TSimpleTCPClientm& client) {
  quint16 port = 0;
  if (!Listen(server, port)) return false;
  Configure(client, port);
  bool accepted = false;
  client.OnServerAccept = [&accepted](TCustomSimpleSocketm&) { accepted = true; };
  client.SetConnected(true);
  // The count is checked as well as the acceptance, so that callers can take Clients(0) to be this
  // very client.
  const bool ok = WaitFor([&accepted] { return accepted; }) && server.ClientCount() == 1;
  // The handler captures accepted, a local of this function, by reference. It is taken off here
  // because a later call would write to a variable that no longer exists.
  client.OnServerAccept = nullptr;
  return ok;
}

// A failed getsockopt yields -1, which is neither the 1 expected of a switch nor a positive time,
// so the caller's checks fail on it too.
int IntOption(int socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(socket, level, name, &value, &length) == 0 ? value : -1;
}

// These rows serve two tests, one between real endpoints and one against raw peers. Size counts
// the 8-byte header, so five bytes of text make 13.
void AddMessageRows() {
  QTest::addColumn<QByteArray>("text");
  QTest::newRow("Size 8: the empty text") << QByteArray();
  QTest::newRow("Size 13: five letters") << QByteArray("hello");
  // The length is given because the constructor would otherwise stop at the first zero byte and
  // leave just "a".
  QTest::newRow("Size 13: zero bytes inside") << QByteArray("a\0b\0c", 5);
  QTest::newRow("Size 13: only zero bytes") << QByteArray(5, '\0');
  QTest::newRow("Windows-1252 bytes") << QByteArray("L\xE4hetetty \xF6");
}

}  // namespace

// Qt Test calls each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. Each test builds its own endpoints, so no connection or handler carries over from
// one to the next.
class LoopbackTest : public QObject {
  Q_OBJECT

 private slots:
  // --- Messages ------------------------------------------------------------------

  void messagesBetweenEndpoints_data() { AddMessageRows(); }
  void messagesBetweenEndpoints() {
    QFETCH(QByteArray, text);
    TSimpleTCPServerm server;
    TSimpleTCPClientm client;
    QVERIFY(ConnectPair(server, client));
    QList<QByteArray> atServer;
    QList<QByteArray> atClient;
    server.OnClientMessageCome = [&](TSimpleTCPServerm& sender, TSimpleTCPServerClient& from, const QByteArray& m) {
      // A QCOMPARE that fails inside a lambda leaves only the lambda. The failure is recorded and
      // the message is not appended, so the wait below cannot succeed on it.
      QCOMPARE(&sender, &server);
      QCOMPARE(from.UserName(), QByteArray("User1"));
      atServer.append(m);
    };
    client.OnMessageCome = [&](TSimpleTCPClientm& sender, const QByteArray& m) {
      QCOMPARE(&sender, &client);
      atClient.append(m);
    };

    // One buffer serves both sends, and both texts must arrive whole, so the second send may not
    // begin where the first stopped reading. The test keeps ownership and hands out a plain
    // pointer.
    const std::unique_ptr<QBuffer> data = OpenBuffer(text);
    server.SendPacketToClient(server.Clients(0), pidMessage, qint32(text.size()), data.get(), true);
    client.SendPacketToServer(pidMessage, qint32(text.size()), data.get(), true);
    QVERIFY(WaitFor([&] { return !atServer.isEmpty() && !atClient.isEmpty(); }));
    QCOMPARE(atClient, QList<QByteArray>{text});
    QCOMPARE(atServer, QList<QByteArray>{text});
    QCOMPARE(atClient[0].size(), text.size());
  }

  void messageFramesOnTheWire_data() { AddMessageRows(); }
  void messageFramesOnTheWire() {
    // The frames are written byte for byte by a raw peer, in both directions.
    QFETCH(QByteArray, text);
    // Size is written out here instead of being left to the helper: 8 for the empty text, 13 for
    // "hello". The same bytes go to a real server from a raw client and to a real client from a
    // raw server, over two separate connections.
    const QByteArray frame = FrameWithSize(qint32(8 + text.size()), pidMessage, text);

    TSimpleTCPServerm server;
    QList<QByteArray> atServer;
    server.OnClientMessageCome = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&, const QByteArray& m) {
      atServer.append(m);
    };
    quint16 port = 0;
    QVERIFY(Listen(server, port));
    RawSocket peer;
    // The raw peer has to be registered before it sends a message, just as a real client would be.
    QVERIFY(Register(peer, port, "p"));
    peer.Write(frame);

    RawListener listener;
    RawSocket rawServer;
    TSimpleTCPClientm client;
    QList<QByteArray> atClient;
    client.OnMessageCome = [&](TSimpleTCPClientm&, const QByteArray& m) { atClient.append(m); };
    QVERIFY(ConnectToRaw(client, listener, rawServer));
    rawServer.Write(frame);

    QVERIFY(WaitFor([&] { return !atServer.isEmpty() && !atClient.isEmpty(); }));
    QCOMPARE(atServer, QList<QByteArray>{text});
    QCOMPARE(atClient, QList<QByteArray>{text});
  }

  // Packets whose ids the endpoints do not handle themselves reach OnUnknownPacketID with their
  // payload in a buffer. The buffer must stand at position 0, because the handlers read from where
  // it stands. Three packets go one way and two the other, and each side has to see its own in the
  // order they were sent.
  void endpointsExchangePacketsBothWays() {
    TSimpleTCPServerm server;
    TSimpleTCPClientm client;
    QVERIFY(ConnectPair(server, client));
    QList<std::pair<qint32, QByteArray>> atServer;
    QList<std::pair<qint32, QByteArray>> atClient;
    server.OnUnknownPacketID = [&](TSimpleTCPServerClient&, QBuffer& data, qint32 id) {
      QCOMPARE(data.pos(), qint64(0));
      atServer.append({id, data.readAll()});
    };
    client.OnUnknownPacketID = [&](QBuffer& data, qint32 id) {
      QCOMPARE(data.pos(), qint64(0));
      atClient.append({id, data.readAll()});
    };
    const QByteArray big = Pattern(300000, 5);
    server.SendDataToClient(server.Clients(0), pidResumeAccepted, 4, OpenBuffer("1234"));
    server.SendDataToClient(server.Clients(0), 5000, qint32(big.size()), OpenBuffer(big));
    // A bare nullptr would convert to a smart pointer as well as to a plain one, so the cast
    // settles which is meant. With a size of 0 no device is needed, and the packet arrives with an
    // empty payload.
    server.SendDataToClient(server.Clients(0), pidResumeRefused, 0, static_cast<QIODevice*>(nullptr));
    client.SendDataToServer(pidResumeRequest, 3, OpenBuffer("req"));
    client.SendDataToServer(-9, 0, static_cast<QIODevice*>(nullptr));
    QVERIFY(WaitFor([&] { return atServer.size() == 2 && atClient.size() == 3; }));
    QCOMPARE(atClient[0], (std::pair<qint32, QByteArray>{pidResumeAccepted, "1234"}));
    QCOMPARE(atClient[1].first, 5000);
    QVERIFY(atClient[1].second == big);
    QCOMPARE(atClient[2], (std::pair<qint32, QByteArray>{pidResumeRefused, {}}));
    QCOMPARE(atServer[0], (std::pair<qint32, QByteArray>{pidResumeRequest, "req"}));
    QCOMPARE(atServer[1], (std::pair<qint32, QByteArray>{-9, {}}));
  }

  // --- One frame per event-loop step --------------------------------------------

  void burstIsDispatchedOneFramePerStep_data() {
    QTest::addColumn<bool>("toClient");
    QTest::newRow("at the server") << false;
    QTest::newRow("at the client") << true;
  }
  // Each dispatch notes how many steps have run so far and queues one more. If all 30 frames were
  // handled in a single notification, every note would be 0 and the comparison at packet 2 would
  // fail with 0 > 0. Comparing with i - 2 instead of i - 1 leaves room for a read notification
  // that runs just ahead of the queued step.
  void burstIsDispatchedOneFramePerStep() {
    QFETCH(bool, toClient);
    constexpr int kCount = 30;
    QObject context;
    QList<qint32> dispatched;
    // How many event-loop steps had run when each packet was dispatched.
    QList<int> stepsAtDispatch;
    int steps = 0;
    const auto onPacket = [&](qint32 id) {
      dispatched.append(id);
      stepsAtDispatch.append(steps);
      // The queued connection is essential: a direct call would raise steps at once, even inside a
      // loop that never returns to the event loop.
      QMetaObject::invokeMethod(&context, [&steps] { ++steps; }, Qt::QueuedConnection);
    };

    TSimpleTCPServerm server;
    TSimpleTCPClientm client;
    RawListener listener;
    RawSocket peer;
    if (toClient) {
      client.OnUnknownPacketID = [&](QBuffer&, qint32 id) { onPacket(id); };
      QVERIFY(ConnectToRaw(client, listener, peer));
    } else {
      server.OnUnknownPacketID = [&](TSimpleTCPServerClient&, QBuffer&, qint32 id) { onPacket(id); };
      quint16 port = 0;
      QVERIFY(Listen(server, port));
      QVERIFY(Register(peer, port, "p"));
    }

    QByteArray burst;
    QList<qint32> sent;
    for (int i = 0; i < kCount; ++i) {
      sent.append(1001 + i);
      // Payload lengths cycle through 0, 1, 2 and 3, so frames take 8 to 11 bytes and their
      // borders fall at shifting offsets within the burst. Packet 1005, for example, carries the
      // single byte "f".
      burst += Frame(1001 + i, QByteArray(i % 4, char('a' + i)));
    }
    // One write puts all the frames into the socket together, so the receiver can find many of
    // them waiting at a single notification.
    peer.Write(burst);
    QVERIFY(WaitFor([&] { return dispatched.size() == kCount; }));
    QCOMPARE(dispatched, sent);
    // A step queued while packet i-2 was handled has run before packet i is:
    // frames dispatched in a loop inside one notification would see none.
    for (int i = 2; i < kCount; ++i) {
      QVERIFY2(stepsAtDispatch[i] > stepsAtDispatch[i - 2],
               qPrintable(QStringLiteral("packet %1 dispatched after %2 steps, packet %3 after %4")
                              .arg(i)
                              .arg(stepsAtDispatch[i])
                              .arg(i - 2)
                              .arg(stepsAtDispatch[i - 2])));
    }
  }

  // The stalled frame is 108 bytes long. A cut at 5 leaves the Size and one byte of the ID, 8
  // leaves a whole header with no payload, and 60 leaves 52 of the 100 payload bytes.
  void stalledPeerDoesNotDelayAnotherConnection_data() {
    QTest::addColumn<int>("cut");
    QTest::newRow("inside the header") << 5;
    QTest::newRow("after the header") << 8;
    QTest::newRow("inside the payload") << 60;
  }
  void stalledPeerDoesNotDelayAnotherConnection() {
    QFETCH(int, cut);
    TSimpleTCPServerm server;
    QList<QByteArray> log;
    server.OnUnknownPacketID = [&](TSimpleTCPServerClient& client, QBuffer& data, qint32 id) {
      log.append(client.UserName() + ' ' + QByteArray::number(id) + ' ' + data.data());
    };
    quint16 port = 0;
    QVERIFY(Listen(server, port));
    RawSocket a;
    RawSocket b;
    QVERIFY(Register(a, port, "A"));
    QVERIFY(Register(b, port, "B"));

    const QByteArray stalled = Frame(1001, QByteArray(100, 's'));
    a.Write(stalled.left(cut));
    b.Write(Frame(2001, "b1") + Frame(2002, "b2"));
    QVERIFY(WaitFor([&] { return log.size() == 2; }));
    // Both packets from B are dispatched while A's frame is still incomplete, and nothing of A's
    // part has reached the handler.
    QCOMPARE(log, (QList<QByteArray>{"B 2001 b1", "B 2002 b2"}));

    a.Write(stalled.mid(cut));
    b.Write(Frame(2003, "b3"));
    QVERIFY(WaitFor([&] { return log.size() == 4; }));
    // The two connections are independent, so the order of the last two entries is not fixed; the
    // test only looks for both. A's packet must be joined from its two parts without losing the
    // bytes read before the pause.
    QVERIFY(log.contains("A 1001 " + QByteArray(100, 's')));
    QVERIFY(log.contains("B 2003 b3"));
  }

  // --- Failing handlers ------------------------------------------------------------

  void handlerExceptionGoesToTheErrorReport_data() {
    QTest::addColumn<bool>("atClient");
    QTest::addColumn<bool>("standardException");
    QTest::newRow("server, std::exception") << false << true;
    QTest::newRow("server, other exception") << false << false;
    QTest::newRow("client, std::exception") << true << true;
    QTest::newRow("client, other exception") << true << false;
  }
  void handlerExceptionGoesToTheErrorReport() {
    QFETCH(bool, atClient);
    QFETCH(bool, standardException);
    QList<qint32> handled;
    QList<const TCustomSimpleSocketm*> reportSenders;
    QStringList reports;
    // The id is noted before anything is thrown, so handled also shows the packet that failed.
    // Only 1001 throws; 1002 follows in the same write and proves that the exception did not stop
    // the dispatch.
    const auto onPacket = [&](qint32 id) {
      handled.append(id);
      if (id != 1001) return;
      if (standardException) throw std::runtime_error("handler failed");
      // An int carries no text, so for this case the test asks only that the report is not empty.
      throw 42;
    };
    const auto report = [&](TCustomSimpleSocketm& sender, const QString& message) {
      reportSenders.append(&sender);
      reports.append(message);
    };

    TSimpleTCPServerm server;
    TSimpleTCPClientm client;
    RawListener listener;
    RawSocket peer;
    const TCustomSimpleSocketm* endpoint = nullptr;
    if (atClient) {
      client.OnUnknownPacketID = [&](QBuffer&, qint32 id) { onPacket(id); };
      client.SetErrorReport(report);
      QVERIFY(ConnectToRaw(client, listener, peer));
      endpoint = &client;
    } else {
      server.OnUnknownPacketID = [&](TSimpleTCPServerClient&, QBuffer&, qint32 id) { onPacket(id); };
      server.SetErrorReport(report);
      quint16 port = 0;
      QVERIFY(Listen(server, port));
      QVERIFY(Register(peer, port, "p"));
      endpoint = &server;
    }

    peer.Write(Frame(1001, "x") + Frame(1002, "y"));
    QVERIFY(WaitFor([&] { return handled.size() == 2; }));
    QCOMPARE(handled, (QList<qint32>{1001, 1002}));
    QCOMPARE(reports.size(), 1);
    // The report names the endpoint that owns the handler, for the server as well as the client,
    // through their common base type.
    QCOMPARE(reportSenders[0], endpoint);
    if (standardException) {
      QCOMPARE(reports[0], QStringLiteral("handler failed"));
    } else {
      QVERIFY(!reports[0].isEmpty());
    }
    // The connection stays.
    if (atClient) {
      QVERIFY(client.Connected());
    } else {
      QCOMPARE(server.ClientCount(), 1);
    }
  }

  // --- Large frames ------------------------------------------------------------------

  void largeFrameLeavesWholeAndInOrder_data() {
    QTest::addColumn<bool>("fromClient");
    QTest::newRow("server to a slow reader") << false;
    QTest::newRow("client to a slow reader") << true;
  }
  // The peer reads slowly while four sends are made back to back. The small frames must not
  // overtake the 6 MiB one ahead of them, and no frame may be split by another. Differently seeded
  // patterns make any mixing visible.
  void largeFrameLeavesWholeAndInOrder() {
    QFETCH(bool, fromClient);
    TSimpleTCPServerm server;
    TSimpleTCPClientm client;
    RawListener listener;
    RawSocket peer;
    if (fromClient) {
      QVERIFY(ConnectToRaw(client, listener, peer));
    } else {
      quint16 port = 0;
      QVERIFY(Listen(server, port));
      QVERIFY(Register(peer, port, "p"));
    }
    const auto send = [&](qint32 id, const QByteArray& payload) {
      if (fromClient) {
        client.SendDataToServer(id, qint32(payload.size()), OpenBuffer(payload));
      } else {
        server.SendDataToClient(server.Clients(0), id, qint32(payload.size()), OpenBuffer(payload));
      }
    };

    // Far more than a socket takes at once; the frames after it must wait.
    const QByteArray first = Pattern(6 * 1024 * 1024, 1);
    const QByteArray second = Pattern(3 * 1024 * 1024 + 7, 2);
    send(1001, first);
    send(1002, "small");
    send(1003, second);
    send(1004, {});

    // Read back in small pieces, frame by frame.
    QByteArray received;
    // Four headers of 8 bytes, 6291456 bytes of the first payload, 5 of "small" and 3145735 of the
    // third make 9437228; the fourth frame has no payload.
    const qsizetype total = 4 * 8 + first.size() + 5 + second.size();
    while (received.size() < total) {
      // The read never asks for more than is still due, so it cannot swallow bytes that come after
      // the four frames. An empty piece means nothing more came, and the loop stops with a failure
      // instead of spinning.
      const QByteArray piece = peer.Read(std::min<qsizetype>(32 * 1024, total - received.size()));
      QVERIFY2(!piece.isEmpty(), "the peer stopped receiving");
      received += piece;
    }
    const QByteArray expected = Frame(1001, first) + Frame(1002, "small") + Frame(1003, second) + Frame(1004);
    QCOMPARE(received.size(), expected.size());
    QVERIFY(received == expected);
    // And nothing follows.
    send(1005, "marker");
    QCOMPARE(peer.ReadFrame(), Frame(1005, "marker"));
  }

  void sendBeyondTheBacklogFails() {
    // A peer that never reads: once the socket and the connection's backlog
    // are full, a send fails with "No buffer space available" and the client
    // disconnects before the error is reported.
    RawListener listener;
    RawSocket peer;
    TSimpleTCPClientm client;
    QVERIFY(ConnectToRaw(client, listener, peer));
    QStringList events;
    client.OnDisconnected = [&](TCustomSimpleSocketm&) { events.append("disconnected"); };
    client.OnError = [&](TCustomSimpleSocketm&, int, int code, const QString& message) {
      events.append(QStringLiteral("%1 %2").arg(code).arg(message));
    };
    const QByteArray payload = Pattern(1024 * 1024, 9);
    int accepted = 0;
    // The loop never goes back to the event loop by itself, so both events must come from within
    // the failing send. The limit of 200 ends the test with an empty list if no send ever fails.
    for (; accepted < 200 && events.isEmpty(); ++accepted) {
      client.SendDataToServer(1001, qint32(payload.size()), OpenBuffer(payload));
    }
    // The list keeps the order of the events, so this also checks that OnDisconnected comes before
    // OnError and that each comes once.
    QCOMPARE(events, (QStringList{"disconnected", "10055 No buffer space available"}));
    QVERIFY(!client.Connected());
    // At least the backlog's worth went before the failing send.
    QVERIFY2(accepted - 1 >= 15, qPrintable(QString::number(accepted)));
    QVERIFY(peer.WaitForClose());
  }

  // --- Silent peers --------------------------------------------------------------------

  // Every connection, accepted or made, has TCP keep-alive on: a peer whose
  // machine or network went away without a word is noticed within minutes.
  void everyConnectionKeepsAlive() {
    TSimpleTCPServerm server;
    TSimpleTCPClientm client;
    QVERIFY(ConnectPair(server, client));
    // The first socket was accepted by the server and the second was opened by the client, so both
    // ways of making a connection are checked.
    for (const int socket : {server.Clients(0).Socket(), client.Socket()}) {
      QCOMPARE(IntOption(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
      const int idle = IntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE);
      const int interval = IntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL);
      const int probes = IntOption(socket, IPPROTO_TCP, TCP_KEEPCNT);
      QVERIFY(idle > 0 && interval > 0 && probes > 0);
      // A silent peer is given up after the idle time plus one interval for each unanswered probe,
      // all in seconds. 120 + 30 * 6 gives 300 and just passes; the usual Linux defaults, 7200 +
      // 75 * 9, would not.
      QVERIFY2(idle + interval * probes <= 5 * 60,
               qPrintable(QStringLiteral("%1 + %2 * %3 s").arg(idle).arg(interval).arg(probes)));
    }
  }

  // --- Shutdown ------------------------------------------------------------------------

  void destroyedEndpointsLeaveNothingRunning() {
    // The endpoints are held by pointers so that the test can choose the moment each one is
    // destroyed, with the event loop still in use afterwards.
    auto server = std::make_unique<TSimpleTCPServerm>();
    quint16 port = 0;
    QVERIFY(Listen(*server, port));
    RawSocket peer;
    QVERIFY(Register(peer, port, "p"));
    auto client = std::make_unique<TSimpleTCPClientm>();
    Configure(*client, port);
    bool accepted = false;
    int clientDisconnects = 0;
    int serverDisconnects = 0;
    client->OnServerAccept = [&](TCustomSimpleSocketm&) { accepted = true; };
    client->OnDisconnected = [&](TCustomSimpleSocketm&) { ++clientDisconnects; };
    server->OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&) { ++serverDisconnects; };
    client->SetConnected(true);
    QVERIFY(WaitFor([&] { return accepted; }));
    // The raw peer and the real client are both registered, so the server goes with two open
    // connections.
    QCOMPARE(server->ClientCount(), 2);

    // Frames still on their way and read notifications still queued when the
    // server goes must find nothing of it.
    int dispatched = 0;
    server->OnUnknownPacketID = [&](TSimpleTCPServerClient&, QBuffer&, qint32) { ++dispatched; };
    QByteArray burst;
    for (int i = 0; i < 20; ++i) burst += Frame(1001 + i, "burst");
    peer.Write(burst);
    // Waiting for just one dispatch, out of 20 frames, lets the server be destroyed while others
    // may still be unread or waiting for their step.
    QVERIFY(WaitFor([&] { return dispatched > 0; }));
    server.reset();
    QCOMPARE(serverDisconnects, 0);  // the server's own end raises nothing

    QVERIFY(peer.WaitForClose());
    // The client did not ask for this end, so it raises OnDisconnected, and exactly once. The
    // server above, which ended its own connections, raised nothing.
    QVERIFY(WaitFor([&] { return clientDisconnects == 1; }));
    QVERIFY(!client->Connected());
    // Nobody listens on the port any more.
    RawSocket late = RawSocket::ConnectTo(port);
    QVERIFY(late.WaitForClose());

    // The client's end closes its connection without an event.
    RawListener listener;
    RawSocket rawServer;
    // The assignment also destroys the first client, whose connection has already ended. The final
    // count of 1 therefore covers both destructions: neither may add an event.
    client = std::make_unique<TSimpleTCPClientm>();
    client->OnDisconnected = [&](TCustomSimpleSocketm&) { ++clientDisconnects; };
    QVERIFY(ConnectToRaw(*client, listener, rawServer));
    // These frames are written just before the client goes, so a read notification for them may
    // still be pending when its target is destroyed.
    rawServer.Write(Frame(1001) + Frame(1002));
    client.reset();
    QVERIFY(rawServer.WaitForClose());
    QCOMPARE(clientDisconnects, 1);
    // Let anything still queued run against the destroyed endpoints.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
};

QTEST_GUILESS_MAIN(LoopbackTest)
#include "LoopbackTest.moc"
