// vilkkula-cli sending several files and folders to vilkkula-cli: a tree
// with every kind of entry arrives identical in content, permission bits
// and times, links and special files listed as skipped; a taken name gets a
// new one and a planted link is never followed; a break resumes mid-tree
// without sending a finished file again; a source file that changed is
// refused by name, never spliced; a hostile manifest writes nothing; and a
// receiver that is not Vilkkula is told it can take only one file.

#include "CliRunner.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"
#include "TreePackets.h"
#include "TreeTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QBuffer>
#include <QRegularExpression>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

QByteArray Local(const QString& path) { return QFile::encodeName(path); }

RunningSender StartTreeSender(const QStringList& paths, const QStringList& options = {}) {
  RunningSender sender;
  sender.Port = UnusedPort();
  sender.Process = std::make_unique<Cli>(QStringList{"send"} + paths + QStringList{"--port", QString::number(sender.Port)} +
                                         options);
  if (!sender.Process->WaitForError(QStringLiteral("portti: %1").arg(sender.Port))) sender.Port = 0;
  return sender;
}

}  // namespace

class CliTreeTest : public QObject {
  Q_OBJECT
 private slots:
  // Files of every size class and bits, nested and empty folders, a folder
  // without write permission, a second top-level file; a link and a FIFO
  // that are listed as skipped.
  void everyKindOfEntryArrivesIdentical_data() {
    QTest::addColumn<bool>("verify");
    QTest::newRow("checked") << true;
    QTest::newRow("--no-verify") << false;
  }
  void everyKindOfEntryArrivesIdentical() {
    QFETCH(bool, verify);
    QTemporaryDir folder;
    const QString source = folder.filePath("src");
    QVERIFY(Put(source + "/kuvat/kesä.jpg", RandomBytes(3 * kMiB + 17, 1), 0640, kFixedTime - 5));
    QVERIFY(Put(source + "/kuvat/tyhjä tiedosto", {}, 0600));
    QVERIFY(Put(source + "/kuvat/ohjelma.sh", "#!/bin/sh\necho hei\n", 0755));
    QVERIFY(Put(source + "/kuvat/syvä/syvempi/luku.txt", "vain luettava", 0444, 1));
    QVERIFY(QDir().mkpath(source + "/kuvat/tyhjä kansio"));
    QVERIFY(SetStatus(source + "/kuvat/tyhjä kansio", 0700, kFixedTime + 1, 0));
    QVERIFY(SetStatus(source + "/kuvat/syvä/syvempi", 0555, kFixedTime + 2, 0));
    QVERIFY(SetStatus(source + "/kuvat/syvä", 0750, kFixedTime + 3, 0));
    QCOMPARE(::symlink("/etc/passwd", Local(source + "/kuvat/linkki").constData()), 0);
    QCOMPARE(::mkfifo(Local(source + "/kuvat/putki").constData(), 0600), 0);
    QVERIFY(SetStatus(source + "/kuvat", 0755, kFixedTime + 4, 0));
    QVERIFY(Put(source + "/muistio.txt", "muista maito", 0644, kFixedTime + 6));
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString output = folder.filePath("out");

    const QStringList noVerify = verify ? QStringList() : QStringList{"--no-verify"};
    RunningSender sender = StartTreeSender({source + "/kuvat", source + "/muistio.txt"}, noVerify);
    QVERIFY(sender.Port);
    QVERIFY(ReceiveFrom(sender, QStringList{"--output", output} + noVerify));
    const QString said = sender.Process->Errors();
    QVERIFY2(said.contains(QStringLiteral("Ohitetaan %1: symbolinen linkki").arg(source + "/kuvat/linkki")), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("Ohitetaan %1: nimetty putki").arg(source + "/kuvat/putki")), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("5 tiedostoa, 3.0 Mt")), qPrintable(said));

    QStringList expected = Describe(source);
    expected.removeIf([](const QString& line) { return line.startsWith("kuvat/linkki") || line.startsWith("kuvat/putki"); });
    // The folder's own time changed as the link and the FIFO were made in it: set again above, so equal.
    QCOMPARE(Describe(output), expected);
    QVERIFY(SameContents(source, output));
    ::chmod(Local(source + "/kuvat/syvä/syvempi").constData(), 0755);
    ::chmod(Local(output + "/kuvat/syvä/syvempi").constData(), 0755);
  }

  // Between two programs that know the code, the tree goes through the
  // private channel, as a single file does.
  void theTreeGoesPrivately() {
    QTemporaryDir folder;
    QVERIFY(Put(folder.filePath("src/kuvat/a.txt"), "salainen"));
    QVERIFY(QDir(folder.path()).mkdir("out"));
    RunningSender sender = StartTreeSender({folder.filePath("src/kuvat")});
    QVERIFY(sender.Port);
    Cli receiver({"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("out")});
    QVERIFY(receiver.Finish());
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QVERIFY2(receiver.Errors().contains(QStringLiteral("on salattu koodilla")), qPrintable(receiver.Errors()));
    QVERIFY(sender.Process->Finish());
    QVERIFY2(sender.Process->Errors().contains(QStringLiteral("on salattu koodilla")),
             qPrintable(sender.Process->Errors()));
    QCOMPARE(ReadFile(folder.filePath("out/kuvat/a.txt")), QByteArray("salainen"));
  }

  // A folder alone goes as a transfer of its own, an empty one too.
  void aFolderAloneGoes() {
    QTemporaryDir folder;
    QVERIFY(QDir().mkpath(folder.filePath("src/tyhjä")));
    QVERIFY(SetStatus(folder.filePath("src/tyhjä"), 0710, kFixedTime, 0));
    QVERIFY(QDir(folder.path()).mkdir("out"));
    RunningSender sender = StartTreeSender({folder.filePath("src/tyhjä")});
    QVERIFY(sender.Port);
    QVERIFY(ReceiveFrom(sender, {"--output", folder.filePath("out")}));
    QCOMPARE(Describe(folder.filePath("out")), Describe(folder.filePath("src")));
  }

  // A name taken in the output folder gets a new one, and a link planted
  // there is never followed: with --overwrite the transfer is refused
  // before anything is written.
  void takenNamesAndPlantedLinks_data() {
    QTest::addColumn<bool>("overwrite");
    QTest::newRow("new names") << false;
    QTest::newRow("--overwrite") << true;
  }
  void takenNamesAndPlantedLinks() {
    QFETCH(bool, overwrite);
    QTemporaryDir folder;
    QVERIFY(Put(folder.filePath("src/kuvat/uusi.jpg"), "uusi"));
    QVERIFY(Put(folder.filePath("src/muistio.txt"), "uusi muistio"));
    QVERIFY(Put(folder.filePath("out/muistio.txt"), "vanha muistio"));
    QVERIFY(QDir().mkpath(folder.filePath("outside")));
    QCOMPARE(::symlink("../outside", Local(folder.filePath("out/kuvat")).constData()), 0);
    RunningSender sender = StartTreeSender({folder.filePath("src/kuvat"), folder.filePath("src/muistio.txt")});
    QVERIFY(sender.Port);
    Cli receiver(QStringList{"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("out")} +
                 (overwrite ? QStringList{"--overwrite"} : QStringList()));
    QVERIFY(receiver.Finish());
    QCOMPARE(QDir(folder.filePath("outside")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    if (overwrite) {
      QCOMPARE(receiver.ExitCode(), 1);
      QVERIFY2(receiver.Errors().contains("kuvat"), qPrintable(receiver.Errors()));
      QCOMPARE(ReadFile(folder.filePath("out/muistio.txt")), QByteArray("vanha muistio"));
      QCOMPARE(QDir(folder.filePath("out")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
               (QStringList{"kuvat", "muistio.txt"}));
      sender.Process->Signal(SIGINT);
      QVERIFY(sender.Process->Finish());
      return;
    }
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QVERIFY2(receiver.Errors().contains(QStringLiteral("kuvat on jo olemassa; tallennetaan nimellä kuvat (2)")),
             qPrintable(receiver.Errors()));
    QCOMPARE(ReadFile(folder.filePath("out/kuvat (2)/uusi.jpg")), QByteArray("uusi"));
    QCOMPARE(ReadFile(folder.filePath("out/muistio (2).txt")), QByteArray("uusi muistio"));
    QCOMPARE(ReadFile(folder.filePath("out/muistio.txt")), QByteArray("vanha muistio"));
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 0);
  }

  // Each connection is reset a few megabytes in: the receiver comes back
  // each time and goes on mid-file, and the tree arrives whole.
  void aBreakMidTreeIsResumedWhereItStopped() {
    QTemporaryDir folder;
    for (int file = 0; file < 8; ++file) {
      QVERIFY(Put(folder.filePath(QStringLiteral("src/kuvat/%1/kuva.bin").arg(file)), RandomBytes(3 * kMiB + file, 200 + file)));
    }
    QVERIFY(Put(folder.filePath("src/kuvat/pieni.txt"), "pieni"));
    QVERIFY(QDir(folder.path()).mkdir("out"));
    RunningSender sender = StartTreeSender({folder.filePath("src/kuvat")});
    QVERIFY(sender.Port);
    TestProxy proxy(sender.Port);
    proxy.ResetAfter(5 * kMiB);
    Cli receiver({"receive", "--port", QString::number(proxy.Port()), "--output", folder.filePath("out")});
    QVERIFY(receiver.Finish());
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QVERIFY(proxy.Resets() >= 4);
    QVERIFY(SameContents(folder.filePath("src"), folder.filePath("out")));
    QCOMPARE(Describe(folder.filePath("out")), Describe(folder.filePath("src")));
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 0);
    // Every resume went on from where the last one stopped, never from a
    // file that had already come: the files go in the order of their names.
    const QString said = receiver.Errors();
    const QRegularExpression resume(QStringLiteral("pyydetään jatkamaan tiedostosta (\\S+) kohdasta (\\d+)"));
    std::pair<QString, qint64> last;
    int resumes = 0;
    for (auto match = resume.globalMatch(said); match.hasNext(); ++resumes) {
      const QRegularExpressionMatch found = match.next();
      const std::pair<QString, qint64> at{found.captured(1), found.captured(2).toLongLong()};
      QVERIFY2(at > last, qPrintable(said));
      last = at;
    }
    QVERIFY2(resumes >= 4, qPrintable(said));
  }

  // While the connection is down, the file under way and one still to come
  // change: the first is refused and the second skipped, each named, never
  // spliced; the rest arrives and both programs say the transfer failed.
  void aChangedSourceFileIsRefusedByName() {
    QTemporaryDir folder;
    const QString source = folder.filePath("src/kuvat");
    const QByteArray a = RandomBytes(4 * kMiB, 301);
    QVERIFY(Put(source + "/a.bin", a));
    QVERIFY(Put(source + "/b.bin", RandomBytes(4 * kMiB, 302)));
    QVERIFY(Put(source + "/c.bin", RandomBytes(4 * kMiB, 303)));
    const QByteArray d = RandomBytes(4 * kMiB, 304);
    QVERIFY(Put(source + "/d.bin", d));
    QVERIFY(Put(source + "/e.txt", "pieni"));  // small: sent whole, in a packet of small files
    QVERIFY(Put(source + "/f.txt", "toinen"));
    QVERIFY(QDir(folder.path()).mkdir("out"));
    RunningSender sender = StartTreeSender({source});
    QVERIFY(sender.Port);
    TestProxy proxy(sender.Port);
    proxy.HoldAfter(6 * kMiB);
    Cli receiver({"receive", "--port", QString::number(proxy.Port()), "--output", folder.filePath("out")});
    QVERIFY(WaitFor([&] {
      return proxy.Holding() && QFile::exists(folder.filePath("out/kuvat/a.bin")) &&
             FileSize(folder.filePath("out/kuvat/b.bin.part")) >= kMiB;
    }));
    WriteFile(source + "/b.bin", RandomBytes(4 * kMiB + 1, 305));  // another size
    WriteFile(source + "/c.bin", RandomBytes(4 * kMiB, 306));      // the same size, another time
    WriteFile(source + "/e.txt", "PIENI");
    proxy.Release();
    proxy.ResetAll();
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    const QString said = receiver.Errors();
    QVERIFY2(said.contains(QStringLiteral("Tiedosto kuvat/b.bin epäonnistui: tiedosto muuttui lähettäjällä")), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("Tiedosto kuvat/c.bin epäonnistui: tiedosto muuttui lähettäjällä")), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("Tiedosto kuvat/e.txt epäonnistui: tiedosto muuttui lähettäjällä")), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("3 tiedostoa ei tullut perille ehjänä: kuvat/b.bin, kuvat/c.bin, kuvat/e.txt")),
             qPrintable(said));
    QCOMPARE(ReadFile(folder.filePath("out/kuvat/a.bin")), a);
    QCOMPARE(ReadFile(folder.filePath("out/kuvat/d.bin")), d);
    QCOMPARE(ReadFile(folder.filePath("out/kuvat/f.txt")), QByteArray("toinen"));
    QCOMPARE(QDir(folder.filePath("out/kuvat")).entryList(QDir::Files), (QStringList{"a.bin", "d.bin", "f.txt"}));
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 1);
    QVERIFY2(sender.Process->Errors().contains(QStringLiteral("kuvat/b.bin, kuvat/c.bin, kuvat/e.txt")),
             qPrintable(sender.Process->Errors()));
  }

  // A sender that lists paths out of the folder, or a file and a folder of
  // one name, gets its offer refused, and nothing is written anywhere.
  void aHostileManifestWritesNothing_data() {
    QTest::addColumn<QByteArray>("offer");
    const auto entry = [](std::vector<QByteArray> path, TreeEntryKind kind) {
      TreeEntry made;
      made.Path = std::move(path);
      made.Kind = kind;
      return made;
    };
    const auto offer = [](std::vector<TreeEntry> entries) {
      TreeManifest manifest;
      for (const TreeEntry& made : entries) {
        if (made.Path.size() == 1) manifest.TopNames.push_back(made.Path.front());
      }
      manifest.Entries = std::move(entries);
      return EncodeTreeManifest(manifest);
    };
    QTest::newRow("dot dot") << offer({entry({".."}, TreeEntryKind::Folder), entry({"..", "x"}, TreeEntryKind::File)});
    QTest::newRow("absolute") << offer({entry({"/tmp/x"}, TreeEntryKind::File)});
    QTest::newRow("nul") << offer({entry({QByteArray("x\0y", 3)}, TreeEntryKind::File)});
    QTest::newRow("control") << offer({entry({"x\x1b[2J"}, TreeEntryKind::File)});
    QTest::newRow("300 bytes") << offer({entry({QByteArray(300, 'x')}, TreeEntryKind::File)});
    QTest::newRow("file and folder") << offer({entry({"x"}, TreeEntryKind::Folder), entry({"x"}, TreeEntryKind::File)});
  }
  void aHostileManifestWritesNothing() {
    QFETCH(QByteArray, offer);
    QTemporaryDir folder;
    QVERIFY(QDir().mkpath(folder.filePath("deep/out")));
    QObject context;  // the offer's turn ends with the test
    TSimpleTCPServerm server;
    server.SetExtensionCapabilities(kCapStreamed | kCapSha256 | kCapAutoResume | kCapTree);
    server.OnServerGetUserName = [&](TSimpleTCPServerClient& client, bool&, const QByteArray&, const QByteArray&) {
      TSimpleTCPServerClient* const registered = &client;
      QTimer::singleShot(0, &context, [&server, registered, offer] {
        QBuffer data;
        data.setData(offer);
        data.open(QIODevice::ReadOnly);
        server.SendPacketToClient(*registered, pidExtTreeOffer, qint32(offer.size()), &data, true);
      });
    };
    quint16 port = 0;
    QVERIFY(Listen(server, port));
    Cli receiver({"receive", "--port", QString::number(port), "--output", folder.filePath("deep/out"), "--retry-for", "0"});
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    QVERIFY2(receiver.Errors().contains(QStringLiteral("luettelo hylättiin, eikä mitään kirjoitettu")),
             qPrintable(receiver.Errors()));
    QCOMPARE(Describe(folder.path()).size(), 2);  // deep and deep/out, nothing else
  }

  // Several paths, and a receiver that knows only the described protocol:
  // the sender says it can take one file only and ends with 2.
  void aDescribedReceiverIsToldItTakesOneFile() {
    QTemporaryDir folder;
    QVERIFY(Put(folder.filePath("a.txt"), "a"));
    QVERIFY(Put(folder.filePath("b.txt"), "b"));
    RunningSender sender = StartTreeSender({folder.filePath("a.txt"), folder.filePath("b.txt")});
    QVERIFY(sender.Port);
    RawSocket peer = RawSocket::ConnectTo(sender.Port);
    QCOMPARE(peer.ReadFrame(), Frame(pidRequestUserName));
    peer.Write(Frame(pidUserName, EncodeUserName("User1", "Room1")));
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 2);
    QVERIFY2(sender.Process->Errors().contains(QStringLiteral("ottaa vastaan vain yhden tiedoston kerrallaan")),
             qPrintable(sender.Process->Errors()));
    // Nothing of the files reached it.
    const QByteArray got = peer.ReadAvailable();
    QVERIFY(!got.contains("a.txt") && !got.contains("b.txt"));
  }
};

QTEST_GUILESS_MAIN(CliTreeTest)
#include "CliTreeTest.moc"
