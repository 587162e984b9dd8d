/*
 * Drives TSimpleTCPClientm over loopback TCP and checks what it sends, which events and errors it
 * raises, and what state it is left in. Most tests play the server by hand: a RawListener accepts
 * the connection, and the returned RawSocket writes frames to the client and reads its answers;
 * one test uses a real TSimpleTCPServerm instead. Callbacks append text lines to a log, so a
 * single list comparison checks which events came, their order and the Connected value seen inside
 * them. A client is configured first, then connected, and the tests wait for the connect notice
 * before they rely on the connection. A registration answered at the end of a test shows that the
 * connection still works.
 */
#include "ClientEndpoint.h"
#include "ComponentError.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QList>
#include <QStringList>
#include <QTest>
#include <QThreadPool>

#include <memory>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// The client as the program sets it up, pointed at a port on this machine.
void Configure(TSimpleTCPClientm& client, quint16 port, const QByteArray& userName = "User1") {
  // Tests that need another host, user name or room replace it after this call and before
  // connecting, because a new host or port on a live connection is refused or causes a reconnect.
  client.SetHost("127.0.0.1");
  client.SetPort(port);
  client.SetUserName(userName);
  client.SetRoom("Room1");
}

// The registration the configured client sends.
QByteArray RegistrationFrame() { return Frame(pidUserName, EncodeUserName("User1", "Room1")); }

// Connects the client and returns the listener's side once the client
// reports the connection; a closed socket when it does not.
RawSocket ConnectClient(TSimpleTCPClientm& client, RawListener& listener) {
  // The request only starts the connect. The listener can have accepted before the client has
  // handled its own connect notice, so both sides are awaited before the socket is handed out.
  client.SetConnected(true);
  RawSocket server = listener.Accept();
  if (!server.IsOpen() || !WaitFor([&] { return client.Connected(); })) return {};
  return server;
}

// Connects anew and asks the client to register twice: whatever it held
// back from before would leave with the flush after the first answer, in
// between the two.
QByteArray TwoAnswersOnANewConnection(TSimpleTCPClientm& client, RawListener& listener) {
  RawSocket server = ConnectClient(client, listener);
  if (!server.IsOpen()) return {};
  server.Write(Frame(pidRequestUserName));
  server.Write(Frame(pidRequestUserName));
  // With a leftover packet in the queue the second frame read here would be that packet, and the
  // comparison with two registrations would fail.
  QByteArray frames = server.ReadFrame();
  frames += server.ReadFrame();
  return frames;
}

// Logs every plain event of the client with what Connected read inside it.
void RecordEvents(TSimpleTCPClientm& client, QStringList& log) {
  // Builds one handler per event name. The name is copied as a pointer, which is fine for the
  // string literals passed below, while client and log are held by reference and must outlive the
  // handlers. A typical entry is "OnConnected connected=1"; a sender other than this client adds a
  // suffix that makes the comparison fail.
  const auto record = [&client, &log](const char* name) {
    return [&client, &log, name](TCustomSimpleSocketm& sender) {
      log << QStringLiteral("%1 connected=%2%3")
                 .arg(QLatin1String(name))
                 .arg(client.Connected())
                 .arg(&sender == &client ? "" : " (other sender)");
    };
  };
  client.OnConnected = record("OnConnected");
  client.OnDisconnected = record("OnDisconnected");
  client.OnLaggedOut = record("OnLaggedOut");
  client.OnServerAccept = record("OnServerAccept");
  client.OnServerDisconnectAll = record("OnServerDisconnectAll");
  client.OnServerDisconnectYou = record("OnServerDisconnectYou");
  client.OnServerKickYouOut = record("OnServerKickYouOut");
  client.OnServerNameInUse = record("OnServerNameInUse");
  client.OnServerNotLetIn = record("OnServerNotLetIn");
}

// Socket errors through OnError, or exceptions through the error report.
void RecordErrors(TSimpleTCPClientm& client, QStringList& log, bool withOnError) {
  // Without OnError the client has no handler for socket errors, and those that occur while events
  // are processed arrive as "report ..." lines instead. The two prefixes let a test tell which
  // path an error took.
  if (withOnError) {
    client.OnError = [&log](TCustomSimpleSocketm&, int socket, int code, const QString& message) {
      // Socket numbers differ from run to run, so the entry keeps only whether there was one: -1
      // becomes "none", any other value "socket". The code and the message are logged as they
      // come.
      log << QStringLiteral("error %1 %2 %3").arg(socket == -1 ? "none" : "socket").arg(code).arg(message);
    };
  }
  client.SetErrorReport([&log](TCustomSimpleSocketm&, const QString& message) { log << "report " + message; });
}

}  // namespace

// Qt Test runs each private slot as a test, once per row when a slot of the same name with _data
// exists. A failed QVERIFY or QCOMPARE returns from the slot, so sockets and clients are locals
// that clean up on the way out. Logs and other captured lists are declared before the client:
// locals are destroyed in reverse order, so they still exist while the client's destructor runs.
class ClientEndpointTest : public QObject {
  Q_OBJECT
 private slots:
  // --- Connecting and registering ------------------------------------------------

  void answersEveryRequestWithItsRegistration_data() {
    QTest::addColumn<QByteArray>("host");
    QTest::newRow("dotted address") << QByteArray("127.0.0.1");
    QTest::newRow("host name") << QByteArray("localhost");
    QTest::newRow("empty name is this computer") << QByteArray();
  }

  // Checks the connect step by step instead of through ConnectClient, since the state between the
  // request and the connect notice matters here. The host from the row replaces the one Configure
  // has set.
  void answersEveryRequestWithItsRegistration() {
    QFETCH(QByteArray, host);
    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    Configure(client, listener.Port());
    client.SetHost(host);

    client.SetConnected(true);
    QVERIFY(client.ConnectRequested());
    QVERIFY(!client.Connected());  // only the connect notice makes it True
    RawSocket server = listener.Accept();
    QVERIFY(server.IsOpen());
    QVERIFY(WaitFor([&] { return !log.isEmpty(); }));
    QCOMPARE(log, QStringList{"OnConnected connected=1"});

    server.Write(Frame(pidRequestUserName));
    // The expected bytes are written out so that this check doesn't depend on the Frame and
    // EncodeUserName helpers. The length 16 hex is 22 and counts the whole frame: 4 bytes of
    // length, 4 of packet id 5, and 7 for each text, which is 06, the length 05 and five
    // characters.
    QCOMPARE(server.Read(22), QByteArray::fromHex("1600000005000000060555736572310605526F6F6D31"));

    // Asked again, it answers again, even while a transfer holds packets back.
    client.PrepareToReceive(1000);
    server.Write(Frame(pidRequestUserName));
    QCOMPARE(server.ReadFrame(), RegistrationFrame());
    QCOMPARE(log, QStringList{"OnConnected connected=1"});
  }

  // A second request while the first is still connecting must change nothing. The unchanged socket
  // number shows that no new socket was made, and the single OnConnected that no second connect
  // was reported.
  void connectTwiceMakesOneConnection() {
    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, true);
    Configure(client, listener.Port());

    client.SetConnected(false);  // nothing was asked for: nothing to close
    QCOMPARE(log, QStringList());

    client.SetConnected(true);
    // The socket exists as soon as SetConnected returns, before the connection is reported, so its
    // number can be compared right after the second request.
    const int socket = client.Socket();
    QVERIFY(socket >= 0);
    client.SetConnected(true);
    QCOMPARE(client.Socket(), socket);
    RawSocket server = listener.Accept();
    QVERIFY(server.IsOpen());
    QVERIFY(WaitFor([&] { return client.Connected(); }));
    server.Write(Frame(pidRequestUserName));
    QCOMPARE(server.ReadFrame(), RegistrationFrame());
    QCOMPARE(log, QStringList{"OnConnected connected=1"});
  }

  void registrationOutcomesWithAServer_data() {
    QTest::addColumn<QByteArray>("userName");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("listedAfterwards");
    QTest::newRow("accepted") << QByteArray("User2")
                              << QStringList{"OnConnected connected=1", "OnServerAccept connected=1"} << 2;
    // A refused client closes first and then reports why: the reason comes after OnDisconnected
    // and already reads connected=0. The server's list keeps just the first client, hence 1.
    QTest::newRow("name in use") << QByteArray("User1")
                                 << QStringList{"OnConnected connected=1", "OnDisconnected connected=0",
                                                "OnServerNameInUse connected=0"}
                                 << 1;
    QTest::newRow("not let in") << QByteArray("Refused")
                                << QStringList{"OnConnected connected=1", "OnDisconnected connected=0",
                                               "OnServerNotLetIn connected=0"}
                                << 1;
  }

  // Uses the real server because the outcome depends on its list of names. The first client
  // registers as User1 in Room1 and stays, so a second User1 in the same room collides with it,
  // while User2 is accepted.
  void registrationOutcomesWithAServer() {
    QFETCH(QByteArray, userName);
    QFETCH(QStringList, expected);
    QFETCH(int, listedAfterwards);

    QStringList firstLog;
    QStringList secondLog;
    TSimpleTCPServerm server;
    server.OnError = [](TCustomSimpleSocketm&, int, int, const QString&) {};  // a refused client's reset
    // Refusal is decided by name alone, so the row with the name "Refused" gets the not-let-in
    // answer and the other names go on to the server's own checks.
    server.OnServerGetUserName = [](TSimpleTCPServerClient&, bool& dontLetIn, const QByteArray&,
                                    const QByteArray& name) { dontLetIn = name == "Refused"; };
    server.SetListen(true);
    const quint16 port = BoundPort(server.Socket());

    TSimpleTCPClientm first;
    RecordEvents(first, firstLog);
    Configure(first, port);
    first.SetConnected(true);
    // The first client must be accepted before the second connects; otherwise either of two equal
    // names could be the one that is turned away.
    QVERIFY(WaitFor([&] { return firstLog.size() >= 2; }));
    QCOMPARE(firstLog, QStringList({"OnConnected connected=1", "OnServerAccept connected=1"}));

    TSimpleTCPClientm second;
    RecordEvents(second, secondLog);
    Configure(second, port, userName);
    second.SetConnected(true);
    QVERIFY(WaitFor([&] { return secondLog.size() >= expected.size(); }));
    QCOMPARE(secondLog, expected);
    // The server handles the departure of a refused client in its own time, so the count is
    // awaited, not compared at once.
    QVERIFY(WaitFor([&] { return server.ClientCount() == listedAfterwards; }));
    // Still two entries and still connected: the second client's registration, accepted or
    // refused, has not disturbed the first.
    QCOMPARE(firstLog.size(), 2);
    QVERIFY(first.Connected());
  }

  // --- Control packets ----------------------------------------------------------

  void controlPacketsDisconnect_data() {
    QTest::addColumn<qint32>("id");
    QTest::addColumn<QString>("event");
    QTest::newRow("pidDisconnectAll") << qint32(pidDisconnectAll) << "OnServerDisconnectAll";
    QTest::newRow("pidDisconnectYou") << qint32(pidDisconnectYou) << "OnServerDisconnectYou";
    QTest::newRow("pidKickYouOut") << qint32(pidKickYouOut) << "OnServerKickYouOut";
    QTest::newRow("pidNotLetIn") << qint32(pidNotLetIn) << "OnServerNotLetIn";
    QTest::newRow("pidNameInUse") << qint32(pidNameInUse) << "OnServerNameInUse";
    QTest::newRow("pidLaggedOut") << qint32(pidLaggedOut) << "OnLaggedOut";
  }

  // Each of these packets must make the client drop the connection by itself, empty its queue, end
  // the transfer and then raise the event that names the reason. A packet is queued beforehand to
  // show that the close discards it.
  void controlPacketsDisconnect() {
    QFETCH(qint32, id);
    QFETCH(QString, event);

    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, true);
    Configure(client, listener.Port());
    RawSocket server = ConnectClient(client, listener);
    QVERIFY(server.IsOpen());

    // A transfer runs: the application's packet is held back.
    client.PrepareToReceive(1000);
    QByteArray held("held back");
    QBuffer data(&held);
    data.open(QIODevice::ReadOnly);
    client.SendDataToServer(pidResumeRequest, qint32(held.size()), &data);
    QCOMPARE(client.PacketQueue().Count(), 1);

    // The payload must make no difference: the same id leads to the same events whatever follows
    // it.
    server.Write(Frame(id, "ignored payload"));
    QVERIFY(WaitFor([&] { return log.size() >= 3; }));
    QCOMPARE(log, QStringList({"OnConnected connected=1", "OnDisconnected connected=0", event + " connected=0"}));
    QVERIFY(!client.ConnectRequested());
    // Socket number -1 means that the client holds no socket, and the cleared request that it does
    // not try to connect again.
    QCOMPARE(client.Socket(), -1);
    QCOMPARE(client.PacketQueue().Count(), 0);
    QCOMPARE(client.TransferState(), quint8(0));
    QVERIFY(server.WaitForClose());

    // The held-back packet never leaves, not even on the next connection.
    QCOMPARE(TwoAnswersOnANewConnection(client, listener), RegistrationFrame() + RegistrationFrame());
    // Three entries from the first connection plus the OnConnected of the new one. A late error or
    // a repeated event would raise the count.
    QCOMPARE(log.size(), 4);
  }

  void disconnectByHandDiscardsHeldBackPackets() {
    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, true);
    Configure(client, listener.Port());
    RawSocket server = ConnectClient(client, listener);
    QVERIFY(server.IsOpen());

    client.PrepareToReceive(1000);
    // A size of 0 with a null stream sends a packet that has no payload. During a transfer it is
    // queued like any other packet from the application.
    client.SendDataToServer(pidResumeStart, 0, nullptr);
    QCOMPARE(client.PacketQueue().Count(), 1);

    client.SetConnected(false);
    // No waiting is needed: SetConnected(false) raises OnDisconnected before it returns, and the
    // queue and transfer state are already cleared by then.
    QCOMPARE(log, QStringList({"OnConnected connected=1", "OnDisconnected connected=0"}));
    QCOMPARE(client.PacketQueue().Count(), 0);
    QCOMPARE(client.TransferState(), quint8(0));
    QVERIFY(server.WaitForClose());

    QCOMPARE(TwoAnswersOnANewConnection(client, listener), RegistrationFrame() + RegistrationFrame());
    // A transfer no longer runs: the application's packets leave at once.
    client.SendDataToServer(pidResumeStart, 0, nullptr);
    QCOMPARE(client.PacketQueue().Count(), 0);
  }

  // --- Packets the client leaves to the application -------------------------------

  void unknownPacketIds_data() {
    QTest::addColumn<qint32>("id");
    QTest::addColumn<QByteArray>("payload");
    // The registration is a packet that the client sends, not one it handles. Arriving from the
    // server it goes to OnUnknownPacketID like an id that no one has defined.
    QTest::newRow("registration 5") << qint32(pidUserName) << EncodeUserName("abc", "x");
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    QTest::newRow("resume accepted 1003") << qint32(pidResumeAccepted) << QByteArray("\x40\x9c\x00\x00", 4);
    QTest::newRow("resume refused 1004") << qint32(pidResumeRefused) << QByteArray();
    QTest::newRow("first id above the catalogue 18") << qint32(18) << QByteArray("eighteen");
    QTest::newRow("minus one") << qint32(-1) << QByteArray("\0\0\0", 3);
    QTest::newRow("large negative") << qint32(-1000000) << QByteArray("n");
  }

  // Ids that the client does not handle itself reach OnUnknownPacketID with their payload intact,
  // and the connection goes on. The rows cover defined ids, one above the range and negative ones,
  // so the id has to pass through as a signed value.
  void unknownPacketIds() {
    QFETCH(qint32, id);
    QFETCH(QByteArray, payload);

    struct Seen {
      qint32 id;
      qint64 position;
      QByteArray read;
    };
    QList<Seen> seen;
    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, true);
    client.OnUnknownPacketID = [&](QBuffer& data, qint32 packetId) {
      // The position is taken before readAll moves it. It must be 0, so that a handler can read
      // the payload from its start without seeking.
      const qint64 position = data.pos();
      seen << Seen{packetId, position, data.readAll()};
    };
    Configure(client, listener.Port());
    RawSocket server = ConnectClient(client, listener);
    QVERIFY(server.IsOpen());

    server.Write(Frame(id, payload));
    QVERIFY(WaitFor([&] { return !seen.isEmpty(); }));
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].id, id);
    QCOMPARE(seen[0].position, 0);
    QCOMPARE(seen[0].read, payload);
    QVERIFY(client.Connected());
    QCOMPARE(log, QStringList{"OnConnected connected=1"});
  }

  // The end of a transfer does not empty the queue by itself; the next packet that the client
  // passes to the application does. Both halves are checked: the packet is still queued after the
  // stream is complete, and it leaves after the following packet.
  void unknownPacketFlushesHeldBackPackets() {
    QList<qint32> unknown;
    RawListener listener;
    TSimpleTCPClientm client;
    client.OnUnknownPacketID = [&](QBuffer&, qint32 id) { unknown << id; };
    Configure(client, listener.Port());
    RawSocket server = ConnectClient(client, listener);
    QVERIFY(server.IsOpen());

    // Announces a stream of 3 bytes, so the single data packet "abc" completes it.
    client.PrepareToReceive(3);
    QByteArray held("partial.bin");
    QBuffer data(&held);
    data.open(QIODevice::ReadOnly);
    client.SendDataToServer(pidResumeRequest, qint32(held.size()), &data);
    QCOMPARE(client.PacketQueue().Count(), 1);

    // The data packet that completes the stream ends the transfer; no flush follows it.
    server.Write(Frame(pidStreamData, "abc"));
    // The client's own acknowledgement leaves at once, ahead of the application's packet that was
    // queued before it. Only the latter is held back.
    QCOMPARE(server.ReadFrame(), Frame(pidStreamReceived));
    QCOMPARE(client.TransferState(), quint8(0));
    QCOMPARE(client.PacketQueue().Count(), 1);

    server.Write(Frame(pidResumeAccepted, "x"));
    // The packet arrives complete, with the id and payload it was queued with. Its arrival also
    // means that the unknown packet has been handled, so the list below needs no wait.
    QCOMPARE(server.ReadFrame(), Frame(pidResumeRequest, held));
    QCOMPARE(unknown, QList<qint32>{pidResumeAccepted});
    QCOMPARE(client.PacketQueue().Count(), 0);
  }

  void exceptionInMessageHandlerIsDropped() {
    QByteArrayList messages;
    QList<qint32> unknown;
    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    // OnError stays unset on purpose: if the exception were treated as an error, it would show up
    // in the log through the error report. RecordEvents is not used, so the log has to stay empty.
    RecordErrors(client, log, false);
    client.OnMessageCome = [&](TSimpleTCPClientm&, const QByteArray& text) {
      messages << text;
      // Thrown after the text is stored, so the test can see both that the handler ran and that
      // its exception went no further.
      throw ComponentError("message handler failed");
    };
    client.OnUnknownPacketID = [&](QBuffer&, qint32 id) { unknown << id; };
    Configure(client, listener.Port());
    RawSocket server = ConnectClient(client, listener);
    QVERIFY(server.IsOpen());

    server.Write(Frame(pidMessage, "hello"));
    // A second packet after the failing one shows that the client goes on reading. Its handler
    // also gives the test something to wait for, since a dropped exception leaves no trace.
    server.Write(Frame(pidResumeRefused));
    QVERIFY(WaitFor([&] { return !unknown.isEmpty(); }));
    QCOMPARE(messages, QByteArrayList{"hello"});
    QCOMPARE(log, QStringList());
    QVERIFY(client.Connected());
  }

  // --- Failed connects -------------------------------------------------------------

  void connectRefused_data() {
    QTest::addColumn<bool>("withOnError");
    QTest::newRow("reported through OnError") << true;
    QTest::newRow("reported as an exception") << false;
  }

  // A refused connect raises OnDisconnected although OnConnected never came, and the error follows
  // it. Nothing is thrown out of SetConnected, because the refusal arrives later, while events are
  // processed.
  void connectRefused() {
    QFETCH(bool, withOnError);
    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, withOnError);
    Configure(client, UnusedPort());

    client.SetConnected(true);
    QVERIFY(WaitFor([&] { return log.size() >= 2; }));
    // The client had a socket when the connect failed, hence "socket" in the entry. The same
    // failure reads "report Connection refused" when no OnError is set.
    QCOMPARE(log, QStringList({"OnDisconnected connected=0",
                               withOnError ? "error socket 10061 Connection refused" : "report Connection refused"}));
    QVERIFY(!client.ConnectRequested());
    QCOMPARE(client.Socket(), -1);

    // Asking again is a new connect.
    client.SetPort(listener.Port());
    QVERIFY(ConnectClient(client, listener).IsOpen());
    // The two entries of the failure plus one OnConnected: the failed attempt leaves nothing
    // behind that is reported later.
    QCOMPARE(log.size(), 3);
  }

  void unknownHostName_data() {
    QTest::addColumn<bool>("withOnError");
    QTest::newRow("reported through OnError") << true;
    QTest::newRow("reported as an exception") << false;
  }

  void unknownHostName() {
    QFETCH(bool, withOnError);
    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, withOnError);
    Configure(client, listener.Port());
    // Names under .invalid are reserved and do not resolve, so the lookup fails on any properly
    // set up machine.
    client.SetHost("no-such-host.invalid");

    client.SetConnected(true);
    QVERIFY(WaitFor([&] { return log.size() >= 2; }));
    // The lookup fails before there is a socket, so the entry says "none", in contrast to a
    // refused connect. The order is the same: the disconnect first, then the error.
    const QStringList failed{"OnDisconnected connected=0",
                             withOnError ? "error none 10014 Bad address" : "report Bad address"};
    QCOMPARE(log, failed);
    QVERIFY(!client.ConnectRequested());
    QCOMPARE(client.Socket(), -1);

    // Nothing is left to close, and nothing is reported for it.
    QCOMPARE(ErrorOf([&] { client.SetConnected(false); }), QString());
    client.SetHost("127.0.0.1");
    QVERIFY(ConnectClient(client, listener).IsOpen());
    QCOMPARE(log, failed + QStringList{"OnConnected connected=1"});
  }

  void missingRoomOrUserName_data() {
    QTest::addColumn<QByteArray>("userName");
    QTest::addColumn<QByteArray>("room");
    QTest::addColumn<bool>("withOnError");
    QTest::newRow("no room") << QByteArray("User1") << QByteArray() << true;
    QTest::newRow("no user name") << QByteArray() << QByteArray("Room1") << true;
    QTest::newRow("neither, without OnError") << QByteArray() << QByteArray() << false;
  }

  // An incomplete registration is refused by an exception straight from SetConnected, even when
  // OnError is set. The request still counts as made, so the client is left with ConnectRequested
  // true and no socket, and it has to be closed once before it can connect.
  void missingRoomOrUserName() {
    QFETCH(QByteArray, userName);
    QFETCH(QByteArray, room);
    QFETCH(bool, withOnError);

    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, withOnError);
    Configure(client, listener.Port());
    client.SetUserName(userName);
    client.SetRoom(room);

    QCOMPARE(ErrorOf([&] { client.SetConnected(true); }),
             QStringLiteral("Room and username must be specified before connected!"));
    QVERIFY(client.ConnectRequested());
    QVERIFY(!client.Connected());
    QCOMPARE(client.Socket(), -1);

    // Counted as asked: asking again does nothing.
    QCOMPARE(ErrorOf([&] { client.SetConnected(true); }), QString());
    QCOMPARE(client.Socket(), -1);

    // Closing finds no socket: that failure is reported and nothing else happens.
    const QString closing = ErrorOf([&] { client.SetConnected(false); });
    if (withOnError) {
      QCOMPARE(closing, QString());
      QCOMPARE(log, QStringList{"error none 10038 Socket operation on non-socket"});
    } else {
      QCOMPARE(closing, QStringLiteral("Socket operation on non-socket"));
      QCOMPARE(log, QStringList());
    }
    QVERIFY(!client.ConnectRequested());

    // After that close the client is as good as new: with both values filled in it connects and
    // registers normally.
    client.SetUserName("User1");
    client.SetRoom("Room1");
    RawSocket server = ConnectClient(client, listener);
    QVERIFY(server.IsOpen());
    server.Write(Frame(pidRequestUserName));
    QCOMPARE(server.ReadFrame(), RegistrationFrame());
  }

  // --- The server goes ------------------------------------------------------------

  void resetByServer_data() {
    QTest::addColumn<bool>("withOnError");
    QTest::newRow("reported through OnError") << true;
    QTest::newRow("reported as an exception") << false;
  }

  void resetByServer() {
    QFETCH(bool, withOnError);
    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, withOnError);
    Configure(client, listener.Port());
    RawSocket server = ConnectClient(client, listener);
    QVERIFY(server.IsOpen());

    server.Reset();
    // Waits for the disconnect alone. An error entry may follow it or not, so the full log is
    // compared further down, after the new connection.
    QVERIFY(WaitFor([&] { return log.size() >= 2; }));
    QVERIFY(!client.Connected());
    QVERIFY(!client.ConnectRequested());
    QCOMPARE(client.Socket(), -1);

    // Whatever follows the disconnect comes before a new connection's events.
    QVERIFY(ConnectClient(client, listener).IsOpen());
    const QStringList plainClose{"OnConnected connected=1", "OnDisconnected connected=0", "OnConnected connected=1"};
    // Two logs are accepted: a close without an error, with three entries, and one with the reset
    // error between OnDisconnected and the second OnConnected, with four.
    if (log != plainClose) {
      QCOMPARE(log, QStringList({"OnConnected connected=1", "OnDisconnected connected=0",
                                 withOnError ? "error socket 10054 Connection reset by peer"
                                             : "report Connection reset by peer",
                                 "OnConnected connected=1"}));
    }
  }

  void serverCloseDisconnectsOnce_data() {
    QTest::addColumn<bool>("autoTryReconnect");
    QTest::newRow("stays disconnected") << false;
    QTest::newRow("tries to reconnect") << true;
  }

  // An orderly close by the server gives one OnDisconnected and no error. Both rows end with the
  // same log; they differ in who asks for the second connection, the client itself or the test.
  void serverCloseDisconnectsOnce() {
    QFETCH(bool, autoTryReconnect);
    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, true);
    Configure(client, listener.Port());
    client.SetAutoTryReconnect(autoTryReconnect);
    RawSocket first = ConnectClient(client, listener);
    QVERIFY(first.IsOpen());

    first.Close();
    QVERIFY(WaitFor([&] { return log.size() >= 2; }));
    // Declared outside the branches so that the connection outlives them and the registration
    // check below serves both rows.
    RawSocket second;
    if (autoTryReconnect) {
      // A new connect to the same host and port, asked for by the client itself.
      QVERIFY(client.ConnectRequested());
      second = listener.Accept();
      QVERIFY(second.IsOpen());
      QVERIFY(WaitFor([&] { return client.Connected(); }));
    } else {
      QVERIFY(!client.ConnectRequested());
      QCOMPARE(client.Socket(), -1);
      second = ConnectClient(client, listener);
      QVERIFY(second.IsOpen());
    }
    QCOMPARE(log, QStringList({"OnConnected connected=1", "OnDisconnected connected=0", "OnConnected connected=1"}));
    second.Write(Frame(pidRequestUserName));
    QCOMPARE(second.ReadFrame(), RegistrationFrame());
  }

  // --- Host and port -------------------------------------------------------------

  void changeRefusedWhileConnected_data() {
    QTest::addColumn<bool>("changeHost");
    QTest::newRow("Host") << true;
    QTest::newRow("Port") << false;
  }

  // By default a connected client refuses a new host or port with an exception, even though
  // OnError is set. The old value stays and the connection is untouched.
  void changeRefusedWhileConnected() {
    QFETCH(bool, changeHost);
    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, true);
    Configure(client, listener.Port());
    RawSocket server = ConnectClient(client, listener);
    QVERIFY(server.IsOpen());

    if (changeHost) {
      QCOMPARE(ErrorOf([&] { client.SetHost("localhost"); }), QStringLiteral("Can not change Host while connected"));
    } else {
      QCOMPARE(ErrorOf([&] { client.SetPort(UnusedPort()); }), QStringLiteral("Can not change Port while connected"));
    }
    QCOMPARE(client.Host(), QByteArray("127.0.0.1"));
    QCOMPARE(client.Port(), listener.Port());
    QVERIFY(client.Connected());
    server.Write(Frame(pidRequestUserName));
    QCOMPARE(server.ReadFrame(), RegistrationFrame());
    QCOMPARE(log, QStringList{"OnConnected connected=1"});
  }

  void changeReconnectsWhenAllowed_data() {
    QTest::addColumn<bool>("changeHost");
    QTest::newRow("Host") << true;
    QTest::newRow("Port") << false;
  }

  // With changes allowed, a new host or port closes the connection inside the setter and starts
  // another connect. The log is therefore compared without waiting, and at that point the client
  // is disconnected but has already asked to connect again.
  void changeReconnectsWhenAllowed() {
    QFETCH(bool, changeHost);
    QStringList log;
    RawListener oldListener;
    RawListener newListener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, true);
    Configure(client, oldListener.Port());
    client.SetAllowChangeHostAndPortOnConnection(true);
    RawSocket oldServer = ConnectClient(client, oldListener);
    QVERIFY(oldServer.IsOpen());

    // Each row changes a single value. A new host keeps the port, so the client comes back to the
    // old listener; a new port leads it to the second one.
    if (changeHost) {
      client.SetHost("localhost");  // the same machine under its name
    } else {
      client.SetPort(newListener.Port());
    }
    QCOMPARE(log, QStringList({"OnConnected connected=1", "OnDisconnected connected=0"}));
    QVERIFY(!client.Connected());
    QVERIFY(client.ConnectRequested());
    QCOMPARE(client.Host(), changeHost ? QByteArray("localhost") : QByteArray("127.0.0.1"));
    QCOMPARE(client.Port(), changeHost ? oldListener.Port() : newListener.Port());
    QVERIFY(oldServer.WaitForClose());

    RawSocket newServer = (changeHost ? oldListener : newListener).Accept();
    QVERIFY(newServer.IsOpen());
    QVERIFY(WaitFor([&] { return client.Connected(); }));
    QCOMPARE(log, QStringList({"OnConnected connected=1", "OnDisconnected connected=0", "OnConnected connected=1"}));
    newServer.Write(Frame(pidRequestUserName));
    QCOMPARE(newServer.ReadFrame(), RegistrationFrame());
  }

  void sameHostOrPortWhileConnectedDoesNothing_data() {
    QTest::addColumn<bool>("changeHost");
    QTest::addColumn<bool>("allowChange");
    QTest::newRow("Host, changes refused") << true << false;
    QTest::newRow("Host, changes allowed") << true << true;
    QTest::newRow("Port, changes refused") << false << false;
    QTest::newRow("Port, changes allowed") << false << true;
  }

  // Setting the value that is already in place is no change: it neither throws when changes are
  // refused nor reconnects when they are allowed.
  void sameHostOrPortWhileConnectedDoesNothing() {
    QFETCH(bool, changeHost);
    QFETCH(bool, allowChange);
    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, true);
    Configure(client, listener.Port());
    client.SetAllowChangeHostAndPortOnConnection(allowChange);
    RawSocket server = ConnectClient(client, listener);
    QVERIFY(server.IsOpen());

    // The lambda's result is the text of the exception, empty when nothing was thrown. Host and
    // port are passed as fresh values with equal content, so the client has to compare by value.
    const QString raised = ErrorOf([&] {
      if (changeHost) {
        client.SetHost(QByteArray("127.0.0.1"));
      } else {
        client.SetPort(listener.Port());
      }
    });
    QCOMPARE(raised, QString());
    QVERIFY(client.Connected());
    // Still the same connection.
    server.Write(Frame(pidRequestUserName));
    QCOMPARE(server.ReadFrame(), RegistrationFrame());
    QCOMPARE(log, QStringList{"OnConnected connected=1"});
  }

  void changeWhileConnectingIsOnlyStored_data() {
    QTest::addColumn<bool>("changeHost");
    QTest::addColumn<bool>("allowChange");
    QTest::newRow("Host, changes refused") << true << false;
    QTest::newRow("Host, changes allowed") << true << true;
    QTest::newRow("Port, changes refused") << false << false;
    QTest::newRow("Port, changes allowed") << false << true;
  }

  // The rule against changes depends on Connected, not on ConnectRequested. While the connect is
  // still under way, a new host or port is stored for later, with neither an exception nor a
  // restart, whether changes are allowed or not.
  void changeWhileConnectingIsOnlyStored() {
    QFETCH(bool, changeHost);
    QFETCH(bool, allowChange);
    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, true);
    Configure(client, listener.Port());
    client.SetAllowChangeHostAndPortOnConnection(allowChange);

    client.SetConnected(true);
    QVERIFY(!client.Connected());
    const int socket = client.Socket();
    // Picked once and kept, because the same number is compared with client.Port() afterwards.
    const quint16 otherPort = UnusedPort();
    const QString raised = ErrorOf([&] {
      if (changeHost) {
        // A name that does not resolve makes a wrong restart visible: the listener would get no
        // connection and the log would hold an error.
        client.SetHost("no-such-host.invalid");
      } else {
        client.SetPort(otherPort);
      }
    });
    QCOMPARE(raised, QString());
    QCOMPARE(client.Host(), changeHost ? QByteArray("no-such-host.invalid") : QByteArray("127.0.0.1"));
    QCOMPARE(client.Port(), changeHost ? listener.Port() : otherPort);
    QCOMPARE(client.Socket(), socket);

    // The connect under way goes on to the old address.
    RawSocket server = listener.Accept();
    QVERIFY(server.IsOpen());
    QVERIFY(WaitFor([&] { return client.Connected(); }));
    server.Write(Frame(pidRequestUserName));
    QCOMPARE(server.ReadFrame(), RegistrationFrame());
    QCOMPARE(log, QStringList{"OnConnected connected=1"});
  }

  // --- Destruction and design time ------------------------------------------------

  void destroyingIsSilent_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("connected") << "connected";
    QTest::newRow("connecting") << "connecting";
    QTest::newRow("resolving the host name") << "resolving";
  }

  // The client is on the heap so that the test can destroy it at a chosen moment while the log
  // lives on. Destruction closes the connection or gives up the attempt without raising any event,
  // OnDisconnected included.
  void destroyingIsSilent() {
    QFETCH(QString, state);
    QStringList log;
    RawListener listener;
    auto client = std::make_unique<TSimpleTCPClientm>();
    RecordEvents(*client, log);
    RecordErrors(*client, log, true);
    Configure(*client, listener.Port());

    if (state == "connected") {
      RawSocket server = ConnectClient(*client, listener);
      QVERIFY(server.IsOpen());
      client.reset();
      QVERIFY(server.WaitForClose());
      QCOMPARE(log, QStringList{"OnConnected connected=1"});
      return;
    }
    // A host name needs a lookup where the dotted address does not, so the client is destroyed
    // while that lookup may still be running. Its answer must not reach the destroyed object.
    if (state == "resolving") client->SetHost("localhost");
    client->SetConnected(true);
    client.reset();
    // Let a name lookup that was under way finish and deliver its answer.
    QThreadPool::globalInstance()->waitForDone(kWaitMs);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(log, QStringList());
  }

  // While designing, a connect is refused before it counts as asked: ConnectRequested stays false,
  // unlike after a missing room or user name, so the following close has nothing to do and does
  // not fail.
  void designTime() {
    QStringList log;
    RawListener listener;
    TSimpleTCPClientm client;
    RecordEvents(client, log);
    RecordErrors(client, log, true);
    client.SetDesigning(true);
    Configure(client, listener.Port());

    QCOMPARE(ErrorOf([&] { client.SetConnected(true); }), QStringLiteral("Can not connect at design-time"));
    QVERIFY(!client.ConnectRequested());
    QCOMPARE(client.Socket(), -1);
    QCOMPARE(ErrorOf([&] { client.SetConnected(false); }), QString());
    // Host and port can still be set freely in this state; they are stored without raising an
    // event.
    client.SetHost("localhost");
    client.SetPort(2000);
    QCOMPARE(client.Host(), QByteArray("localhost"));
    QCOMPARE(client.Port(), quint16(2000));
    QCOMPARE(log, QStringList());

    // Leaving design time is enough to make the same client usable. The port goes back to the
    // listener's first, but the host stays "localhost", so this connect goes through a name
    // lookup.
    client.SetDesigning(false);
    client.SetPort(listener.Port());
    QVERIFY(ConnectClient(client, listener).IsOpen());
    QCOMPARE(log, QStringList{"OnConnected connected=1"});
  }
};

// Provides a main with a QCoreApplication and no GUI, which Qt needs for its event loop. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(ClientEndpointTest)
#include "ClientEndpointTest.moc"
