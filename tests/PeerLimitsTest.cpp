// What hostile peers can make `vilkkula-cli send` hold. Hundreds of peers
// that never register, each trying to make the sender keep a large
// unfinished frame, then registered peers that ask for the largest packets
// and never read them: the sender's resident memory stays small, and it goes
// on serving a real receiver. And the connections it keeps: peers that
// register and then only hold theirs shut no real receiver out.

#include "CliRunner.h"
#include "PacketFrame.h"
#include "ResumePackets.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kResidentBound = 64 * kMiB;
constexpr int kUnregisteredPeers = 500;
constexpr int kGreedyPeers = 40;
// As many as the sender's connection limit.
constexpr int kIdlePeers = TSimpleTCPServerm::kDefaultMaxConnections;
constexpr int kFloodPackets = 2000;
// What a flood may make the sender write: its first line or two, the one
// that says the peer was disconnected, and a count.
constexpr int kFewLines = 5;
// Smaller than a frame the sender would ever refuse to queue, so that a
// sender that builds one frame of the whole file per request has to hold it.
constexpr qint64 kFileSize = 12 * kMiB;

// The peak resident memory of a running process (VmHWM), in bytes; -1 when
// it cannot be read.
qint64 PeakResidentMemory(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).simplified().split(' ').value(0).toLongLong() * 1024;
  }
  return -1;
}

// The peer of a socket has closed or reset the connection, as the system
// sees it now.
bool PeerHasGone(const RawSocket& socket) {
  pollfd probe{socket.Handle(), POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// A loopback address of its own for each of many peers, so that the limit
// on connections from one address does not thin them out: 127.0.1.0 on.
QByteArray PeerAddress(int index) {
  return QStringLiteral("127.0.%1.%2").arg(1 + index / 256).arg(index % 256).toLatin1();
}

// A raw peer that has connected and been asked to register; closed when it
// was not asked.
RawSocket AskedToRegister(quint16 port, const QByteArray& from, int receiveBuffer = 0) {
  RawSocket peer = RawSocket::ConnectFrom(from, port, receiveBuffer);
  if (peer.ReadFrame() != Frame(pidRequestUserName)) peer.Close();
  return peer;
}


// Writes flood to peer in pieces and reads what comes back meanwhile, as a
// peer that wants the sender to go on reading does; stops once the sender
// has closed the connection.
void Flood(RawSocket& peer, const QByteArray& flood) {
  constexpr qsizetype kPiece = 4096;
  for (qsizetype at = 0; at < flood.size() && !PeerHasGone(peer); at += kPiece) {
    peer.Write(flood.mid(at, kPiece));
    peer.ReadAvailable();
  }
}

// This process may open count descriptors, and so may the sender it starts.
bool MayOpen(rlim_t count) {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= count;
}

qint32 IdOf(const QByteArray& frame) { return frame.size() >= 8 ? ReadInt32LE(frame.constData() + 4) : -1; }

}  // namespace

class PeerLimitsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { RaiseDescriptorLimit(); }

  void hostilePeersCannotMakeTheSenderHoldMuch() {
#ifdef VILKKULA_SANITIZERS
    QSKIP("The sanitizers' own memory would be measured with the sender's");
#endif
    QTemporaryDir folder;
    const QString path = folder.filePath("data.bin");
    {
      QFile file(path);  // sparse: no disk for the zeros
      QVERIFY(file.open(QIODevice::WriteOnly));
      QVERIFY(file.resize(kFileSize));
    }
    RunningSender sender = StartSender(path, {"--keep-serving"});
    QVERIFY(sender.Port != 0);

    // Peers that never register. Half of them leave a registration one byte
    // short of the largest the sender takes; the other half try the same
    // with a frame of a mebibyte.
    const qint32 held = qint32(TSimpleTCPServerm::kMaxRegistrationFrameSize);
    const QByteArray nearlyHeld = FrameWithSize(held, pidUserName, QByteArray(held - 9, 'h'));
    const QByteArray nearlyLarge = FrameWithSize(qint32(kMiB), pidUserName, QByteArray(kMiB - 9, 'l'));
    std::vector<RawSocket> unregistered;
    for (int i = 0; i < kUnregisteredPeers; ++i) {
      RawSocket peer = AskedToRegister(sender.Port, PeerAddress(i));
      QVERIFY(peer.IsOpen());
      peer.Write(i % 2 == 0 ? nearlyHeld : nearlyLarge);
      unregistered.push_back(std::move(peer));
    }

    // Registered peers that accept the offer with the largest packets the
    // command line allows, read nothing, and keep asking for more.
    std::vector<RawSocket> greedy;
    for (int i = 0; i < kGreedyPeers; ++i) {
      RawSocket peer = AskedToRegister(sender.Port, PeerAddress(kUnregisteredPeers + i), kSmallSocketBuffer);
      QVERIFY(peer.IsOpen());
      peer.Write(Frame(pidUserName, EncodeUserName("greedy" + QByteArray::number(i), "Room1")));
      QCOMPARE(peer.ReadFrame(), Frame(pidAccepted));
      QCOMPARE(IdOf(peer.ReadFrame()), qint32(pidNewStream));
      peer.Write(Frame(pidAcceptStream, EncodeAcceptStream(qint32(64 * kMiB))));
      greedy.push_back(std::move(peer));
    }
    const QByteArray moreAndMore = Frame(pidNextPacket).repeated(3);
    for (RawSocket& peer : greedy) peer.Write(moreAndMore);

    // A real receiver gets the whole file meanwhile.
    Cli receiver({"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("copy.bin")});
    const bool received = receiver.Finish() && receiver.ExitCode() == 0;

    const qint64 peak = PeakResidentMemory(sender.Process->Pid());
    QVERIFY(peak > 0);
    qInfo("The sender's peak resident memory: %.1f MiB", double(peak) / double(kMiB));
    QVERIFY2(peak < kResidentBound, qPrintable(QStringLiteral("peak resident memory %1 MiB").arg(peak / kMiB)));
    QVERIFY2(received, qPrintable(receiver.Errors()));
    QCOMPARE(QFileInfo(folder.filePath("copy.bin")).size(), kFileSize);
    for (RawSocket& peer : greedy) QVERIFY(peer.WaitForClose());  // dropped as peers that do not read
  }

  // Peers that register and then hold their connections, as many as the
  // sender's limit, idle or sending packets that ask for nothing, shut no
  // real receiver out: it comes in in place of the one idle longest, from
  // its own address or from another. The time it takes is logged.
  void registeredIdlePeersShutNobodyOut_data() {
    QTest::addColumn<bool>("ownAddress");
    QTest::addColumn<bool>("chatty");
    QTest::newRow("idle, from other addresses") << false << false;
    QTest::newRow("sending harmless packets, from other addresses") << false << true;
    QTest::newRow("idle, from the receiver's own address") << true << false;
    QTest::newRow("sending harmless packets, from the receiver's own address") << true << true;
  }
  void registeredIdlePeersShutNobodyOut() {
    QFETCH(bool, ownAddress);
    QFETCH(bool, chatty);
    if (!MayOpen(2 * kIdlePeers + 100)) QSKIP("Too few descriptors allowed for this many connections");
    QTemporaryDir folder;
    const QString path = folder.filePath("data.bin");
    {
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
      QVERIFY(file.resize(kMiB));
    }
    RunningSender sender = StartSender(path, {"--keep-serving"});
    QVERIFY2(sender.Port != 0, qPrintable(sender.Process->Errors()));

    std::vector<RawSocket> idle;
    for (int i = 0; i < kIdlePeers; ++i) {
      RawSocket peer = AskedToRegister(sender.Port, ownAddress ? QByteArray("127.0.0.1") : PeerAddress(i));
      QVERIFY(peer.IsOpen());
      peer.Write(Frame(pidUserName, EncodeUserName("idle" + QByteArray::number(i), "Room1")));
      QCOMPARE(peer.ReadFrame(), Frame(pidAccepted));
      idle.push_back(std::move(peer));
    }
    const QByteArray harmless = Frame(pidMessage, "hei") + Frame(1999, "?") + Frame(pidNextPacket);
    QElapsedTimer sinceHarmless;
    sinceHarmless.start();
    const auto chatter = [&] {
      if (!chatty || sinceHarmless.elapsed() < 100) return;
      for (RawSocket& peer : idle) {
        if (!PeerHasGone(peer)) peer.Write(harmless);
      }
      sinceHarmless.restart();
    };

    QElapsedTimer took;
    took.start();
    Cli receiver({"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("copy.bin")});
    QVERIFY(WaitFor([&] {
      chatter();
      return receiver.Finish(0);
    }));
    const qint64 tookMs = took.elapsed();
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors() + sender.Process->Errors()));
    QCOMPARE(QFileInfo(folder.filePath("copy.bin")).size(), kMiB);

    const auto holding = std::count_if(idle.begin(), idle.end(), [](const RawSocket& peer) { return !PeerHasGone(peer); });
    qInfo("The receiver had the file after %lld ms, beside %d registered peers still holding connections",
          tookMs, int(holding));
    // Exactly one gave way to it: the one idle longest of those it shared a limit with.
    QCOMPARE(int(holding), (ownAddress ? TSimpleTCPServerm::kDefaultMaxConnectionsPerAddress : kIdlePeers) - 1);
    QVERIFY(!PeerHasGone(idle.back()));
  }

  // A peer that floods the sender with packets each of which would make a
  // line of its log gets a few lines at most, however many it sends, and
  // is disconnected when they break the protocol; a real receiver is served
  // as ever.
  void floodingPeerGetsAFewLinesOfLog_data() {
    QTest::addColumn<QByteArray>("flood");
    QTest::addColumn<bool>("breach");
    const auto repeated = [](const QByteArray& packet) { return packet.repeated(kFloodPackets); };
    QByteArray registrations;
    for (int i = 0; i < kFloodPackets; ++i) {
      registrations += Frame(pidUserName, EncodeUserName("Toinen" + QByteArray::number(i), "Room1"));
    }
    QTest::newRow("refusals") << repeated(Frame(pidDenyStream)) << true;
    QTest::newRow("acceptances") << repeated(Frame(pidAcceptStream, EncodeAcceptStream(1000))) << true;
    QTest::newRow("stops with nothing sent") << repeated(Frame(pidStopReceiving)) << true;
    QTest::newRow("false reports of the whole file") << repeated(Frame(pidStreamReceived)) << true;
    QTest::newRow("resume requests for another file")
        << repeated(Frame(pidResumeRequest, EncodeResumeRequest({10, "muu.bin"}))) << true;
    QTest::newRow("malformed resume requests") << repeated(Frame(pidResumeRequest, "xy")) << true;
    QTest::newRow("malformed registrations") << repeated(Frame(pidUserName, "\x06\x05Us")) << true;
    QTest::newRow("registrations under new names") << registrations << true;
    QTest::newRow("messages and packets nobody knows")
        << repeated(Frame(pidMessage, "hei") + Frame(1999, "?") + Frame(pidNextPacket)) << false;
  }
  void floodingPeerGetsAFewLinesOfLog() {
    QFETCH(QByteArray, flood);
    QFETCH(bool, breach);
    QTemporaryDir folder;
    const QString path = folder.filePath("data.bin");
    {
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
      QVERIFY(file.resize(100000));
    }
    RunningSender sender = StartSender(path, {"--keep-serving"});
    QVERIFY(sender.Port != 0);
    // From an address of its own: once disconnected, the flooder's address
    // is kept out for a while.
    RawSocket peer;
    QVERIFY(RegisterFrom(peer, "127.0.0.2", sender.Port, "Tulva"));
    QCOMPARE(IdOf(peer.ReadFrame()), qint32(pidNewStream));
    QVERIFY(sender.Process->WaitForError(QStringLiteral("Tulva (127.0.0.2) rekisteröityi")));
    const qsizetype before = sender.Process->Errors().size();

    Flood(peer, flood);
    if (breach) {
      QVERIFY2(peer.WaitForClose(), qPrintable(sender.Process->Errors().mid(before).left(2000)));
      RawSocket again = RawSocket::ConnectFrom("127.0.0.2", sender.Port);
      QVERIFY(again.WaitForClose());
      QVERIFY(again.ReadAvailable().isEmpty());
    } else {
      // Everything before it has been handled once this is answered.
      peer.Write(Frame(pidResumeRequest, EncodeResumeRequest({10, "muu.bin"})));
      QVERIFY(WaitFor([&] { return peer.ReadAvailable().contains(Frame(pidResumeRefused)); }));
      QVERIFY(!PeerHasGone(peer));
    }
    Cli receiver({"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("copy.bin")});
    QVERIFY(receiver.Finish());
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));

    const QString log = sender.Process->Errors().mid(before);
    qInfo("%d lines of log for %d packets", int(log.count('\n')), kFloodPackets);
    // And the real receiver's five: registered, its connection private, the
    // file taken, its average rate, delivered.
    QVERIFY2(log.count('\n') <= kFewLines + 5, qPrintable(log.left(2000)));
  }
};

QTEST_GUILESS_MAIN(PeerLimitsTest)
#include "PeerLimitsTest.moc"
