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

#include <csignal>
#include <vector>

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

QByteArray RequestFrame(qint64 offset, std::optional<QByteArray> digest, std::optional<QByteArray> token,
                        const QByteArray& name) {
  return Frame(pidExtRequest, EncodeRequest({offset, qint32(kMiB), std::move(digest), name, std::move(token)}));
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

  // While the sender waits for a receiver whose transfer broke, someone
  // else under the same user name declines the offer and asks on its own:
  // at the start with the SHA-256 of nothing, with no digest, at 1 MiB with
  // the right digest, or with a token of its own. Each is refused, and the
  // wait goes on: the receiver that holds the token resumes, on its own too.
  void onlyTheReceiverWithTheTokenResumesOnItsOwn_data() {
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<bool>("withDigest");
    QTest::addColumn<bool>("withToken");
    QTest::newRow("at the start, the digest of nothing") << qint64(0) << true << false;
    QTest::newRow("at the start, no digest") << qint64(0) << false << false;
    QTest::newRow("1 MiB, the right digest") << kMiB << true << false;
    QTest::newRow("a token of its own") << qint64(0) << true << true;
  }

  void onlyTheReceiverWithTheTokenResumesOnItsOwn() {
    QFETCH(qint64, offset);
    QFETCH(bool, withDigest);
    QFETCH(bool, withToken);
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(8 * kMiB, 13);
    RunningSender sender = StartSenderOf(folder.filePath("salainen.bin"), content);
    QVERIFY(sender.Port);

    RawSocket receiver;
    QVERIFY(RegisterVilkkula(receiver, sender.Port, "User1"));
    QCOMPARE(IdOf(receiver.ReadFrame()), qint32(pidExtOffer));
    receiver.Write(RequestFrame(0, Sha256().Digest(), std::nullopt, "salainen.bin"));
    QCOMPARE(IdOf(receiver.ReadFrame()), qint32(pidExtStart));
    const QByteArray tokenFrame = receiver.ReadFrame();
    QCOMPARE(IdOf(tokenFrame), qint32(pidExtResumeToken));
    const QByteArray token = PayloadOf(tokenFrame);
    QCOMPARE(token.size(), kResumeTokenSize);
    receiver.Reset();
    QVERIFY(sender.Process->WaitForError(QStringLiteral("katkesi kesken siirron")));

    RawSocket stranger;
    QVERIFY(RegisterVilkkula(stranger, sender.Port, "User1"));
    QCOMPARE(IdOf(stranger.ReadFrame()), qint32(pidExtOffer));
    stranger.Write(Frame(pidExtDecline));
    QByteArray forgedToken = token;
    forgedToken[0] = char(~forgedToken[0]);
    const std::optional<QByteArray> digest =
        withDigest ? std::optional(Sha256::Of(content.left(offset))) : std::nullopt;
    stranger.Write(RequestFrame(offset, digest, withToken ? std::optional(forgedToken) : std::nullopt,
                                "salainen.bin"));
    QCOMPARE(stranger.ReadFrame(), Frame(pidExtRefuse, EncodeRefuse(RefuseReason::Declined)));
    stranger.Close();

    RawSocket back;
    QVERIFY(RegisterVilkkula(back, sender.Port, "User1"));
    QCOMPARE(IdOf(back.ReadFrame()), qint32(pidExtOffer));
    back.Write(Frame(pidExtDecline));
    back.Write(RequestFrame(0, Sha256().Digest(), token, "salainen.bin"));
    QCOMPARE(IdOf(back.ReadFrame()), qint32(pidExtStart));
    QCOMPARE(IdOf(back.ReadFrame()), qint32(pidExtResumeToken));
  }

  // Receivers from the same address answer the offer with requests far
  // into a file the sender has not read that far (each one's prefix must be
  // read and hashed), and stay. Meanwhile the receiver whose transfer broke
  // comes back with its token and gets the rest of its file.
  void anAwaitedResumeIsServedBesideAStorm() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(40 * kMiB, 17);
    RunningSender sender = StartSenderOf(folder.filePath("myrsky.bin"), content);
    QVERIFY(sender.Port);

    RawSocket receiver;
    QVERIFY(RegisterVilkkula(receiver, sender.Port, "User1"));
    QCOMPARE(IdOf(receiver.ReadFrame()), qint32(pidExtOffer));
    receiver.Write(RequestFrame(0, Sha256().Digest(), std::nullopt, "myrsky.bin"));
    QCOMPARE(IdOf(receiver.ReadFrame()), qint32(pidExtStart));
    const QByteArray tokenFrame = receiver.ReadFrame();
    QCOMPARE(IdOf(tokenFrame), qint32(pidExtResumeToken));
    QByteArray have;
    while (have.size() < 5 * kMiB) {
      const QByteArray frame = receiver.ReadFrame();
      QCOMPARE(IdOf(frame), qint32(pidExtData));
      have += PayloadOf(frame);
    }
    receiver.Reset();
    QVERIFY(sender.Process->WaitForError(QStringLiteral("katkesi kesken siirron")));

    std::vector<RawSocket> stormers(12);
    for (size_t i = 0; i < stormers.size(); ++i) {
      QVERIFY(RegisterVilkkula(stormers[i], sender.Port, "Myrsky" + QByteArray::number(qulonglong(i))));
      QCOMPARE(IdOf(stormers[i].ReadFrame()), qint32(pidExtOffer));
      stormers[i].Write(RequestFrame(40 * kMiB - qint64(i), Sha256::Of("toinen"), std::nullopt, "myrsky.bin"));
    }

    RawSocket back;
    QVERIFY(RegisterVilkkula(back, sender.Port, "User1"));
    QCOMPARE(IdOf(back.ReadFrame()), qint32(pidExtOffer));
    back.Write(Frame(pidExtDecline));
    back.Write(RequestFrame(have.size(), Sha256::Of(have), PayloadOf(tokenFrame), "myrsky.bin"));
    QCOMPARE(IdOf(back.ReadFrame()), qint32(pidExtStart));
    QCOMPARE(IdOf(back.ReadFrame()), qint32(pidExtResumeToken));
    for (QByteArray frame = back.ReadFrame(); IdOf(frame) == pidExtData; frame = back.ReadFrame()) {
      have += PayloadOf(frame);
    }
    QCOMPARE(have.size(), content.size());
    QVERIFY(have == content);
    for (RawSocket& stormer : stormers) {
      QCOMPARE(stormer.ReadFrame(), Frame(pidExtRefuse, EncodeRefuse(RefuseReason::Changed)));
    }
  }

  // A NAME.part from before and a sender that does not check its start
  // (it did not agree on SHA-256): the file comes from its start, the old
  // partial kept aside meanwhile; when nothing new came, it is back.
  void aPartialFileIsContinuedOnlyWhereItsStartIsChecked() {
    QTemporaryDir folder;
    const QByteArray old = RandomBytes(300 * 1000, 17);
    const QString part = folder.filePath("data.bin.part");
    WriteFile(part, old);
    RawListener listener;
    Cli receiver({"receive", "--port", QString::number(listener.Port()), "--output", folder.path(), "--retry-for",
                  "0"});
    RawSocket sender = listener.Accept();
    QVERIFY(sender.IsOpen());
    sender.Write(Frame(pidRequestUserName));
    QCOMPARE(IdOf(sender.ReadFrame()), qint32(pidExtHello));
    QCOMPARE(IdOf(sender.ReadFrame()), qint32(pidUserName));
    sender.Write(Hello(kCapStreamed | kCapAutoResume) + Frame(pidAccepted));
    sender.Write(Frame(pidExtOffer, EncodeOffer({1000 * 1000, "data.bin"})));
    const QByteArray request = sender.ReadFrame();
    QCOMPARE(IdOf(request), qint32(pidExtRequest));
    QCOMPARE(DecodeRequest(PayloadOf(request)).Offset, qint64(0));
    sender.Close();
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    QCOMPARE(ReadFile(part), old);
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
  }

  // A sender or a receiver that does not compare whole files still checks
  // the start of a resume: a partial file of a source that has changed is
  // refused, never spliced, and nothing says it was checked when it was not.
  void noVerifyStillChecksTheStartOfAResume_data() {
    QTest::addColumn<QStringList>("senderOptions");
    QTest::addColumn<QStringList>("receiverOptions");
    QTest::newRow("receiver --no-verify") << QStringList{} << QStringList{"--no-verify"};
    QTest::newRow("sender --no-verify") << QStringList{"--no-verify"} << QStringList{};
    QTest::newRow("both --no-verify") << QStringList{"--no-verify"} << QStringList{"--no-verify"};
  }

  void noVerifyStillChecksTheStartOfAResume() {
    QFETCH(QStringList, senderOptions);
    QFETCH(QStringList, receiverOptions);
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(3 * kMiB, 19);
    QByteArray partial = content.left(1500001);
    partial[700] = char(~partial[700]);
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString path = folder.filePath("out/data.bin");
    WriteFile(path, partial);
    RunningSender sender = StartSenderOf(folder.filePath("data.bin"), content, senderOptions);
    QVERIFY(sender.Port);
    Cli resumed(QStringList{"receive", "--port", QString::number(sender.Port), "--resume", path} + receiverOptions);
    QVERIFY(resumed.Finish());
    QCOMPARE(resumed.ExitCode(), 1);
    QVERIFY2(resumed.Errors().contains(QStringLiteral("lähettäjän tiedosto on muuttunut")), qPrintable(resumed.Errors()));
    QCOMPARE(ReadFile(path), partial);
    sender.Process->Signal(SIGINT);
    QVERIFY(sender.Process->Finish());
    QVERIFY(!sender.Process->Errors().contains(QStringLiteral("tarkistettu")));
  }

  // A sender that starts the transfer on every connection and then brings
  // nothing (it closes at once, after one byte or an empty data packet), or
  // that sends every byte and never its end: only progress of the file
  // counts, so the attempts end once --retry-for has passed without any,
  // after a handful of connections.
  void reconnectionEndsWithoutProgress_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("closes after the start") << "nothing";
    QTest::newRow("closes after one byte") << "byte";
    QTest::newRow("closes after an empty data packet") << "empty";
    QTest::newRow("every byte, no end") << "noend";
  }

  void reconnectionEndsWithoutProgress() {
    QFETCH(QString, how);
    constexpr qint64 kSize = 100 * 1000;
    QTemporaryDir folder;
    RawListener listener;
    Cli receiver({"receive", "--port", QString::number(listener.Port()), "--output", folder.path(), "--retry-for",
                  "3", "--timeout", "1"});
    std::vector<RawSocket> held;
    int connections = 0;
    QDeadlineTimer deadline(30000);
    while (!receiver.Finish(0) && !deadline.hasExpired()) {
      RawSocket sender = listener.Accept(100);
      if (!sender.IsOpen()) continue;
      ++connections;
      sender.Write(Frame(pidRequestUserName));
      if (IdOf(sender.ReadFrame(2000)) != pidExtHello || IdOf(sender.ReadFrame(2000)) != pidUserName) continue;
      sender.Write(Hello() + Frame(pidAccepted));
      if (connections == 1) sender.Write(Frame(pidExtOffer, EncodeOffer({kSize, "data.bin"})));
      const QByteArray frame = sender.ReadFrame(2000);
      if (IdOf(frame) != pidExtRequest) continue;
      const qint64 offset = DecodeRequest(PayloadOf(frame)).Offset;
      sender.Write(Frame(pidExtStart, EncodeStart({offset, kSize, 4096, true})));
      if (how == "byte" && offset < kSize) sender.Write(Frame(pidExtData, QByteArray(1, 'x')));
      if (how == "empty") sender.Write(Frame(pidExtData));
      if (how == "noend") {
        for (qint64 at = offset; at < kSize; at += 4096) {
          sender.Write(Frame(pidExtData, QByteArray(int(std::min<qint64>(4096, kSize - at)), 'y')));
        }
        held.push_back(std::move(sender));
      }
    }
    QVERIFY(receiver.Finish(0));
    QCOMPARE(receiver.ExitCode(), 1);
    QVERIFY2(connections <= 8, qPrintable(QString::number(connections)));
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
