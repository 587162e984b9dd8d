// vilkkula-cli to vilkkula-cli, where both speak the extension: every file
// checked end to end and its SHA-256 printed, damage in transit caught, a
// partial file continued only from a source that has not changed, and a
// broken connection resumed by itself, verified, with nobody touching
// anything: after a reset, and after the sender was killed and started
// again. Sizes past 4 GiB go whole and resume past 4 GiB.

#include "CliRunner.h"
#include "ExtensionPackets.h"
#include "Sha256.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

QString DigestLine(const QByteArray& content, const QString& path) {
  return QString::fromLatin1(Sha256::Of(content).toHex()) + QStringLiteral("  ") + path + QLatin1Char('\n');
}

// A file of size bytes that takes no room but for head at its start and
// tail at its end.
bool SparseFile(const QString& path, qint64 size, const QByteArray& head, const QByteArray& tail) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(head) == head.size() && file.resize(size) &&
         file.seek(size - tail.size()) && file.write(tail) == tail.size();
}

bool SameBytesAt(const QString& path, qint64 offset, const QByteArray& expected) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) && file.seek(offset) && file.read(expected.size()) == expected;
}

}  // namespace

class CliStreamedTest : public QObject {
  Q_OBJECT
 private slots:
  void theFileIsCheckedAndItsDigestPrinted_data() {
    QTest::addColumn<bool>("verify");
    QTest::newRow("checked") << true;
    QTest::newRow("--no-verify") << false;
  }

  void theFileIsCheckedAndItsDigestPrinted() {
    QFETCH(bool, verify);
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(12 * kMiB + 321, 71);
    const QStringList noVerify = verify ? QStringList() : QStringList{"--no-verify"};
    RunningSender sender = StartSenderOf(folder.filePath("data.bin"), content, noVerify);
    QVERIFY(sender.Port);
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString saved = folder.filePath("out/data.bin");
    Cli receiver(QStringList{"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("out")} +
                 noVerify);
    QVERIFY(receiver.Finish());
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 0);
    QCOMPARE(ReadFile(saved), content);
    QVERIFY(!QFile::exists(saved + ".part"));
    QCOMPARE(QString::fromLatin1(receiver.Output()), verify ? DigestLine(content, saved) : QString());
  }

  void damageOnTheWayIsCaught() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(8 * kMiB, 73);
    RunningSender sender = StartSenderOf(folder.filePath("data.bin"), content, {"--keep-serving"});
    QVERIFY(sender.Port);
    TestProxy proxy(sender.Port);
    proxy.FlipByteAt(2 * kMiB + 123);  // well inside the data
    QVERIFY(QDir(folder.path()).mkdir("out"));
    Cli receiver({"receive", "--port", QString::number(proxy.Port()), "--output", folder.filePath("out")});
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    // Between two Vilkkula programs the connection is private: TLS catches
    // the changed byte before the whole file's checksum could.
    QVERIFY2(receiver.Errors().contains(QStringLiteral("salattu yhteys lähettäjään")) &&
                 receiver.Errors().contains(QStringLiteral("bad record mac")),
             qPrintable(receiver.Errors()));
    QVERIFY(receiver.Output().isEmpty());
    QVERIFY(!QFile::exists(folder.filePath("out/data.bin")));  // nothing passes for the file
    // The sender hears of it from the receiver's alert, or from the reset
    // of a receiver that ended before the alert was read.
    QVERIFY2(WaitFor([&] {
               const QString said = sender.Process->Errors();
               return said.contains(QStringLiteral("Salattu yhteys vastaanottajaan")) ||
                      said.contains(QStringLiteral("katkesi kesken siirron"));
             }),
             qPrintable(sender.Process->Errors()));
  }

  // A NAME.part found in the output folder is continued by itself, from a
  // source that still begins with it; one from another version of the file
  // is written anew.
  void aPartFileFromBeforeIsContinued_data() {
    QTest::addColumn<bool>("sameSource");
    QTest::addColumn<QString>("said");
    QTest::newRow("same source") << true << "Lähettäjä jatkaa kohdasta 3145728.";
    QTest::newRow("source changed since") << false << "ladataan alusta";
  }

  void aPartFileFromBeforeIsContinued() {
    QFETCH(bool, sameSource);
    QFETCH(QString, said);
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(9 * kMiB, 79);
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString saved = folder.filePath("out/data.bin");
    WriteFile(saved + ".part", sameSource ? content.left(3 * kMiB) : RandomBytes(3 * kMiB, 83));
    RunningSender sender = StartSenderOf(folder.filePath("data.bin"), content);
    QVERIFY(sender.Port);
    Cli receiver({"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("out")});
    QVERIFY(receiver.Finish());
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QVERIFY2(receiver.Errors().contains(said), qPrintable(receiver.Errors()));
    QCOMPARE(ReadFile(saved), content);
    QVERIFY(!QFile::exists(saved + ".part"));
    QCOMPARE(QString::fromLatin1(receiver.Output()), DigestLine(content, saved));
  }

  void aPartialFileOfAChangedSourceIsNotSpliced() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(4 * kMiB, 89);
    QByteArray partial = content.left(kMiB);
    partial[1000] = char(~partial[1000]);
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString path = folder.filePath("out/data.bin");
    WriteFile(path, partial);
    RunningSender sender = StartSenderOf(folder.filePath("data.bin"), content, {"--keep-serving"});
    QVERIFY(sender.Port);
    Cli resumed({"receive", "--port", QString::number(sender.Port), "--resume", path});
    QVERIFY(resumed.Finish());
    QCOMPARE(resumed.ExitCode(), 1);
    QVERIFY2(resumed.Errors().contains(QStringLiteral("lähettäjän tiedosto on muuttunut")), qPrintable(resumed.Errors()));
    QCOMPARE(ReadFile(path), partial);
  }

  // The connection breaks again and again: the receiver connects anew at
  // once and goes on each time, until the whole file is checked.
  void aBreakMidTransferIsResumedByItself() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(16 * kMiB, 97);
    RunningSender sender = StartSenderOf(folder.filePath("data.bin"), content);
    QVERIFY(sender.Port);
    TestProxy proxy(sender.Port);
    proxy.ResetAfter(5 * kMiB);
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString saved = folder.filePath("out/data.bin");
    Cli receiver({"receive", "--port", QString::number(proxy.Port()), "--output", folder.filePath("out")});
    QVERIFY(receiver.Finish());
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QVERIFY(proxy.Resets() >= 3);
    QVERIFY2(receiver.Errors().contains(QStringLiteral("yhdistetään uudelleen")), qPrintable(receiver.Errors()));
    QCOMPARE(ReadFile(saved), content);
    QCOMPARE(QString::fromLatin1(receiver.Output()), DigestLine(content, saved));
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 0);
  }

  // The sender's program is killed mid-transfer and started again: the
  // receiver keeps trying, and the new sender checks the partial file's
  // hash against its file, read from disk, before it goes on.
  void aSenderKilledAndStartedAgainIsResumed_data() {
    QTest::addColumn<bool>("restart");
    QTest::newRow("started again") << true;
    QTest::newRow("never back") << false;
  }

  void aSenderKilledAndStartedAgainIsResumed() {
    QFETCH(bool, restart);
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(24 * kMiB, 101);
    const QString source = folder.filePath("data.bin");
    WriteFile(source, content);
    const quint16 port = UnusedPort();
    std::unique_ptr<Cli> sender = SenderOn(port, source);
    QVERIFY(sender);
    TestProxy proxy(port);
    proxy.HoldAfter(4 * kMiB);
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString saved = folder.filePath("out/data.bin");
    const QStringList retry = restart ? QStringList() : QStringList{"--retry-for", "1"};
    Cli receiver(QStringList{"receive", "--port", QString::number(proxy.Port()), "--output", folder.filePath("out")} +
                 retry);
    QVERIFY(WaitFor([&] { return proxy.Holding() && FileSize(saved + ".part") >= 3 * kMiB; }));
    sender->Signal(SIGKILL);
    QVERIFY(sender->Finish());
    proxy.Release();
    proxy.ResetAll();
    if (restart) {
      QVERIFY(receiver.WaitForError(QStringLiteral("Yhdistetään uudelleen")));
      sender = SenderOn(port, source);
      QVERIFY(sender);
      QVERIFY(receiver.Finish());
      QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
      QCOMPARE(ReadFile(saved), content);
      QCOMPARE(QString::fromLatin1(receiver.Output()), DigestLine(content, saved));
      QVERIFY(sender->Finish());
      QCOMPARE(sender->ExitCode(), 0);
      return;
    }
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    QVERIFY2(receiver.Errors().contains(QStringLiteral("eikä palannut 1 sekunnissa")), qPrintable(receiver.Errors()));
    const QByteArray kept = ReadFile(saved + ".part");
    QVERIFY(kept.size() >= 3 * kMiB && content.startsWith(kept));
  }

  // A file past 4 GiB, made of holes but for its ends, goes whole and
  // checked, and a partial file past 4 GiB is continued from there. Little
  // lies beyond 4 GiB: every byte is hashed on both sides.
  void filesPast4GiBGoWholeAndResumePastIt_data() {
    QTest::addColumn<qint64>("partial");
    QTest::newRow("whole") << 0LL;
    QTest::newRow("resumed past 4 GiB") << (4LL << 30) + 12345;
  }

  void filesPast4GiBGoWholeAndResumePastIt() {
    QFETCH(qint64, partial);
    QTemporaryDir folder;
    const qint64 size = (4LL << 30) + 2 * kMiB + 17;
    const QByteArray head = RandomBytes(kMiB, 103);
    const QByteArray tail = RandomBytes(kMiB, 107);
    const QString source = folder.filePath("iso.bin");
    QVERIFY(SparseFile(source, size, head, tail));
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString saved = folder.filePath("out/iso.bin");
    if (partial > 0) QVERIFY(SparseFile(saved + ".part", partial, head, {}));
    RunningSender sender = StartSender(source);
    QVERIFY(sender.Port);
    Cli receiver({"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("out")});
    // Every byte is hashed and, between two Vilkkula programs, encrypted on
    // both sides: generous on a machine busy with the other tests.
    QVERIFY(receiver.Finish(300000));
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QVERIFY(receiver.Errors().contains(QStringLiteral("SHA-256 tarkistettu")));
    if (partial > 0) QVERIFY(receiver.Errors().contains(QStringLiteral("kohdasta %1").arg(partial)));
    QCOMPARE(FileSize(saved), size);
    QVERIFY(SameBytesAt(saved, 0, head));
    QVERIFY(SameBytesAt(saved, size - tail.size(), tail));
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(CliStreamedTest)
#include "CliStreamedTest.moc"
