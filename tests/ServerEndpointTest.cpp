/*
 * Runs a TSimpleTCPServerm against raw loopback sockets and checks both what goes over the wire
 * and what its handlers are told. The helpers build on one another: StartListening yields a port,
 * ConnectPeer connects and takes the server's first request, Register answers it, and
 * RegisteredPeer does both. Handlers write into locals of the test, which then compares them with
 * the server's list of clients and with the frames the peer reads. Where nothing should happen, a
 * later packet on the same connection serves as a marker, since packets of one connection are
 * handled in the order sent.
 */
#include "ComponentError.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"
#include "WinSockErrors.h"

#include <QBuffer>
#include <QDir>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QTest>

#include <QAbstractEventDispatcher>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// Starts listening on a free port and returns that port (0 on failure).
quint16 StartListening(TSimpleTCPServerm& server) {
  // Unless the test has set a port, it is 0 and the system picks a free one. Port() goes on saying
  // 0 then, so the real number has to be read back from the socket.
  server.SetListen(true);
  return server.Listen() ? BoundPort(server.Socket()) : quint16(0);
}

// A raw peer that has connected and read the server's request to register;
// a closed socket when the request did not come as expected.
RawSocket ConnectPeer(quint16 port) {
  // Takes exactly one frame off the wire, so the next one a test reads answers its own packet. By
  // then the server has listed the connection, though it is not let in yet.
  RawSocket peer = RawSocket::ConnectTo(port);
  if (peer.ReadFrame() != Frame(pidRequestUserName)) return {};
  return peer;
}

// Sends a registration and returns the server's answer.
QByteArray Register(RawSocket& peer, const QByteArray& userName, const QByteArray& room) {
  // Reads the very next frame, whatever it is. That makes a registration a probe too: had the
  // server answered an earlier packet, that answer would turn up here in place of the expected
  // one.
  peer.Write(Frame(pidUserName, EncodeUserName(userName, room)));
  return peer.ReadFrame();
}

// A raw peer that the server let in under userName; closed when it was not.
RawSocket RegisteredPeer(quint16 port, const QByteArray& userName, const QByteArray& room = "Room1") {
  // Failure shows as a closed socket, not as a failed check, so the caller has to test IsOpen()
  // before it goes on.
  RawSocket peer = ConnectPeer(port);
  if (!peer.IsOpen() || Register(peer, userName, room) != Frame(pidAccepted)) return {};
  return peer;
}

// Listing the directory itself takes a descriptor, which is counted as well, so compare two counts
// and do not read one as an exact number. QDir::System is needed because the links of sockets and
// pipes point at no real path and would be left out as broken.
int OpenDescriptorCount() {
  return int(QDir(QStringLiteral("/proc/self/fd"))
                 .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)
                 .size());
}

// The buffer has room for the longest dotted address and its closing zero. The result ends at that
// zero, so it can be compared byte for byte with an address the server gives.
QByteArray TextOf(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return QByteArray(text);
}

// One byte less than the zeroed buffer is offered, so the text is terminated even when the name is
// cut to fit.
QByteArray MachineHostName() {
  char name[260] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return QByteArray(name);
}

// The IPv4 addresses a host name resolves to, in order; empty when it does not.
QList<QByteArray> Resolve(const QByteArray& name) {
  // Asking for one family makes the cast to sockaddr_in below valid, and asking for one socket
  // type keeps an address from being listed once for each type.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  QList<QByteArray> addresses;
  // On failure there is no list to free, so the early return leaks nothing.
  if (::getaddrinfo(name.constData(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    addresses << TextOf(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// IPv4 addresses of the interfaces that are up and not loopback.
QList<QByteArray> ExternalInterfaceAddresses() {
  QList<QByteArray> addresses;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return addresses;
  for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read
    // through it. The same interface can appear again for its other address families, which are
    // passed over here.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    const QByteArray address = TextOf(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    // The flag test above goes by the interface; this one goes by the address, and also drops a
    // 127.x address that was given to an interface not marked as loopback.
    if (!address.startsWith("127.")) addresses << address;
  }
  ::freeifaddrs(interfaces);
  return addresses;
}

// Who gives way when a newcomer arrives at a limit, besides a listed peer.
constexpr int kNewcomerClosed = -1;
// Both values are below zero, so a givesWay of 0 or more is always the index of a peer in its row.
constexpr int kNobody = -2;

bool IsLoopbackText(const QByteArray& address) { return address.startsWith("127."); }

// The user name of the connection whose packet reaches the application
// after peer sent one; empty when none does.
QByteArray ServedNext(TSimpleTCPServerm& server, RawSocket& peer) {
  // Sends a packet id that the server leaves to the application and notes whose connection it was
  // handed over for. A peer that is not let in has its packet dropped, so the result stays empty
  // once the wait runs out.
  QByteArray served;
  server.OnUnknownPacketID = [&](TSimpleTCPServerClient& client, QBuffer&, qint32) { served = client.UserName(); };
  peer.Write(Frame(1001));
  WaitFor([&] { return !served.isEmpty(); });
  // The handler refers to a local of this function and must not outlive it. A handler the test had
  // set before the call is not put back.
  server.OnUnknownPacketID = nullptr;
  return served;
}

// The peer of a socket has closed or reset the connection, as the system
// sees it now.
bool PeerHasGone(int socket) {
  // A timeout of 0 makes poll answer at once, and no byte is taken from the socket. POLLRDHUP has
  // to be asked for to see a plain close; POLLHUP and POLLERR are reported unasked and cover a
  // reset.
  pollfd probe{socket, POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Handles events until none is waiting; false if that takes too long.
bool HandleEventsUntilIdle() {
  // processEvents returns true as long as it found something to handle and does not sleep here, so
  // the first false means idle. The deadline turns a server that keeps making work for itself into
  // a failed test instead of one that hangs.
  QDeadlineTimer deadline(kWaitMs);
  while (QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents)) {
    if (deadline.hasExpired()) return false;
  }
  return true;
}

// The lowest descriptor number free now: the next one the process opens.
int LowestFreeDescriptor() {
  // The system hands out the lowest unused number, so opening and closing a file shows which one
  // comes next. The answer holds until something else is opened or closed.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(probe);
  return probe;
}

// Lowers this process's soft limit on descriptors for its lifetime.
class DescriptorLimit {
 public:
  // The limit is one above the highest number that may be opened: with a soft limit of 21 the
  // numbers 0 to 20 can be used. Descriptors already open are not affected by lowering it.
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    rlimit lowered = m_saved;
    // The hard limit is left as it was, since the destructor could not raise the soft limit again
    // beyond a lowered hard one without privileges.
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // Restoring in the destructor also covers a check that fails and returns early; otherwise the
  // tests that follow would run short of descriptors.
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
  // A copy would put the old limit back at its own end, while the original still counts on the
  // lowered one.
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit m_saved{};
};

}  // namespace

// Each slot without the _data suffix is a test. A slot with the suffix fills the table for the
// test of the same name, which runs once per row and takes its columns with QFETCH. Servers and
// peers are locals, so nothing carries over from one row to the next.
class ServerEndpointTest : public QObject {
  Q_OBJECT
 private slots:
  // --- Accepting ---------------------------------------------------------------

  void letInConnectionIsListedAskedAndAnnounced() {
    // Follows one connection from accept to registration. The handlers append to one log, so
    // comparing it as a whole checks the order of the events as well as what was true during each.
    QStringList log;
    QByteArray hostInAccept;
    quint16 portInAccept = 0;
    RawSocket peer;
    TSimpleTCPServerm server;
    // With a port set by hand, Port(), the bound port and the port seen in OnAccept can be
    // compared with one another; with 0 the first would differ from the second.
    server.SetPort(UnusedPort());
    const quint16 port = StartListening(server);
    QCOMPARE(port, server.Port());

    server.OnAccept = [&](TSimpleTCPServerm& sender, TSimpleTCPServerClient& client, bool& accept) {
      log << QStringLiteral("accept listed=%1 accept=%2 connected=%3 letIn=%4")
                 .arg(sender.ClientCount())
                 .arg(accept)
                 .arg(client.IsConnected())
                 .arg(client.LetIn());
      hostInAccept = client.Host();
      portInAccept = client.Port();
    };
    server.OnClientConnected = [&](TSimpleTCPServerm& sender, TSimpleTCPServerClient& client) {
      log << QStringLiteral("connected listed=%1 same=%2")
                 .arg(sender.ClientCount())
                 .arg(sender.ClientCount() == 1 && &sender.Clients(0) == &client);
      // The request must already be on its way when the event comes.
      log << QStringLiteral("wire ") + QString::fromLatin1(peer.Read(8).toHex(' '));
    };

    peer = RawSocket::ConnectTo(port);
    QVERIFY(WaitFor([&] { return log.size() >= 3; }));
    // The wire entry is a bare header, both numbers little endian: 08 00 00 00 is the frame's size
    // including the header itself, and 04 00 00 00 is the id, pidRequestUserName.
    QCOMPARE(log, QStringList({"accept listed=0 accept=1 connected=1 letIn=0", "connected listed=1 same=1",
                               "wire 08 00 00 00 04 00 00 00"}));
    QCOMPARE(hostInAccept, QByteArray("127.0.0.1"));
    QCOMPARE(portInAccept, port);  // the listening port, not the peer's
    QCOMPARE(server.ClientCount(), 1);
    // Being listed and being let in are two steps: a connection counts in ClientCount() from its
    // accept, but LetIn() turns true with an accepted registration.
    QVERIFY(!server.Clients(0).LetIn());

    // Nothing else was sent before the answer to the registration.
    QCOMPARE(Register(peer, "User1", "Room1"), Frame(pidAccepted));
    // Still the three entries from before, so registering raised neither OnAccept nor
    // OnClientConnected a second time.
    QCOMPARE(log.size(), 3);
  }

  // Clearing accept in OnAccept must undo the connection without a trace: no listing, no event and
  // no byte to the peer. A second connection then shows that the refusal concerned just the one.
  void vetoedConnectionIsClosedAndNeverListed() {
    int accepts = 0;
    int connected = 0;
    // Starts at -1 so that the 0 checked below can come only from the handler.
    int listedDuringVeto = -1;
    TSimpleTCPServerm server;
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    server.OnAccept = [&](TSimpleTCPServerm& sender, TSimpleTCPServerClient&, bool& accept) {
      ++accepts;
      // Just the first connection is turned away; the handler leaves accept as it was for the one
      // that follows.
      if (accepts == 1) {
        listedDuringVeto = sender.ClientCount();
        accept = false;
      }
    };
    server.OnClientConnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&) { ++connected; };

    RawSocket vetoed = RawSocket::ConnectTo(port);
    QVERIFY(vetoed.WaitForClose());
    // Not even the request for a user name was sent, so the veto is acted on before the server
    // speaks.
    QCOMPARE(vetoed.ReadAvailable(), QByteArray());
    QCOMPARE(accepts, 1);
    QCOMPARE(listedDuringVeto, 0);
    QCOMPARE(server.ClientCount(), 0);
    QCOMPARE(connected, 0);

    // The server goes on listening and serving.
    RawSocket welcome = ConnectPeer(port);
    QVERIFY(welcome.IsOpen());
    QCOMPARE(server.ClientCount(), 1);
    QCOMPARE(connected, 1);
  }

  // --- Registration --------------------------------------------------------------

  void registration_data() {
    // Each row registers two peers in turn. The server's own name check comes first and answers
    // pidNameInUse; a name that passes goes to the handler, which can still answer with
    // pidNotLetIn.
    QTest::addColumn<QByteArray>("firstName");
    QTest::addColumn<QByteArray>("secondName");
    QTest::addColumn<bool>("allowSameUserNames");
    QTest::addColumn<bool>("refuseFirst");
    QTest::addColumn<qint32>("firstAnswer");
    QTest::addColumn<qint32>("secondAnswer");

    QTest::newRow("different names") << QByteArray("User1") << QByteArray("User2") << false << false
                                     << qint32(pidAccepted) << qint32(pidAccepted);
    QTest::newRow("name in use") << QByteArray("User1") << QByteArray("User1") << false << false << qint32(pidAccepted)
                                 << qint32(pidNameInUse);
    QTest::newRow("same names allowed") << QByteArray("User1") << QByteArray("User1") << true << false
                                        << qint32(pidAccepted) << qint32(pidAccepted);
    // Names are compared byte for byte, so a difference in case makes another name.
    QTest::newRow("names differing in case")
        << QByteArray("User1") << QByteArray("user1") << false << false << qint32(pidAccepted) << qint32(pidAccepted);
    // A peer the handler refuses stays connected and keeps the name it asked for, which is why the
    // second peer clashes with it.
    QTest::newRow("refused name still in use")
        << QByteArray("User1") << QByteArray("User1") << false << true << qint32(pidNotLetIn) << qint32(pidNameInUse);
    // An empty name clashes even when nobody else is connected; it gets through only where same
    // names are allowed.
    QTest::newRow("empty name always in use")
        << QByteArray() << QByteArray("User2") << false << false << qint32(pidNameInUse) << qint32(pidAccepted);
    QTest::newRow("empty names allowed") << QByteArray() << QByteArray() << true << false << qint32(pidAccepted)
                                         << qint32(pidAccepted);
  }

  void registration() {
    QFETCH(QByteArray, firstName);
    QFETCH(QByteArray, secondName);
    QFETCH(bool, allowSameUserNames);
    QFETCH(bool, refuseFirst);
    QFETCH(qint32, firstAnswer);
    QFETCH(qint32, secondAnswer);

    QList<QByteArrayList> asked;  // room, user name, DontLetIn as handed in
    TSimpleTCPServerm server;
    server.SetAllowSameUserNames(allowSameUserNames);
    server.OnServerGetUserName = [&](TSimpleTCPServerClient& client, bool& dontLetIn, const QByteArray& room,
                                     const QByteArray& userName) {
      // The name is read from the connection as well as from the argument, to show that it is
      // stored before the handler runs.
      asked << QByteArrayList{room, userName, dontLetIn ? "refusing" : "letting in", client.UserName()};
      // The call has just been appended, so a size of 1 means the first registration that reached
      // the handler.
      dontLetIn = refuseFirst && asked.size() == 1;
    };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);

    RawSocket first = ConnectPeer(port);
    QVERIFY(first.IsOpen());
    QCOMPARE(Register(first, firstName, "RoomA"), Frame(firstAnswer));
    RawSocket second = ConnectPeer(port);
    QVERIFY(second.IsOpen());
    QCOMPARE(Register(second, secondName, "RoomB"), Frame(secondAnswer));

    // The handler sees each registration that passed the name check, with the
    // name already stored on the connection.
    QList<QByteArrayList> expected;
    // A clash never reaches the handler, while a refusal does, since the handler is what refuses.
    // In the row with the refused name the first peer is therefore expected here and the second is
    // not.
    if (firstAnswer != pidNameInUse) expected << QByteArrayList{"RoomA", firstName, "letting in", firstName};
    if (secondAnswer != pidNameInUse) expected << QByteArrayList{"RoomB", secondName, "letting in", secondName};
    QCOMPARE(asked, expected);

    QCOMPARE(server.ClientCount(), 2);
    const TSimpleTCPServerClient& one = server.Clients(0);
    const TSimpleTCPServerClient& two = server.Clients(1);
    // A clash leaves name and room empty, but a refusal by the handler keeps both. With User1
    // refused, the first connection reads User1, RoomA and not let in, and the second, which
    // clashed, has neither name nor room.
    QCOMPARE(one.UserName(), firstAnswer == pidNameInUse ? QByteArray() : firstName);
    QCOMPARE(one.Room(), firstAnswer == pidNameInUse ? QByteArray() : QByteArray("RoomA"));
    QCOMPARE(one.LetIn(), firstAnswer == pidAccepted);
    QCOMPARE(two.UserName(), secondAnswer == pidNameInUse ? QByteArray() : secondName);
    QCOMPARE(two.Room(), secondAnswer == pidNameInUse ? QByteArray() : QByteArray("RoomB"));
    QCOMPARE(two.LetIn(), secondAnswer == pidAccepted);
  }

  // The name check counts the asking connection itself, so registering again under the same name
  // is a clash. The test then follows what that costs the peer and how it gets back in.
  void secondRegistrationUnderOwnNameIsRefused() {
    QByteArrayList registered;
    QList<qint32> unknown;
    TSimpleTCPServerm server;
    server.OnServerGetUserName = [&](TSimpleTCPServerClient&, bool&, const QByteArray&, const QByteArray& userName) {
      registered << userName;
    };
    server.OnUnknownPacketID = [&](TSimpleTCPServerClient&, QBuffer&, qint32 id) { unknown << id; };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);

    RawSocket peer = RegisteredPeer(port, "User1");
    QVERIFY(peer.IsOpen());
    QCOMPARE(Register(peer, "User1", "Room1"), Frame(pidNameInUse));
    // The clash takes back the admission but not the stored name, so the connection goes on
    // occupying User1 until it registers under another one.
    QVERIFY(!server.Clients(0).LetIn());
    QCOMPARE(server.Clients(0).UserName(), QByteArray("User1"));

    // No longer let in: its packets are dropped until it registers anew.
    peer.Write(Frame(pidResumeRequest, "dropped"));
    QCOMPARE(Register(peer, "User2", "Room2"), Frame(pidAccepted));
    peer.Write(Frame(pidResumeStart, "served"));
    QVERIFY(WaitFor([&] { return !unknown.isEmpty(); }));
    // Both packets were sent, and the one from before the new registration is missing. As they are
    // handled in order, it was dropped and is not merely late.
    QCOMPARE(unknown, QList<qint32>{pidResumeStart});
    QCOMPARE(registered, QByteArrayList({"User1", "User2"}));
    QCOMPARE(server.Clients(0).UserName(), QByteArray("User2"));
    QCOMPARE(server.Clients(0).Room(), QByteArray("Room2"));
  }

  void malformedRegistrationIsReportedAndUnanswered_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("error");
    // A string travels as a tag byte 06, a length byte and its text, so 06 05 User1 takes 7 bytes.
    // Here the tag is 07. The rows below break off inside the text, after the first string, and
    // before anything at all.
    QTest::newRow("unknown tag") << QByteArray("\x07\x05User1\x06\x05Room1", 14)
                                 << QStringLiteral("Invalid property value");
    QTest::newRow("name cut short") << QByteArray("\x06\x05Us", 4) << QStringLiteral("Stream read error");
    QTest::newRow("room missing") << QByteArray("\x06\x05User1", 7) << QStringLiteral("Stream read error");
    QTest::newRow("empty payload") << QByteArray() << QStringLiteral("Stream read error");
  }

  // A payload that cannot be read must cost the peer one report and nothing else: no answer, no
  // call of the handler, and no loss of the connection.
  void malformedRegistrationIsReportedAndUnanswered() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);

    QStringList reports;
    QByteArrayList registered;
    TSimpleTCPServerm server;
    server.SetErrorReport([&](TCustomSimpleSocketm&, const QString& message) { reports << message; });
    server.OnServerGetUserName = [&](TSimpleTCPServerClient&, bool&, const QByteArray&, const QByteArray& userName) {
      registered << userName;
    };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);

    RawSocket peer = ConnectPeer(port);
    QVERIFY(peer.IsOpen());
    peer.Write(Frame(pidUserName, payload));
    // The next answer belongs to the valid registration: the bad one got none.
    QCOMPARE(Register(peer, "User1", "Room1"), Frame(pidAccepted));
    // One entry exactly, so the valid registration that followed was not reported.
    QCOMPARE(reports, QStringList{error});
    QCOMPARE(registered, QByteArrayList{"User1"});
    QCOMPARE(server.ClientCount(), 1);
    QVERIFY(server.Listen());
  }

  // --- Admission -------------------------------------------------------------------

  void packetsBeforeLetInHaveNoEffect_data() {
    QTest::addColumn<qint32>("id");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("refusedFirst");

    // Each packet is tried from two kinds of peer, one that has not registered and one that was
    // refused, so five entries make ten rows.
    const struct {
      const char* name;
      qint32 id;
      QByteArray payload;
    } packets[] = {
        {"message", pidMessage, "hello"},
        {"offer", pidNewStream, EncodeNewStream(1000, "file.bin")},
        {"application packet", pidResumeRequest, "partial"},
        {"data packet", pidStreamData, "bytes"},
        {"lagged out", pidLaggedOut, {}},
    };
    for (const auto& packet : packets) {
      QTest::addRow("%s from an unregistered peer", packet.name) << packet.id << packet.payload << false;
      QTest::addRow("%s from a refused peer", packet.name) << packet.id << packet.payload << true;
    }
  }

  // Handlers are set for the effects a packet could have, so a packet that slipped through would
  // leave a word in events. The same connection is then let in and sends the packet again.
  void packetsBeforeLetInHaveNoEffect() {
    QFETCH(qint32, id);
    QFETCH(QByteArray, payload);
    QFETCH(bool, refusedFirst);

    QStringList events;
    TSimpleTCPServerm server;
    server.OnServerGetUserName = [&](TSimpleTCPServerClient&, bool& dontLetIn, const QByteArray&,
                                     const QByteArray& userName) { dontLetIn = userName == "Refused"; };
    server.OnClientMessageCome = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&, const QByteArray&) {
      events << "message";
    };
    server.OnNewStreamComing = [&](TSimpleTCPServerClient&, qint32, const QByteArray&, bool&, qint32&) {
      events << "offer";
    };
    server.OnUnknownPacketID = [&](TSimpleTCPServerClient&, QBuffer&, qint32) { events << "unknown"; };
    server.OnClientPacketCome = [&](TSimpleTCPServerClient&, QBuffer&, qint32) { events << "data"; };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);

    RawSocket peer = ConnectPeer(port);
    QVERIFY(peer.IsOpen());
    // The refused peer stays connected, and it can register again further down under a name the
    // handler accepts.
    if (refusedFirst) QCOMPARE(Register(peer, "Refused", "Room1"), Frame(pidNotLetIn));
    peer.Write(Frame(id, payload));
    // Handled in order: the answer to this registration is the next frame,
    // so the packet before it was answered with nothing.
    QCOMPARE(Register(peer, "Welcome", "Room1"), Frame(pidAccepted));
    QCOMPARE(events, QStringList());
    // Stream bytes sent too early must not be counted towards a transfer either.
    QCOMPARE(server.Clients(0).BytesReceived(), 0);

    // The same packet once the peer is let in does have its effect.
    peer.Write(Frame(id, payload));
    // Without this step the empty list above would prove little, since a packet that does nothing
    // in any state would pass as well.
    QVERIFY(WaitFor([&] { return !events.isEmpty(); }));
  }

  // --- Packets the server leaves to the application -----------------------------------

  void unknownPacketIds_data() {
    // Most of these ids mean something when the server sends them. Coming from a peer they have no
    // meaning to the server itself, so they go to the application like any foreign id, negative
    // ones included.
    QTest::addColumn<qint32>("id");
    QTest::addColumn<QByteArray>("payload");
    // The length is given by hand because the payload holds zero bytes, at which a plain literal
    // would end.
    QTest::newRow("resume request 1001") << qint32(pidResumeRequest) << QByteArray("\x10\x00\x00\x00name", 8);
    QTest::newRow("resume start 1005") << qint32(pidResumeStart) << QByteArray();
    QTest::newRow("name in use 6") << qint32(pidNameInUse) << QByteArray("six");
    QTest::newRow("accepted 7") << qint32(pidAccepted) << QByteArray();
    QTest::newRow("lagged out 15") << qint32(pidLaggedOut) << QByteArray("fifteen");
    QTest::newRow("disconnect all 0") << qint32(pidDisconnectAll) << QByteArray();
    QTest::newRow("disconnect you 1") << qint32(pidDisconnectYou) << QByteArray("1");
    QTest::newRow("kick you out 2") << qint32(pidKickYouOut) << QByteArray();
    QTest::newRow("not let in 3") << qint32(pidNotLetIn) << QByteArray();
    QTest::newRow("request user name 4") << qint32(pidRequestUserName) << QByteArray("\0\0", 2);
    QTest::newRow("first id above the catalogue 18") << qint32(18) << QByteArray("x");
    QTest::newRow("negative id") << qint32(-7) << QByteArray("neg");
  }

  void unknownPacketIds() {
    QFETCH(qint32, id);
    QFETCH(QByteArray, payload);

    struct Seen {
      const TSimpleTCPServerClient* client;
      qint32 id;
      qint64 position;
      QByteArray read;
    };
    QList<Seen> seen;
    TSimpleTCPServerm server;
    server.OnUnknownPacketID = [&](TSimpleTCPServerClient& client, QBuffer& data, qint32 packetId) {
      // Taken before readAll(), which moves the position to the end.
      const qint64 position = data.pos();
      seen << Seen{&client, packetId, position, data.readAll()};
    };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    RawSocket peer = RegisteredPeer(port, "User1");
    QVERIFY(peer.IsOpen());

    peer.Write(Frame(id, payload));
    QVERIFY(WaitFor([&] { return !seen.isEmpty(); }));
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].client, &server.Clients(0));
    QCOMPARE(seen[0].id, id);
    // The handler gets the payload without the frame's header and with the reading position at its
    // start, so it can read at once.
    QCOMPARE(seen[0].position, 0);
    QCOMPARE(seen[0].read, payload);
    QVERIFY(server.Clients(0).IsConnected());
  }

  // An exception out of OnClientMessageCome is neither reported nor held against the peer. One out
  // of OnUnknownPacketID is treated differently: there it counts as a breach, as a later test
  // shows.
  void exceptionInMessageHandlerIsSwallowed() {
    QStringList reports;
    QByteArrayList messages;
    QList<qint32> unknown;
    TSimpleTCPServerm server;
    server.SetErrorReport([&](TCustomSimpleSocketm&, const QString& message) { reports << message; });
    server.OnClientMessageCome = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&, const QByteArray& text) {
      messages << text;
      throw ComponentError("message handler failed");
    };
    server.OnUnknownPacketID = [&](TSimpleTCPServerClient&, QBuffer&, qint32 id) { unknown << id; };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    RawSocket peer = RegisteredPeer(port, "User1");
    QVERIFY(peer.IsOpen());

    peer.Write(Frame(pidMessage, "hello"));
    // A marker: when this packet reaches its handler, the message before it has been dealt with,
    // exception and all.
    peer.Write(Frame(pidResumeRequest));
    QVERIFY(WaitFor([&] { return !unknown.isEmpty(); }));
    QCOMPARE(messages, QByteArrayList{"hello"});
    QCOMPARE(reports, QStringList());
    QCOMPARE(server.ClientCount(), 1);
  }

  // --- Connections that go ------------------------------------------------------------

  void peerCloseRaisesDisconnectedOnce() {
    // OnError is logged along with OnClientDisconnected, so a plain close that was taken for an
    // error would show up as an extra entry.
    QStringList log;
    const TSimpleTCPServerClient* firstListed = nullptr;
    TSimpleTCPServerm server;
    server.OnError = [&](TCustomSimpleSocketm&, int, int code, const QString& message) {
      log << QStringLiteral("error %1 %2").arg(code).arg(message);
    };
    server.OnClientDisconnected = [&](TSimpleTCPServerm& sender, TSimpleTCPServerClient& client) {
      log << QStringLiteral("disconnected %1 %2 listed=%3 first=%4")
                 .arg(QString::fromLatin1(client.UserName()), QString::fromLatin1(client.Room()))
                 .arg(sender.ClientCount())
                 .arg(&client == firstListed);
    };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);

    RawSocket first = RegisteredPeer(port, "User1", "Room1");
    QVERIFY(first.IsOpen());
    firstListed = &server.Clients(0);
    first.Close();
    QVERIFY(WaitFor([&] { return !log.isEmpty(); }));
    QCOMPARE(server.ClientCount(), 0);
    // The first connection is gone, and a later one may be given the same address in memory;
    // without this it could be logged as the first.
    firstListed = nullptr;

    // A later connection's close comes next: nothing more for the first.
    RawSocket second = RegisteredPeer(port, "User2", "Room2");
    QVERIFY(second.IsOpen());
    second.Close();
    QVERIFY(WaitFor([&] { return log.size() >= 2; }));
    // The connection was already off the list when its event came, yet its name and room could
    // still be read.
    QCOMPARE(log,
             QStringList({"disconnected User1 Room1 listed=0 first=1", "disconnected User2 Room2 listed=0 first=0"}));
    QCOMPARE(server.ClientCount(), 0);
    QVERIFY(server.Listen());
  }

  void resetDropsOnlyThatConnection_data() {
    QTest::addColumn<bool>("withOnError");
    QTest::newRow("reported through OnError") << true;
    QTest::newRow("reported as an exception") << false;
  }

  // Resets one of two connections and checks that the damage ends there: the other is served, the
  // server listens and a newcomer gets in. The two rows cover both ways an error leaves the
  // server, through OnError or as an exception that ends in the error report.
  void resetDropsOnlyThatConnection() {
    QFETCH(bool, withOnError);

    QStringList log;
    // Not -1, which stands for no socket, so an error reported without a socket cannot pass for
    // the right one.
    int resetSocket = -2;
    TSimpleTCPServerm server;
    if (withOnError) {
      server.OnError = [&](TCustomSimpleSocketm& sender, int socket, int code, const QString& message) {
        log << QStringLiteral("error same=%1 socket=%2 %3 %4")
                   .arg(&sender == &server)
                   .arg(socket == resetSocket)
                   .arg(code)
                   .arg(message);
      };
    }
    // Set in both rows, so an error that was both handled and raised would appear twice in the
    // log.
    server.SetErrorReport([&](TCustomSimpleSocketm&, const QString& message) { log << "report " + message; });
    server.OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient& client) {
      log << "disconnected " + QString::fromLatin1(client.UserName());
    };
    server.OnUnknownPacketID = [&](TSimpleTCPServerClient& client, QBuffer& data, qint32) {
      server.SendDataToClient(client, pidResumeAccepted, qint32(data.size()), &data);
    };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);

    RawSocket broken = RegisteredPeer(port, "A");
    QVERIFY(broken.IsOpen());
    RawSocket survivor = RegisteredPeer(port, "B");
    QVERIFY(survivor.IsOpen());
    // Noted before the reset, because the connection is off the list by the time the error can be
    // looked at.
    resetSocket = server.Clients(0).Socket();

    broken.Reset();
    QVERIFY(WaitFor([&] { return log.contains("disconnected A"); }));

    // The other connection is still served, and the server still accepts.
    survivor.Write(Frame(pidResumeRequest, "ping"));
    QCOMPARE(survivor.ReadFrame(), Frame(pidResumeAccepted, "ping"));
    QVERIFY(server.Listen());
    QCOMPARE(server.ClientCount(), 1);
    // The list closes up when a connection goes, so the survivor has moved from index 1 to 0. Do
    // not keep an index across events.
    QCOMPARE(server.Clients(0).UserName(), QByteArray("B"));
    RawSocket newcomer = ConnectPeer(port);
    QVERIFY(newcomer.IsOpen());
    QCOMPARE(server.ClientCount(), 2);

    // Dropped first, then reported (unless the reset looked like a plain close).
    const QString reported = withOnError ? QStringLiteral("error same=1 socket=1 10054 Connection reset by peer")
                                         : QStringLiteral("report Connection reset by peer");
    const QStringList dropped{"disconnected A"};
    if (log != dropped) QCOMPARE(log, QStringList({"disconnected A", reported}));
  }

  // A handler holds a reference to its connection while a nested loop handles that connection's
  // close. The object has to last until the handler returns, although it has left the list and its
  // event has been raised.
  void connectionOutlivesItsCloseDuringAHandler() {
    int disconnected = 0;
    bool closeSeenInside = false;
    QByteArray nameAfterClose;
    QStringList reports;
    RawSocket peer;
    TSimpleTCPServerm server;
    server.SetErrorReport([&](TCustomSimpleSocketm&, const QString& message) { reports << message; });
    server.OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&) { ++disconnected; };
    server.OnUnknownPacketID = [&](TSimpleTCPServerClient& client, QBuffer&, qint32) {
      // A modal loop inside the handler lets the close notice be handled.
      peer.Close();
      closeSeenInside = WaitFor([&] { return disconnected > 0; });
      nameAfterClose = client.UserName();
      // Sending to a connection that is already gone must pass quietly; an error here would land
      // in reports.
      server.SendDataToClient(client, pidResumeRefused, 0, nullptr);
    };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    peer = RegisteredPeer(port, "User1");
    QVERIFY(peer.IsOpen());

    peer.Write(Frame(pidResumeRequest));
    // Waits for the name and not for the event, because the event comes while the handler is still
    // in its inner loop.
    QVERIFY(WaitFor([&] { return !nameAfterClose.isEmpty(); }));
    QVERIFY(closeSeenInside);
    QCOMPARE(nameAfterClose, QByteArray("User1"));
    QCOMPARE(disconnected, 1);
    QCOMPARE(server.ClientCount(), 0);
    QCOMPARE(reports, QStringList());
  }

  // OnClientDisconnected comes while the connection still holds its socket
  // and its transfer; the connection is closed after it.
  void disconnectedConnectionStillHoldsItsSocketAndTransfer_data() {
    QTest::addColumn<bool>("reset");
    QTest::newRow("peer closes") << false;
    QTest::newRow("peer resets") << true;
  }
  void disconnectedConnectionStillHoldsItsSocketAndTransfer() {
    QFETCH(bool, reset);
    TSimpleTCPServerm server;
    // Takes the error a reset may cause, which would otherwise be raised as an exception.
    server.OnError = [](TCustomSimpleSocketm&, int, int, const QString&) {};
    server.OnNewStreamComing = [](TSimpleTCPServerClient&, qint32, const QByteArray&, bool& accept, qint32& size) {
      accept = true;
      // The size of the packets the server asks for, not of the stream: the peer offers 100 bytes
      // and is told to send them 50 at a time.
      size = 50;
    };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    RawSocket peer = RegisteredPeer(port, "User1");
    QVERIFY(peer.IsOpen());
    // Kept as a plain number, since it is compared during the event and looked up again after the
    // connection is gone.
    const int socket = server.Clients(0).Socket();
    // Part of a stream from the peer has come in.
    peer.Write(Frame(pidNewStream, EncodeNewStream(100, "in.bin")));
    QCOMPARE(peer.ReadFrame(), Frame(pidAcceptStream, EncodeAcceptStream(50)));
    peer.Write(Frame(pidStreamData, QByteArray(30, 'x')));
    // The request for the next packet shows that the 30 bytes were taken in, so the transfer is
    // under way before the peer leaves.
    QCOMPARE(peer.ReadFrame(), Frame(pidNextPacket));

    QString seen;
    server.OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient& client) {
      seen = QStringLiteral("socket held %1, state %2, %3 of %4 bytes of %5")
                 .arg(client.Socket() == socket)
                 .arg(client.TransferState())
                 .arg(client.BytesReceived())
                 .arg(client.StreamSize())
                 .arg(QString::fromLatin1(client.DataInfo()));
    };
    reset ? peer.Reset() : peer.Close();
    QVERIFY(WaitFor([&] { return !seen.isEmpty(); }));
    // All 30 bytes taken in are still counted against the 100 offered, so a handler can tell how
    // far the transfer had come.
    QCOMPARE(seen, QStringLiteral("socket held 1, state 2, 30 of 100 bytes of in.bin"));
    QCOMPARE(server.ClientCount(), 0);
    // F_GETFD fails with -1 on a number that is not open. Together with the check inside the event
    // this pins down the order: event first, then close.
    QCOMPARE(::fcntl(socket, F_GETFD), -1);  // closed once the event was over
  }

  // A connection whose peer goes while OnAccept still runs (its handler runs
  // a modal loop) was never announced, and goes without a word.
  void peerGoneDuringOnAcceptIsNeverAnnounced_data() {
    QTest::addColumn<bool>("reset");
    QTest::newRow("peer closes") << false;
    QTest::newRow("peer resets") << true;
  }
  // OnAccept keeps running until the peer is gone, so the server finds a dead connection when the
  // handler returns. It must drop it without listing or announcing it and without reporting an
  // error.
  void peerGoneDuringOnAcceptIsNeverAnnounced() {
    QFETCH(bool, reset);
    QStringList log;
    TSimpleTCPServerm server;
    server.OnError = [&](TCustomSimpleSocketm&, int, int, const QString& message) { log << "error " + message; };
    server.SetErrorReport([&](TCustomSimpleSocketm&, const QString& message) { log << "report " + message; });
    server.OnClientConnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&) { log << "connected"; };
    server.OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&) { log << "disconnected"; };
    RawSocket leaving;
    bool goneInHandler = false;
    server.OnAccept = [&](TSimpleTCPServerm&, TSimpleTCPServerClient& client, bool&) {
      // Lets the second connection through: leaving was closed during the first call, so the
      // handler has nothing left to do.
      if (!leaving.IsOpen()) return;
      reset ? leaving.Reset() : leaving.Close();
      // The wait handles events while OnAccept is still on the stack, which gives the server the
      // chance to meet the close too early.
      goneInHandler = WaitFor([&] { return PeerHasGone(client.Socket()); });
    };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);

    leaving = RawSocket::ConnectTo(port);
    QVERIFY(WaitFor([&] { return goneInHandler; }));
    RawSocket staying = ConnectPeer(port);
    QVERIFY(staying.IsOpen());
    QCOMPARE(log, QStringList{"connected"});  // the one that stayed
    QCOMPARE(server.ClientCount(), 1);
    QVERIFY(server.Listen());
  }

  // --- Limits on peers -----------------------------------------------------------------

  // A connection not let in within the time is closed, whatever it sent;
  // connections that were let in stay, though they came first.
  void connectionNotLetInInTimeIsClosed_data() {
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("says nothing") << QByteArray();
    // The first 10 bytes are the 8 of the header and 2 of the payload, so the frame stays
    // incomplete.
    QTest::newRow("half a registration") << Frame(pidUserName, EncodeUserName("late", "room")).left(10);
    // This name belongs to the peer already let in, so the registration is answered with a clash.
    // A refusal does not stop the clock.
    QTest::newRow("refused, stays connected") << Frame(pidUserName, EncodeUserName("kept", "room"));
  }
  void connectionNotLetInInTimeIsClosed() {
    QFETCH(QByteArray, sent);
    TSimpleTCPServerm server;
    server.SetRegistrationTimeout(std::chrono::milliseconds(300));
    int disconnected = 0;
    server.OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&) { ++disconnected; };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    // Let in before the late peer connects, so more than the allowed time has passed for it as
    // well by the end. That it is still served shows that the time ends with the admission.
    RawSocket kept = RegisteredPeer(port, "kept");
    QVERIFY(kept.IsOpen());

    RawSocket late = ConnectPeer(port);
    QVERIFY(late.IsOpen());
    late.Write(sent);
    QVERIFY(late.WaitForClose());
    // A connection closed for being late was listed, so it gets its OnClientDisconnected like one
    // whose peer left.
    QVERIFY(WaitFor([&] { return disconnected == 1; }));
    QCOMPARE(server.ClientCount(), 1);
    QCOMPARE(ServedNext(server, kept), QByteArray("kept"));
  }

  // When nothing can give way (every connection runs a transfer), a
  // connection beyond the limit is closed as soon as it is accepted, before
  // it is asked anything; the limit is reported once for a burst.
  void connectionsBeyondTheLimitAreClosedAtOnce() {
    TSimpleTCPServerm server;
    server.SetMaxConnections(2);
    QStringList errors;
    server.OnError = [&](TCustomSimpleSocketm&, int, int code, const QString& message) {
      errors << QStringLiteral("%1 %2").arg(code).arg(message);
    };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    RawSocket first = RegisteredPeer(port, "User1");
    RawSocket second = RegisteredPeer(port, "User2");
    QVERIFY(first.IsOpen() && second.IsOpen());
    // The peers do not read or confirm these streams, so both transfers stay running and neither
    // connection can be closed to make room.
    const std::unique_ptr<QBuffer> streams[] = {OpenBuffer(QByteArray(100000, 'a')), OpenBuffer(QByteArray(100000, 'b'))};
    for (int i = 0; i < 2; ++i) server.SendStream(server.Clients(i), streams[i].get(), 100000);

    // Both connect before either is waited for, which makes them one burst; that is why two closed
    // newcomers leave a single report.
    RawSocket third = RawSocket::ConnectTo(port);
    RawSocket fourth = RawSocket::ConnectTo(port);
    QVERIFY(third.WaitForClose());
    QVERIFY(fourth.WaitForClose());
    QVERIFY(third.ReadAvailable().isEmpty());
    QVERIFY(fourth.ReadAvailable().isEmpty());
    QCOMPARE(errors, QStringList{"10068 Too many users"});
    QCOMPARE(server.ClientCount(), 2);

    // Once one goes, the next is let in.
    second.Close();
    QVERIFY(WaitFor([&] { return server.ClientCount() == 1; }));
    RawSocket next = ConnectPeer(port);
    QVERIFY(next.IsOpen());
    QCOMPARE(server.ClientCount(), 2);
    QVERIFY(server.Listen());
  }

  // At a limit a newcomer is let in by closing the connection that can best
  // give way: one not let in first, then the one let in that has gone
  // longest without a transfer; when the limit of one address is reached,
  // only one from that address. A running transfer never gives way.
  void newcomerAtALimitClosesTheConnectionIdleLongest_data() {
    // A peer's state tells what it does after all have arrived. Idle does nothing more, sending
    // keeps a transfer running, moved finishes one, chatty sends packets that belong to no
    // transfer, and unregistered is never let in.
    QTest::addColumn<int>("maxConnections");
    QTest::addColumn<int>("maxPerAddress");
    QTest::addColumn<QStringList>("peers");  // "address state", in order of arrival
    QTest::addColumn<QByteArray>("newcomer");
    QTest::addColumn<int>("givesWay");  // the peer closed; kNewcomerClosed or kNobody
    // Peer 0 came first, but it finishes a transfer after the others have arrived, so peer 1 has
    // then been idle longest.
    QTest::newRow("the one idle longest") << 3 << 8 << QStringList{"127.0.0.1 moved", "127.0.0.2 idle", "127.0.0.3 idle"}
                                          << QByteArray("127.0.0.4") << 1;
    // Peer 0 has been there longer, yet peer 1 goes, because it was not let in.
    QTest::newRow("one not let in before one let in")
        << 3 << 8 << QStringList{"127.0.0.1 idle", "127.0.0.2 unregistered", "127.0.0.3 idle"} << QByteArray("127.0.0.4")
        << 1;
    // Peer 0 has sent packets most recently and still gives way, so a peer cannot hold its place
    // by mere chatter.
    QTest::newRow("packets that move no transfer count for nothing")
        << 3 << 8 << QStringList{"127.0.0.1 chatty", "127.0.0.2 idle", "127.0.0.3 idle"} << QByteArray("127.0.0.4") << 0;
    QTest::newRow("a running transfer never")
        << 3 << 8 << QStringList{"127.0.0.1 sending", "127.0.0.2 sending", "127.0.0.3 sending"}
        << QByteArray("127.0.0.4") << kNewcomerClosed;
    QTest::newRow("only from the crowded address")
        << 4 << 2 << QStringList{"127.0.0.2 idle", "127.0.0.1 idle", "127.0.0.1 idle"} << QByteArray("127.0.0.1") << 1;
    QTest::newRow("crowded address, every transfer running")
        << 4 << 2 << QStringList{"127.0.0.1 sending", "127.0.0.1 sending"} << QByteArray("127.0.0.1") << kNewcomerClosed;
    QTest::newRow("another address has room") << 4 << 2 << QStringList{"127.0.0.1 sending", "127.0.0.1 sending"}
                                              << QByteArray("127.0.0.2") << kNobody;
  }
  void newcomerAtALimitClosesTheConnectionIdleLongest() {
    QFETCH(int, maxConnections);
    QFETCH(int, maxPerAddress);
    QFETCH(QStringList, peers);
    QFETCH(QByteArray, newcomer);
    QFETCH(int, givesWay);
    TSimpleTCPServerm server;
    server.SetMaxConnections(maxConnections);
    server.SetMaxConnectionsPerAddress(maxPerAddress);
    QList<int> codes;
    server.OnError = [&](TCustomSimpleSocketm&, int, int code, const QString&) { codes << code; };
    QByteArrayList gone;
    server.OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient& client) { gone << client.UserName(); };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);

    // An unregistered peer has an empty name, and that is also what OnClientDisconnected shows for
    // it, so the same function serves to register the peers and to check who went.
    const auto nameOf = [&](qsizetype index) {
      return peers[index].endsWith(QLatin1String("unregistered")) ? QByteArray() : "peer" + QByteArray::number(index);
    };
    std::vector<RawSocket> sockets;
    for (qsizetype i = 0; i < peers.size(); ++i) {
      RawSocket peer = RawSocket::ConnectFrom(peers[i].section(' ', 0, 0).toLatin1(), port);
      QCOMPARE(peer.ReadFrame(), Frame(pidRequestUserName));
      if (!nameOf(i).isEmpty()) QCOMPARE(Register(peer, nameOf(i), "Room1"), Frame(pidAccepted));
      // Filled in order of arrival, so index i means the same peer here, in peers and in
      // server.Clients().
      sockets.push_back(std::move(peer));
    }
    // What each does once all have come.
    std::vector<std::unique_ptr<QBuffer>> streams;
    for (qsizetype i = 0; i < peers.size(); ++i) {
      const QString state = peers[i].section(' ', 1);
      TSimpleTCPServerClient& client = server.Clients(int(i));
      if (state == QLatin1String("sending") || state == QLatin1String("moved")) {
        streams.push_back(OpenBuffer(QByteArray(10000, 's')));
        server.SendStream(client, streams.back().get(), 10000);
        // The frame's id stands after its 4 bytes of size. Once the data has arrived the transfer
        // is surely running.
        QCOMPARE(ReadInt32LE(sockets[i].ReadFrame().constData() + 4), qint32(pidStreamData));
      }
      if (state == QLatin1String("moved")) {
        sockets[i].Write(Frame(pidStreamReceived));
        // The peer's confirmation ends the transfer, and state 0 means that none is running.
        // Waiting for it here puts the end of the transfer after the arrival of the other peers.
        QVERIFY(WaitFor([&] { return client.TransferState() == 0; }));
      }
      if (state == QLatin1String("chatty")) {
        // A message, a foreign packet, and two answers to transfers that do not exist.
        sockets[i].Write(Frame(pidMessage, "hei") + Frame(1001) + Frame(pidNextPacket) + Frame(pidDenyStream));
        // Nothing answers these packets, so there is no frame to wait for; they have to be handled
        // before the newcomer arrives.
        QVERIFY(HandleEventsUntilIdle());
      }
    }

    RawSocket arriving = RawSocket::ConnectFrom(newcomer, port);
    if (givesWay == kNewcomerClosed) {
      QVERIFY(arriving.WaitForClose());
      QVERIFY(arriving.ReadAvailable().isEmpty());
      QCOMPARE(codes, QList<int>{wsa::TooManyUsers});
      QCOMPARE(gone, QByteArrayList());
    } else {
      QCOMPARE(arriving.ReadFrame(), Frame(pidRequestUserName));
    }
    if (givesWay >= 0) {
      QVERIFY(sockets[size_t(givesWay)].WaitForClose());
      QCOMPARE(gone, QByteArrayList{nameOf(givesWay)});
      // The limit is reported also when the newcomer gets in at the cost of another, not just when
      // it is turned away.
      QCOMPARE(codes, QList<int>{wsa::TooManyUsers});
    }
    for (qsizetype i = 0; i < peers.size(); ++i) {
      // The two negative values of givesWay match no index, so in those rows each peer must still
      // be connected.
      if (i != givesWay) QVERIFY2(!PeerHasGone(sockets[size_t(i)].Handle()), qPrintable(peers[i]));
    }
    // Where one gives way the newcomer takes its place, and where the newcomer is closed nothing
    // changes, so the count stays at that of the peers. When there is room it grows by one.
    QCOMPARE(server.ClientCount(), int(peers.size()) + (givesWay == kNobody ? 1 : 0));
  }

  // A peer that keeps breaking the protocol is disconnected, and however
  // many breaches it sends, the reports about it are few: the first, and
  // the one that says it was disconnected.
  void peerThatKeepsBreakingTheProtocolIsDisconnected_data() {
    QTest::addColumn<bool>("letIn");
    QTest::addColumn<QByteArray>("breach");
    QTest::newRow("malformed registration") << false << Frame(pidUserName, "\x06\x05Us");
    QTest::newRow("malformed acceptance") << true << Frame(pidAcceptStream, "ab");
    // The packet itself is well formed. It is the exception thrown by the handler that makes it a
    // breach.
    QTest::newRow("a packet its handler refuses") << true << Frame(1001, "refused");
  }
  void peerThatKeepsBreakingTheProtocolIsDisconnected() {
    QFETCH(bool, letIn);
    QFETCH(QByteArray, breach);
    TSimpleTCPServerm server;
    QStringList reports;
    // Reports and OnError go into the same list, so the limit of two covers both routes together.
    server.SetErrorReport([&](TCustomSimpleSocketm&, const QString& message) { reports << message; });
    server.OnError = [&](TCustomSimpleSocketm&, int, int, const QString& message) { reports << message; };
    server.OnUnknownPacketID = [](TSimpleTCPServerClient&, QBuffer&, qint32) { throw ComponentError("refused"); };
    QByteArrayList gone;
    server.OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient& client) { gone << client.UserName(); };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    RawSocket kept = RegisteredPeer(port, "kept");
    RawSocket breaker = letIn ? RegisteredPeer(port, "breaker") : ConnectPeer(port);
    QVERIFY(kept.IsOpen() && breaker.IsOpen());

    // Twenty times what is tolerated, in one write. Much of it is still unhandled when the limit
    // is reached, and that rest must not bring further reports.
    breaker.Write(breach.repeated(TSimpleTCPServerm::kMaxPeerFaults * 20));
    QVERIFY(breaker.WaitForClose());
    // A breaker that never registered has no name, so an empty one is expected in its place.
    QCOMPARE(gone, QByteArrayList{letIn ? "breaker" : ""});
    QCOMPARE(reports.size(), 2);
    QVERIFY2(reports.last().contains(QStringLiteral("broke the protocol %1 times").arg(TSimpleTCPServerm::kMaxPeerFaults)),
             qPrintable(reports.join('\n')));
    // ServedNext puts its own handler in place of the one that throws; otherwise this packet would
    // count as a breach by the peer that stays.
    QCOMPARE(ServedNext(server, kept), QByteArray("kept"));
    // Its address is kept out for a while; its connection that stays, and
    // other addresses, are not.
    RawSocket again = RawSocket::ConnectTo(port);
    QVERIFY(again.WaitForClose());
    QVERIFY(again.ReadAvailable().isEmpty());
    QCOMPARE(ServedNext(server, kept), QByteArray("kept"));
    QVERIFY(RawSocket::ConnectFrom("127.0.0.2", port).ReadFrame() == Frame(pidRequestUserName));
    // Turning the returning peer away was not reported, so coming back again and again does not
    // fill the log either.
    QCOMPARE(reports.size(), 2);
  }

  // Reports about one peer, here over many connections, are collapsed: the
  // first passes, then a count per interval; another peer's pass apart.
  void reportsAboutOnePeerAreCollapsed() {
    constexpr int kConnections = 30;
    TSimpleTCPServerm server;
    server.SetReportInterval(std::chrono::milliseconds(1000));  // longer than the connections take
    server.SetKeepOutTime(std::chrono::milliseconds(0));  // the offender comes back at once
    QStringList reports;
    server.OnError = [&](TCustomSimpleSocketm&, int, int, const QString& message) { reports << message; };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    const QByteArray invalid = FrameWithSize(3, pidUserName);  // a frame size below the header's
    for (int i = 0; i < kConnections; ++i) {
      RawSocket peer = RawSocket::ConnectFrom("127.0.0.7", port);
      QCOMPARE(peer.ReadFrame(), Frame(pidRequestUserName));
      peer.Write(invalid);
      // Waiting for the close keeps the connections one after another, so each has had its breach
      // handled before the next begins.
      QVERIFY(peer.WaitForClose());
    }
    RawSocket other = RawSocket::ConnectFrom("127.0.0.8", port);
    QCOMPARE(other.ReadFrame(), Frame(pidRequestUserName));
    other.Write(invalid);
    QVERIFY(other.WaitForClose());
    QCOMPARE(reports.size(), 2);
    QVERIFY(WaitFor([&] { return reports.size() == 3; }));
    // The third entry repeats the first report's text and adds the count, here 29 more in 1 s. The
    // other address had a single report, so nothing was held back for it.
    QVERIFY2(reports[2].startsWith(reports[0]) &&
                 reports[2].endsWith(QStringLiteral("(%1 more like this about 127.0.0.7 in 1 s)").arg(kConnections - 1)),
             qPrintable(reports.join('\n')));
  }

  // A peer that keeps asking and does not read what it gets is not read
  // from until that has left: what waits for it stays small, however much
  // it asks, and it gets every answer once it reads.
  void peerNotReadingItsAnswersIsNotReadFurther() {
    constexpr int kRequests = 200;
    const QByteArray answer = QByteArray(16 * 1024, 'a');
    TSimpleTCPServerm server;
    QStringList errors;
    server.OnError = [&](TCustomSimpleSocketm&, int, int, const QString& message) { errors << message; };
    int requests = 0;
    // Each request of 8 bytes draws an answer of 16 KiB and a header, so the 200 requests together
    // call for over 3 MB.
    server.OnUnknownPacketID = [&](TSimpleTCPServerClient& client, QBuffer&, qint32) {
      ++requests;
      server.SendDataToClient(client, 1002, qint32(answer.size()), OpenBuffer(answer));
    };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    RawSocket peer;
    // The qualified name picks the helper from TestSupport.h, which also takes a size for the
    // receive buffer, and not this file's own Register.
    QVERIFY(vilkkula::test::Register(peer, port, "asker", kSmallSocketBuffer));
    // With both socket buffers small, the answers pile up in the server. Larger ones could swallow
    // them, and the server would see no peer that is behind.
    ShrinkSendBuffer(server.Clients(0).Socket());

    QByteArray asks;
    for (int i = 0; i < kRequests; ++i) asks += Frame(1001);
    peer.Write(asks);
    QVERIFY(HandleEventsUntilIdle());
    // Some requests are still waiting although the loop is idle, so the server has stopped reading
    // and is not just slow.
    QVERIFY2(requests < kRequests, qPrintable(QString::number(requests)));
    // Reading stops once the limit is passed, and the answer that passes it is still queued. The
    // bound is therefore the limit plus one answer with its 8 bytes of header.
    QVERIFY2(server.UnsentBytes() <= TSimpleTCPServerm::kMaxUnsentReplies + answer.size() + 8,
             qPrintable(QString::number(server.UnsentBytes())));

    const QByteArray expected = Frame(1002, answer).repeated(kRequests);
    // Reading empties the queue, upon which the server must take up the remaining requests by
    // itself; nothing more is sent to wake it.
    QVERIFY(peer.Read(expected.size()) == expected);
    QCOMPARE(requests, kRequests);
    QCOMPARE(errors, QStringList());
    QCOMPARE(server.ClientCount(), 1);
  }

  // --- Accepting under load ------------------------------------------------------------

  // A burst of connects finds room in the listening queue: none waits for
  // its connect to be sent again.
  void burstOfConnectsIsAccepted() {
    // Both ends of each connection live in this process, so 300 peers need 600 descriptors besides
    // the ones already open.
    RaiseDescriptorLimit();
    constexpr int kPeers = 300;
    TSimpleTCPServerm server;
    server.SetMaxConnectionsPerAddress(kPeers);  // all come from one address
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    std::vector<RawSocket> peers;
    for (int i = 0; i < kPeers; ++i) peers.push_back(RawSocket::ConnectTo(port));  // none taken meanwhile
    QVERIFY(WaitFor([&] { return server.ClientCount() == kPeers; }));
  }

  // Out of descriptors, accepting waits instead of failing: the server keeps
  // listening and every connection, says so once, and takes the connections
  // that waited as descriptors come free.
  void runningOutOfDescriptorsKeepsListening() {
    TSimpleTCPServerm server;
    QStringList errors;
    server.OnError = [&](TCustomSimpleSocketm&, int, int code, const QString& message) {
      errors << QStringLiteral("%1 %2").arg(code).arg(message);
    };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    RawSocket kept = RegisteredPeer(port, "kept");
    QVERIFY(kept.IsOpen());

    // Two connects wait to be accepted while no descriptor is left.
    RawSocket first = RawSocket::ConnectTo(port);
    RawSocket second = RawSocket::ConnectTo(port);
    // Opened before the limit is lowered, so its number lies below the limit. Closing it later
    // frees exactly one usable descriptor.
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
      // Every number below the lowest free one is in use. With the limit set to that number, the
      // next accept finds none, however many were open before.
      const DescriptorLimit limit{rlim_t(LowestFreeDescriptor())};
      QVERIFY(WaitFor([&] { return !errors.isEmpty(); }));
      QCOMPARE(errors, QStringList{"10024 Too many open files"});
      QVERIFY(server.Listen());
      ::close(spare);  // one comes free: the first connect takes it
      QCOMPARE(first.ReadFrame(), Frame(pidRequestUserName));
      // Just one of the two waiting connects got in; the other still waits, which the shortage
      // must not have turned into a refusal.
      QCOMPARE(server.ClientCount(), 2);
    }
    // The old limit is back at the end of the block, and the second connect is taken without the
    // peer doing anything.
    QCOMPARE(second.ReadFrame(), Frame(pidRequestUserName));
    QCOMPARE(server.ClientCount(), 3);
    QCOMPARE(errors, QStringList{"10024 Too many open files"});  // one shortage, one report
    QCOMPARE(ServedNext(server, kept), QByteArray("kept"));
  }

  // --- Listening ---------------------------------------------------------------------

  void listenTwiceMakesOneSocketAndStopClosesEverything() {
    // Starting and stopping are each done twice, as the second call must do nothing. Stopping
    // closes every connection, let in or not, without raising OnClientDisconnected.
    int disconnected = 0;
    QStringList errors;
    TSimpleTCPServerm server;
    server.OnError = [&](TCustomSimpleSocketm&, int, int, const QString& message) { errors << message; };
    server.OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&) { ++disconnected; };

    server.SetListen(false);  // not listening: nothing to stop
    QVERIFY(!server.Listen());
    QCOMPARE(server.Socket(), -1);

    const quint16 port = UnusedPort();
    server.SetPort(port);
    server.SetListen(true);
    QVERIFY(server.Listen());
    const int listening = server.Socket();
    QVERIFY(listening >= 0);
    server.SetListen(true);
    // The same descriptor as before, so the second call did not close the socket and open another.
    QCOMPARE(server.Socket(), listening);
    QCOMPARE(BoundPort(listening), port);

    RawSocket registered = RegisteredPeer(port, "User1");
    QVERIFY(registered.IsOpen());
    RawSocket unregistered = ConnectPeer(port);
    QVERIFY(unregistered.IsOpen());
    QCOMPARE(server.ClientCount(), 2);

    server.SetListen(false);
    QVERIFY(!server.Listen());
    QCOMPARE(server.Socket(), -1);
    QCOMPARE(server.ClientCount(), 0);
    QVERIFY(registered.WaitForClose());
    QVERIFY(unregistered.WaitForClose());
    RawSocket late = RawSocket::ConnectTo(port);
    QVERIFY(late.WaitForClose());  // refused: nothing listens any more

    server.SetListen(false);
    QCOMPARE(disconnected, 0);
    QCOMPARE(errors, QStringList());

    // It starts again on the same port.
    server.SetListen(true);
    // Connections the server has just closed may linger in the system on this port, and listening
    // again must work in spite of them.
    QVERIFY(server.Listen());
    QVERIFY(ConnectPeer(port).IsOpen());
  }

  void listenOnPortInUse_data() {
    QTest::addColumn<bool>("withOnError");
    QTest::newRow("reported through OnError") << true;
    QTest::newRow("raised") << false;
  }

  void listenOnPortInUse() {
    QFETCH(bool, withOnError);

    QStringList errors;
    // Holds the port for the whole test, so the server's attempt to bind it has to fail.
    RawListener occupant;
    TSimpleTCPServerm server;
    if (withOnError) {
      server.OnError = [&](TCustomSimpleSocketm&, int, int code, const QString& message) {
        errors << QStringLiteral("%1 %2").arg(code).arg(message);
      };
    }
    server.SetPort(occupant.Port());
    // Counted after the occupant has its socket, so a difference later on can come only from the
    // failed attempt.
    const int descriptorsBefore = OpenDescriptorCount();

    // ErrorOf gives the text of what was raised, empty when nothing was. With a handler for
    // OnError the call returns normally, and without one it throws.
    const QString raised = ErrorOf([&] { server.SetListen(true); });
    if (withOnError) {
      QCOMPARE(raised, QString());
      QCOMPARE(errors, QStringList{"10048 Address already in use"});
    } else {
      QCOMPARE(raised, QStringLiteral("Address already in use"));
    }
    QVERIFY(!server.Listen());
    QCOMPARE(server.Socket(), -1);
    QCOMPARE(OpenDescriptorCount(), descriptorsBefore);

    // Nothing is left half started: a free port works at once.
    server.SetPort(0);
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    QVERIFY(ConnectPeer(port).IsOpen());
  }

  // --- Port --------------------------------------------------------------------------

  void portIsStoredWhileNotListening() {
    TSimpleTCPServerm server;
    QCOMPARE(server.Port(), quint16(0));
    const quint16 port = UnusedPort();
    server.SetPort(port);
    QCOMPARE(server.Port(), port);
    QVERIFY(!server.Listen());
    QCOMPARE(server.Socket(), -1);

    server.SetListen(true);
    QVERIFY(server.Listen());
    QCOMPARE(BoundPort(server.Socket()), port);
  }

  void samePortWhileListeningDoesNothing_data() {
    QTest::addColumn<bool>("allowChange");
    QTest::newRow("changes refused") << false;
    QTest::newRow("changes allowed") << true;
  }

  void samePortWhileListeningDoesNothing() {
    QFETCH(bool, allowChange);
    TSimpleTCPServerm server;
    server.SetAllowChangeHostAndPortOnConnection(allowChange);
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    const int listening = server.Socket();
    RawSocket peer = RegisteredPeer(port, "User1");
    QVERIFY(peer.IsOpen());

    // Port() is 0 here although the server listens on another number. The comparison is with the
    // stored value, so 0 is no change and not a wish for a new port.
    QCOMPARE(ErrorOf([&] { server.SetPort(server.Port()); }), QString());
    QCOMPARE(server.Socket(), listening);
    QCOMPARE(server.ClientCount(), 1);
    // The connection was not touched.
    peer.Write(Frame(pidUserName, EncodeUserName("User1", "Room1")));
    // A clash with its own name shows that the connection is still registered as User1; had it
    // been replaced, the name would have been free.
    QCOMPARE(peer.ReadFrame(), Frame(pidNameInUse));
  }

  void newPortWhileListeningIsRefused() {
    int disconnected = 0;
    TSimpleTCPServerm server;
    server.OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&) { ++disconnected; };
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    const int listening = server.Socket();
    RawSocket peer = ConnectPeer(port);
    QVERIFY(peer.IsOpen());

    const quint16 newPort = UnusedPort();
    QCOMPARE(ErrorOf([&] { server.SetPort(newPort); }), QStringLiteral("Can not change Port while listening"));
    // The refused number was not stored either, so the next start would not silently use it.
    QCOMPARE(server.Port(), quint16(0));
    QVERIFY(server.Listen());
    QCOMPARE(server.Socket(), listening);
    QCOMPARE(BoundPort(server.Socket()), port);
    QCOMPARE(Register(peer, "User1", "Room1"), Frame(pidAccepted));
    QCOMPARE(disconnected, 0);
  }

  void newPortWhileListeningRestartsWhenAllowed() {
    int disconnected = 0;
    QStringList errors;
    TSimpleTCPServerm server;
    server.SetAllowChangeHostAndPortOnConnection(true);
    server.OnError = [&](TCustomSimpleSocketm&, int, int, const QString& message) { errors << message; };
    server.OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&) { ++disconnected; };
    const quint16 oldPort = StartListening(server);
    QVERIFY(oldPort != 0);
    RawSocket registered = RegisteredPeer(oldPort, "User1");
    QVERIFY(registered.IsOpen());
    RawSocket unregistered = ConnectPeer(oldPort);
    QVERIFY(unregistered.IsOpen());

    const quint16 newPort = UnusedPort();
    // Stops and starts within the call, so the new port and the empty list can be checked right
    // after it.
    server.SetPort(newPort);
    QCOMPARE(server.Port(), newPort);
    QVERIFY(server.Listen());
    QCOMPARE(BoundPort(server.Socket()), newPort);
    QCOMPARE(server.ClientCount(), 0);
    QVERIFY(registered.WaitForClose());
    QVERIFY(unregistered.WaitForClose());

    RawSocket onNewPort = RegisteredPeer(newPort, "User1");  // the old name is free again
    QVERIFY(onNewPort.IsOpen());
    RawSocket onOldPort = RawSocket::ConnectTo(oldPort);
    QVERIFY(onOldPort.WaitForClose());
    QCOMPARE(server.ClientCount(), 1);
    // Moving to another port closes connections as silently as stopping does; the application
    // hears of it neither as a disconnection nor as an error.
    QCOMPARE(disconnected, 0);
    QCOMPARE(errors, QStringList());
  }

  // --- Disconnecting everyone ------------------------------------------------------

  void disconnectAllAsksEveryConnection() {
    int disconnected = 0;
    QList<qint32> unknown;
    TSimpleTCPServerm server;
    server.OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&) { ++disconnected; };
    server.OnUnknownPacketID = [&](TSimpleTCPServerClient&, QBuffer&, qint32 id) { unknown << id; };

    server.DisconnectAll();  // neither listening nor connected: nothing to do
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    server.DisconnectAll();  // no connections yet
    QCOMPARE(server.ClientCount(), 0);

    RawSocket registered = RegisteredPeer(port, "User1");
    QVERIFY(registered.IsOpen());
    RawSocket unregistered = ConnectPeer(port);
    QVERIFY(unregistered.IsOpen());

    server.DisconnectAll();
    // A bare header of 8 bytes with the id 1, pidDisconnectYou. It is a request that the peer
    // leave, and the server closes nothing itself.
    QCOMPARE(registered.Read(8), QByteArray::fromHex("0800000001000000"));
    QCOMPARE(unregistered.Read(8), QByteArray::fromHex("0800000001000000"));

    // The connections stay listed and open until their peers close them.
    QCOMPARE(server.ClientCount(), 2);
    registered.Write(Frame(pidResumeRequest));
    // A packet from the asked peer still reaches the application, so the connection works as
    // before until the peer acts.
    QVERIFY(WaitFor([&] { return !unknown.isEmpty(); }));
    QCOMPARE(server.ClientCount(), 2);
    QCOMPARE(disconnected, 0);
  }

  // --- Destruction ---------------------------------------------------------------------

  void destroyingClosesEverythingSilently() {
    int disconnected = 0;
    QStringList errors;
    // Held by pointer so that the server can be destroyed in mid-test while the peers and the
    // records of its handlers live on.
    auto server = std::make_unique<TSimpleTCPServerm>();
    server->OnError = [&](TCustomSimpleSocketm&, int, int, const QString& message) { errors << message; };
    server->OnClientDisconnected = [&](TSimpleTCPServerm&, TSimpleTCPServerClient&) { ++disconnected; };
    const quint16 port = StartListening(*server);
    QVERIFY(port != 0);
    RawSocket registered = RegisteredPeer(port, "User1");
    QVERIFY(registered.IsOpen());
    RawSocket unregistered = ConnectPeer(port);
    QVERIFY(unregistered.IsOpen());

    server.reset();
    QVERIFY(registered.WaitForClose());
    QVERIFY(unregistered.WaitForClose());
    RawSocket late = RawSocket::ConnectTo(port);
    QVERIFY(late.WaitForClose());
    // Handlers must not be called from the destructor, when the application may be tearing down
    // what they refer to.
    QCOMPARE(disconnected, 0);
    QCOMPARE(errors, QStringList());
  }

  // --- Design time, names and lists ------------------------------------------------------

  void designTimeOnlySetsFields() {
    // While designing, listening is just a stored flag: no socket is made, and the port may be
    // changed although Listen() says true. Out of design the same change would be refused.
    TSimpleTCPServerm server;
    server.SetDesigning(true);
    server.SetListen(true);
    QVERIFY(server.Listen());
    QCOMPARE(server.Socket(), -1);
    server.SetPort(2000);  // "listening" at design time: still only the field
    QCOMPARE(server.Port(), quint16(2000));
    server.SetListen(false);
    QVERIFY(!server.Listen());
    QCOMPARE(server.Socket(), -1);

    // Out of design, the stored port is the one it listens on.
    const quint16 port = UnusedPort();
    server.SetPort(port);
    server.SetDesigning(false);
    server.SetListen(true);
    QVERIFY(server.Listen());
    QCOMPARE(BoundPort(server.Socket()), port);
  }

  void localHostNameIsTheMachineName() {
    TSimpleTCPServerm server;
    const QByteArray expected = MachineHostName();
    QVERIFY(!expected.isEmpty());
    QCOMPARE(server.LocalHostName(), expected);
    // The name comes without the terminator or filling of the buffer it was read into, which would
    // be sent along or spoil a comparison.
    QVERIFY(!server.LocalHostName().contains('\0'));
  }

  void localIpIsAnAddressPeersCanUse() {
    TSimpleTCPServerm server;
    const QByteArray ip = server.LocalIP();
    const QList<QByteArray> resolved = Resolve(MachineHostName());
    // Without an address for the machine's name the answer is empty, even if an interface has one.
    if (resolved.isEmpty()) {
      QCOMPARE(ip, QByteArray());
      return;
    }
    in_addr parsed{};
    QVERIFY2(::inet_pton(AF_INET, ip.constData(), &parsed) == 1, ip.constData());
    // inet_pton stops at the first zero byte, so it would miss anything behind one. Turning the
    // address back into text and comparing catches that.
    QCOMPARE(TextOf(parsed), ip);  // plain dotted text, nothing around it

    const QList<QByteArray> external = ExternalInterfaceAddresses();
    QSet<QByteArray> candidates(resolved.begin(), resolved.end());
    candidates.unite(QSet<QByteArray>(external.begin(), external.end()));
    candidates.insert("127.0.0.1");
    QVERIFY2(candidates.contains(ip), ip.constData());

    // A loopback answer is only ever 127.0.0.1, and only when nothing better exists.
    if (IsLoopbackText(ip)) QCOMPARE(ip, QByteArray("127.0.0.1"));
    const bool onlyLoopback = std::all_of(resolved.begin(), resolved.end(), IsLoopbackText);
    if (onlyLoopback && !external.isEmpty()) QCOMPARE(ip, external.first());
  }

  // An index outside the list raises an error that carries the index. With one connection listed,
  // 0 is valid and 1 is not, and the connection counts although it has not registered.
  void clientsOutOfRange() {
    TSimpleTCPServerm server;
    QCOMPARE(ErrorOf([&] { server.Clients(0); }), QStringLiteral("List index out of bounds (0)"));
    QCOMPARE(ErrorOf([&] { server.Clients(-1); }), QStringLiteral("List index out of bounds (-1)"));
    const quint16 port = StartListening(server);
    QVERIFY(port != 0);
    RawSocket peer = ConnectPeer(port);
    QVERIFY(peer.IsOpen());
    QCOMPARE(ErrorOf([&] { server.Clients(0); }), QString());
    QCOMPARE(ErrorOf([&] { server.Clients(1); }), QStringLiteral("List index out of bounds (1)"));
  }
};

// Gives the tests an event loop without a window system, so they also run where there is no
// display.
QTEST_GUILESS_MAIN(ServerEndpointTest)
#include "ServerEndpointTest.moc"
