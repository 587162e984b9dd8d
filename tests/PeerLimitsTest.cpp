// What hostile peers can make `vilkkula-cli send` hold. Hundreds of peers
// that never register, each trying to make the sender keep a large
// unfinished frame, then registered peers that ask for the largest packets
// and never read them: the sender's resident memory stays small, and it goes
// on serving a real receiver.

#include "CliRunner.h"
#include "PacketFrame.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kResidentBound = 64 * kMiB;
constexpr int kUnregisteredPeers = 500;
constexpr int kGreedyPeers = 40;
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

// A raw peer that has connected and been asked to register; closed when it
// was not asked.
RawSocket AskedToRegister(quint16 port, int receiveBuffer = 0) {
  RawSocket peer = RawSocket::ConnectTo(port, receiveBuffer);
  if (peer.ReadFrame() != Frame(pidRequestUserName)) peer.Close();
  return peer;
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
      RawSocket peer = AskedToRegister(sender.Port);
      QVERIFY(peer.IsOpen());
      peer.Write(i % 2 == 0 ? nearlyHeld : nearlyLarge);
      unregistered.push_back(std::move(peer));
    }

    // Registered peers that accept the offer with the largest packets the
    // command line allows, read nothing, and keep asking for more.
    std::vector<RawSocket> greedy;
    for (int i = 0; i < kGreedyPeers; ++i) {
      RawSocket peer = AskedToRegister(sender.Port, kSmallSocketBuffer);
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
};

QTEST_GUILESS_MAIN(PeerLimitsTest)
#include "PeerLimitsTest.moc"
