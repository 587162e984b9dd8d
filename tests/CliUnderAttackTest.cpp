// vilkkula-cli against peers that speak the extension and bend its rules,
// played byte by byte by raw sockets: the chunk a receiver may ask for, the
// names a user hands to --resume, and what a download that never got a byte
// leaves behind.

#include "CliRunner.h"
#include "ExtensionPackets.h"
#include "Sha256.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

qint32 IdOf(const QByteArray& frame) { return frame.size() < 8 ? -1 : ReadInt32LE(frame.constData() + 4); }
QByteArray PayloadOf(const QByteArray& frame) { return frame.mid(8); }

QByteArray Hello(quint32 capabilities = kAllCapabilities) {
  return Frame(pidExtHello, EncodeHello({kExtensionVersion, capabilities}));
}

// A receiver that speaks the extension, let in by a sender.
bool RegisterVilkkula(RawSocket& peer, quint16 port, const QByteArray& userName,
                      quint32 capabilities = kAllCapabilities) {
  peer = RawSocket::ConnectTo(port);
  if (peer.ReadFrame() != Frame(pidRequestUserName)) return false;
  peer.Write(Hello(capabilities) + Frame(pidUserName, EncodeUserName(userName, "room")));
  return IdOf(peer.ReadFrame()) == pidExtHello && peer.ReadFrame() == Frame(pidAccepted);
}

// A sender that speaks the extension: takes the receiver's connection and
// lets it in.
bool AdmitVilkkula(RawListener& listener, RawSocket& sender) {
  sender = listener.Accept();
  if (!sender.IsOpen()) return false;
  sender.Write(Frame(pidRequestUserName));
  if (IdOf(sender.ReadFrame()) != pidExtHello || IdOf(sender.ReadFrame()) != pidUserName) return false;
  sender.Write(Hello() + Frame(pidAccepted));
  return true;
}

}  // namespace

class CliUnderAttackTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { QVERIFY(QFileInfo(CliPath()).isExecutable()); }

  // The sender never sends a larger payload than the receiver asked for;
  // a request for less than 4096 bytes at a time is one it cannot read.
  void theChunkIsNeverAboveWhatWasAskedFor_data() {
    QTest::addColumn<qint32>("maxChunk");
    QTest::addColumn<qint32>("chunk");  // 0: refused as unreadable
    QTest::newRow("1") << 1 << 0;
    QTest::newRow("4095") << 4095 << 0;
    QTest::newRow("0") << 0 << 0;
    QTest::newRow("negative") << -5 << 0;
    QTest::newRow("4096") << 4096 << 4096;
    QTest::newRow("65537") << 65537 << 65537;
    QTest::newRow("far more than the sender sends") << (64 << 20) << (1 << 20);
  }

  void theChunkIsNeverAboveWhatWasAskedFor() {
    QFETCH(qint32, maxChunk);
    QFETCH(qint32, chunk);
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(256 * 1024, 5);
    RunningSender sender = StartSenderOf(folder.filePath("pala.bin"), content, {"--keep-serving"});
    QVERIFY(sender.Port);
    RawSocket peer;
    QVERIFY(RegisterVilkkula(peer, sender.Port, "User1"));
    QCOMPARE(IdOf(peer.ReadFrame()), qint32(pidExtOffer));
    peer.Write(Frame(pidExtRequest, EncodeRequest({0, maxChunk, Sha256().Digest(), "pala.bin"})));
    const QByteArray answer = peer.ReadFrame();
    if (chunk == 0) {
      QCOMPARE(answer, Frame(pidExtRefuse, EncodeRefuse(RefuseReason::Malformed)));
      return;
    }
    QCOMPARE(IdOf(answer), qint32(pidExtStart));
    QCOMPARE(ReadInt32LE(PayloadOf(answer).constData() + 16), chunk);
    for (QByteArray frame = peer.ReadFrame(); IdOf(frame) == pidExtData; frame = peer.ReadFrame()) {
      QVERIFY(PayloadOf(frame).size() <= chunk);
    }
  }

  // A user who finds NAME.part on disk and hands it to --resume is asked
  // to mean NAME: the sender knows no file called NAME.part. Once whole and
  // checked it is NAME.
  void resumeOfANamePartAsksForTheName() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(3 * kMiB, 7);
    RunningSender sender = StartSenderOf(folder.filePath("kuva.raw"), content);
    QVERIFY(sender.Port);
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString part = folder.filePath("out/kuva.raw.part");
    WriteFile(part, content.left(kMiB));
    Cli receiver({"receive", "--port", QString::number(sender.Port), "--resume", part});
    QVERIFY(receiver.Finish());
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QCOMPARE(ReadFile(folder.filePath("out/kuva.raw")), content);
    QVERIFY(!QFile::exists(part));
  }

  // A download that is refused, or whose sender goes, before a byte came
  // leaves no empty NAME.part behind; one with bytes in it is kept.
  void aPartialFileHoldingNothingIsRemoved_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("bytes");
    QTest::newRow("refused") << "refuse" << 0;
    QTest::newRow("connection closed") << "close" << 0;
    QTest::newRow("connection closed after some data") << "close" << 1000;
  }

  void aPartialFileHoldingNothingIsRemoved() {
    QFETCH(QString, how);
    QFETCH(int, bytes);
    QTemporaryDir folder;
    RawListener listener;
    Cli receiver({"receive", "--port", QString::number(listener.Port()), "--output", folder.path(), "--retry-for",
                  "0"});
    RawSocket sender;
    QVERIFY(AdmitVilkkula(listener, sender));
    sender.Write(Frame(pidExtOffer, EncodeOffer({4000, "tyhja.bin"})));
    QCOMPARE(IdOf(sender.ReadFrame()), qint32(pidExtRequest));
    const QString part = folder.filePath("tyhja.bin.part");
    QVERIFY(QFile::exists(part));
    if (how == "refuse") {
      sender.Write(Frame(pidExtRefuse, EncodeRefuse(RefuseReason::Unreadable)));
    } else {
      sender.Write(Frame(pidExtStart, EncodeStart({0, 4000, 4096})));
      if (bytes > 0) sender.Write(Frame(pidExtData, QByteArray(bytes, 'x')));
      QVERIFY(WaitFor([&] { return QFileInfo(part).size() == bytes; }));
      sender.Close();
    }
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    QCOMPARE(QFile::exists(part), bytes > 0);
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files).size(), bytes > 0 ? 1 : 0);
  }
};

QTEST_MAIN(CliUnderAttackTest)
#include "CliUnderAttackTest.moc"
