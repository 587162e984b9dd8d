// The window with several files and folders: picked in "Etsi tiedosto" or
// dropped, shown with their count and total size, sent to vilkkula-cli and
// to another window, received from vilkkula-cli into a folder the user
// chooses after one question, identical in content, bits and times; a
// break mid-tree resumed by itself; a receiver that stops mid-tree tells
// its sender at once; the sending gauge follows what the receiver reports
// it has, bounded by what it was sent; a receiver that takes one file at a
// time told so and sent nothing.

#include "CliRunner.h"
#include "ExtensionPackets.h"
#include "FileUnit.h"
#include "ProgressReport.h"
#include "ResumePackets.h"
#include "ServerEndpoint.h"
#include "TreePackets.h"
#include "TreeTestSupport.h"
#include "WindowTestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <csignal>
#include <unistd.h>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kLongWaitMs = 120000;

const QString kOneFileOnly = QStringLiteral(
    "Vastaanottaja ottaa vastaan vain yhden tiedoston kerrallaan: se ei ole Vilkkula, tai se ei ota vastaan "
    "useita tiedostoja eikä kansioita. Mitään ei lähetetty. Valitse lähetettäväksi yksi tiedosto kerrallaan.");

// A tree of every kind of entry the window sends: nested and empty folders,
// files of several sizes, bits and times, and a link that is skipped.
// Returns the paths to pick: the folder and two files beside it; nothing
// when the tree could not be made.
QStringList MakeSource(const QString& source, qint64 bigSize = 3 * kMiB + 17) {
  const bool made =
      Put(source + "/kuvat/kesä.jpg", RandomBytes(bigSize, 1), 0640, kFixedTime - 5) &&
      Put(source + "/kuvat/tyhjä tiedosto", {}, 0600) &&
      Put(source + "/kuvat/syvä/ohjelma.sh", "#!/bin/sh\necho hei\n", 0755) &&
      QDir().mkpath(source + "/kuvat/tyhjä kansio") &&
      SetStatus(source + "/kuvat/tyhjä kansio", 0700, kFixedTime + 1, 0) &&
      SetStatus(source + "/kuvat/syvä", 0750, kFixedTime + 3, 0) &&
      ::symlink("/etc/passwd", QFile::encodeName(source + "/kuvat/linkki").constData()) == 0 &&
      SetStatus(source + "/kuvat", 0755, kFixedTime + 4, 0) &&
      Put(source + "/muistio.txt", "muista maito", 0644, kFixedTime + 6) &&
      Put(source + "/toinen.txt", RandomBytes(70000, 2), 0664, kFixedTime + 7);
  if (!made) return {};
  return {source + "/kuvat", source + "/muistio.txt", source + "/toinen.txt"};
}

// The source as it arrives: everything but the link.
QStringList Arriving(const QString& source) {
  QStringList lines = Describe(source);
  lines.removeIf([](const QString& line) { return line.startsWith("kuvat/linkki"); });
  return lines;
}

// What MakeSource lists: five files and their bytes.
const QString kTotals = TreeTotalsText(5, 3 * kMiB + 17 + 19 + 12 + 70000);

bool AgreedTree(const TForm1& receiver) { return receiver.Client1.Agreed(kCapStreamed | kCapTree); }

QString Totals(const Window& window) { return window.Form.Label7.text(); }

// "12,3 Mt/s, noin 40 s jäljellä" and its kin.
const QRegularExpression kRateLine(QStringLiteral(
    R"(^\d+(,\d)? (t|kt|Mt|Gt)/s, noin (\d+ s|\d+ min \d+ s|\d+ h \d\d min) jäljellä$)"));

// A receiver that takes trees and reports its progress, registered at the
// window's sender, with a small receive buffer so that the sender cannot
// hand it much ahead.
bool RegisterTreeReporting(RawSocket& peer, quint16 port) {
  peer = RawSocket::ConnectTo(port, 16 * 1024);
  if (peer.ReadFrame() != Frame(pidRequestUserName)) return false;
  peer.Write(Frame(pidExtHello, EncodeHello({kExtensionVersion, kAllCapabilities | kCapTree | kCapProgress})) +
             Frame(pidUserName, EncodeUserName("User1", "room")));
  return FrameId(peer.ReadFrame()) == pidExtHello && peer.ReadFrame() == Frame(pidAccepted);
}

// Reads frames up to the first of id; its payload, or nothing.
std::optional<QByteArray> ReadUpTo(RawSocket& peer, qint32 id, QList<qint32>* seen = nullptr) {
  for (;;) {
    const QByteArray frame = peer.ReadFrame();
    if (frame.isEmpty()) return std::nullopt;
    if (seen) seen->append(FrameId(frame));
    if (FrameId(frame) == id) return FramePayload(frame);
  }
}

}  // namespace

class WindowTestTree : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    QVERIFY(QFileInfo(CliPath()).isExecutable());
    // The window's sender uses the code the cli's receivers are given.
    qputenv("VILKKULA_CODE", kTestCode);
  }

  // Several files picked in "Etsi tiedosto" show their count and total
  // size, and the skipped link is told; one file picked goes as ever.
  void pickingSeveralShowsTheirTotals() {
    QTemporaryDir folder;
    const QStringList paths = MakeSource(folder.filePath("src"), 12 * kMiB);
    QVERIFY(!paths.isEmpty());
    Window sending;
    sending.Dialogs.AnswerFiles(paths);
    sending.Form.EtsiBtn.click();
    QCOMPARE(Totals(sending), TreeTotalsText(5, 12 * kMiB + 12 + 70000 + 19));
    QCOMPARE(sending.Form.Label1.text(), QStringLiteral("Lähetettävät tiedostot: kuvat, muistio.txt, toinen.txt"));
    QCOMPARE(sending.Dialogs.Messages().size(), 1);
    QVERIFY2(sending.Dialogs.Messages().constFirst().contains(folder.filePath("src/kuvat/linkki") +
                                                              QStringLiteral(": symbolinen linkki")),
             qPrintable(sending.Dialogs.Messages().constFirst()));

    Choose(sending, paths[1]);
    QCOMPARE(sending.Form.Label1.text(), QStringLiteral("Lähetettävä tiedosto: ") + paths[1]);
    QCOMPARE(Totals(sending), QStringLiteral("Tiedoston koko: ") + FileSizeText(12));
  }

  // Dropping several files, or one folder, offers them all; one dropped
  // file is chosen as ever.
  void droppingSeveralOffersThemAll_data() {
    QTest::addColumn<QStringList>("dropped");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("totals");
    QTest::newRow("two files") << QStringList{"muistio.txt", "toinen.txt"}
                               << QStringLiteral("Lähetettävät tiedostot: muistio.txt, toinen.txt")
                               << TreeTotalsText(2, 70012);
    QTest::newRow("a folder") << QStringList{"kuvat"} << QStringLiteral("Lähetettävät tiedostot: kuvat")
                              << TreeTotalsText(3, 3 * kMiB + 17 + 19);
    QTest::newRow("one file") << QStringList{"muistio.txt"} << QString() << QStringLiteral("Tiedoston koko: ") + FileSizeText(12);
  }
  void droppingSeveralOffersThemAll() {
    QFETCH(QStringList, dropped);
    QFETCH(QString, caption);
    QFETCH(QString, totals);
    QTemporaryDir folder;
    QVERIFY(!MakeSource(folder.filePath("src")).isEmpty());
    Window sending;
    QList<QUrl> urls;
    for (const QString& name : dropped) urls << QUrl::fromLocalFile(folder.filePath("src/" + name));
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&sending.Form, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&sending.Form, &drop);
    QCOMPARE(sending.Form.Label1.text(),
             caption.isEmpty() ? QStringLiteral("Lähetettävä tiedosto: ") + urls[0].toLocalFile() : caption);
    QCOMPARE(Totals(sending), totals);
  }

  // The window sends a folder and two files to vilkkula-cli, which
  // recreates them identical.
  void theWindowSendsATreeToVilkkulaCli() {
    QTemporaryDir folder;
    const QString source = folder.filePath("src");
    const QStringList paths = MakeSource(source);
    QVERIFY(!paths.isEmpty());
    QVERIFY(QDir(folder.path()).mkdir("out"));
    Window sending;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    sending.Dialogs.AnswerFiles(paths);
    sending.Form.EtsiBtn.click();
    Cli receiver({"receive", "--port", QString::number(port), "--output", folder.filePath("out")});
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
    sending.Form.LahetaBtn.click();
    QVERIFY(receiver.Finish());
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().size() == 2; }));
    QCOMPARE(sending.Dialogs.Messages().constLast(),
             QStringLiteral("Tiedostot lähetetty onnistuneesti! (%1)").arg(kTotals));
    QCOMPARE(Describe(folder.filePath("out")), Arriving(source));
    QVERIFY(SameContents(source, folder.filePath("out")));
    QVERIFY(sending.Dialogs.Errors().isEmpty());
    QVERIFY(sending.Form.EtsiBtn.isEnabled());
  }

  // A window sends to a window: one question with the totals, a folder
  // chosen, a name that is taken there gets a new one, and the arrival is
  // told with the folder.
  void aWindowSendsATreeToAWindow() {
    QTemporaryDir folder;
    const QString source = folder.filePath("src");
    const QStringList paths = MakeSource(source);
    QVERIFY(!paths.isEmpty());
    const QString output = folder.filePath("out");
    QVERIFY(Put(output + "/muistio.txt", "vanha muistio"));
    Window sending;
    Window receiving;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    QVERIFY(StartReceiving(receiving.Form, port));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled() && AgreedTree(receiving.Form); }));
    sending.Dialogs.AnswerFiles(paths);
    sending.Form.EtsiBtn.click();
    receiving.Dialogs.AnswerYesNo(true);
    receiving.Dialogs.AnswerFile(output);
    sending.Form.LahetaBtn.click();
    QVERIFY(WaitFor([&] { return receiving.Dialogs.Messages().size() == 1; }));
    QCOMPARE(receiving.Dialogs.Questions(),
             QStringList{QStringLiteral("Uusia tiedostoja ladattavana: %1\nNimet: kuvat, muistio.txt, toinen.txt\n\n"
                                        "Otetaanko ne vastaan?")
                             .arg(kTotals)});
    QCOMPARE(receiving.Dialogs.Texts(ScriptedDialogs::Kind::Folder),
             QStringList{QStringLiteral("Kansio, johon tiedostot tallennetaan")});
    QCOMPARE(receiving.Dialogs.Messages().constFirst(),
             QStringLiteral("Tiedostot vastaanotettu ja tarkistettu.\n\n%1\nKansio: %2\n"
                            "muistio.txt oli jo olemassa; tallennettiin nimellä muistio (2).txt")
                 .arg(kTotals, output));
    QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().size() == 2; }));
    QCOMPARE(ReadFile(output + "/muistio.txt"), QByteArray("vanha muistio"));
    QCOMPARE(ReadFile(output + "/muistio (2).txt"), QByteArray("muista maito"));
    QVERIFY(::unlink(QFile::encodeName(output + "/muistio.txt").constData()) == 0);
    QVERIFY(QFile::rename(output + "/muistio (2).txt", output + "/muistio.txt"));
    QCOMPARE(Describe(output), Arriving(source));
    QVERIFY(SameContents(source, output));
    QVERIFY(receiving.Dialogs.Errors().isEmpty() && sending.Dialogs.Errors().isEmpty());
    QVERIFY(receiving.Form.AvaaBtn.isEnabled() && !receiving.Form.ClientGauge.isVisible());
  }

  // The receiving window's user says no: nothing is written, and the
  // sending window says so and is ready again. Then a file listed is gone
  // by the time it is sent: it fails by name on both sides, the rest
  // arrives.
  void aTreeDeclinedThenOneFileFailing() {
    QTemporaryDir folder;
    const QString source = folder.filePath("src");
    const QStringList paths = MakeSource(source);
    QVERIFY(!paths.isEmpty());
    const QString output = folder.filePath("out");
    QVERIFY(QDir().mkpath(output));
    Window sending;
    Window receiving;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    QVERIFY(StartReceiving(receiving.Form, port));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled() && AgreedTree(receiving.Form); }));
    sending.Dialogs.AnswerFiles(paths);
    sending.Form.EtsiBtn.click();
    receiving.Dialogs.AnswerYesNo(false);
    sending.Form.LahetaBtn.click();
    QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().size() == 2; }));
    QCOMPARE(sending.Dialogs.Messages().constLast(), QStringLiteral("Vastaanottaja ei ottanut tiedostoja vastaan."));
    QVERIFY(sending.Form.LahetaBtn.isEnabled() && sending.Form.EtsiBtn.isEnabled());
    QCOMPARE(QDir(output).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

    QVERIFY(QFile::remove(source + "/kuvat/syvä/ohjelma.sh"));
    receiving.Dialogs.AnswerYesNo(true);
    receiving.Dialogs.AnswerFile(output);
    sending.Form.LahetaBtn.click();
    QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().size() == 3; }));
    QCOMPARE(sending.Dialogs.Messages().constLast(),
             QStringLiteral("Tiedostojen lähetys epäonnistui osittain: nämä eivät tulleet perille ehjänä (1): "
                            "kuvat/syvä/ohjelma.sh"));
    QVERIFY(WaitFor([&] { return receiving.Dialogs.Errors().size() == 1; }));
    QCOMPARE(receiving.Dialogs.Errors().constFirst(),
             QStringLiteral("Nämä tiedostot eivät tulleet perille ehjänä (1): kuvat/syvä/ohjelma.sh\n"
                            "Muut tallennettiin kansioon %1.")
                 .arg(output));
    QVERIFY(!QFile::exists(output + "/kuvat/syvä/ohjelma.sh") && !QFile::exists(output + "/kuvat/syvä/ohjelma.sh.part"));
    QVERIFY(SameContents(source, output));
  }

  // The sending window goes mid-tree and does not come back: the
  // receiving window's attempts end, and it says where the files that came
  // are; the unfinished one stays as NAME.part.
  void aSenderThatDoesNotComeBackEndsTheTree() {
    QTemporaryDir folder;
    const QString source = folder.filePath("src");
    for (int file = 0; file < 3; ++file) {
      QVERIFY(Put(source + QStringLiteral("/kuvat/%1.bin").arg(file), RandomBytes(3 * kMiB, 400 + file)));
    }
    const QString output = folder.filePath("out");
    QVERIFY(QDir().mkpath(output));
    Window receiving;
    receiving.Form.SetRetryTime(std::chrono::milliseconds(1500));
    auto sending = std::make_unique<Window>();
    const quint16 port = StartSending(sending->Form);
    QVERIFY(port != 0);
    TestProxy proxy(port);
    proxy.HoldAfter(4 * kMiB);
    QVERIFY(StartReceiving(receiving.Form, proxy.Port()));
    QVERIFY(WaitFor([&] { return sending->Form.LahetaBtn.isEnabled() && AgreedTree(receiving.Form); }));
    sending->Dialogs.AnswerFiles({source + "/kuvat"});
    sending->Form.EtsiBtn.click();
    receiving.Dialogs.AnswerYesNo(true);
    receiving.Dialogs.AnswerFile(output);
    sending->Form.LahetaBtn.click();
    QVERIFY(WaitFor([&] { return proxy.Holding() && QFile::exists(output + "/kuvat/0.bin"); }));
    sending.reset();
    proxy.Release();
    proxy.ResetAll();
    QVERIFY(WaitFor([&] { return !receiving.Dialogs.Messages().isEmpty(); }));
    QCOMPARE(receiving.Dialogs.Messages(),
             QStringList{QStringLiteral("Yhteys lähettäjään katkesi kesken latauksen, eikä lähettäjä palannut. Valmiit "
                                        "tiedostot ovat kansiossa %1; keskeneräiset jäivät nimille NIMI.part.")
                             .arg(output)});
    QCOMPARE(ReadFile(output + "/kuvat/0.bin"), RandomBytes(3 * kMiB, 400));
    QVERIFY(QFile::exists(output + "/kuvat/1.bin.part"));
    QVERIFY(receiving.Form.KytkeClientBtn.isEnabled() && !receiving.Form.ClientGauge.isVisible());
    QCOMPARE(receiving.Form.Label6.text(), QStringLiteral("Offline"));
    QVERIFY2(receiving.Dialogs.Errors().isEmpty(), qPrintable(receiving.Dialogs.Errors().join(" | ")));
  }

  // One connection, one tree after another: the second, whose list is
  // larger than any data packet, is asked about and arrives as the first.
  void aSecondTreeComesOnTheSameConnection() {
    QTemporaryDir folder;
    const QString first = folder.filePath("first");
    QVERIFY(Put(first + "/a.txt", "a") && Put(first + "/b.txt", "bb"));
    const QString second = folder.filePath("second/paljon");
    QVERIFY(QDir().mkpath(second));
    for (int file = 0; file < 6000; ++file) {
      const QString name = QStringLiteral("%1%2").arg(file, 5, 10, QLatin1Char('0')).arg(QString(200, u'x'));
      QVERIFY(Put(second + "/" + name, {}));
    }
    const QString output = folder.filePath("out");
    QVERIFY(QDir().mkpath(output));
    Window sending;
    Window receiving;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    QVERIFY(StartReceiving(receiving.Form, port));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled() && AgreedTree(receiving.Form); }));
    for (const QStringList& paths : {QStringList{first + "/a.txt", first + "/b.txt"}, QStringList{second}}) {
      sending.Dialogs.AnswerFiles(paths);
      sending.Form.EtsiBtn.click();
      receiving.Dialogs.AnswerYesNo(true);
      receiving.Dialogs.AnswerFile(output);
      const qsizetype arrived = receiving.Dialogs.Messages().size();
      sending.Form.LahetaBtn.click();
      QVERIFY(WaitFor([&] { return receiving.Dialogs.Messages().size() == arrived + 1; }, kLongWaitMs));
      QVERIFY2(receiving.Dialogs.Messages().constLast().startsWith(QStringLiteral("Tiedostot vastaanotettu")),
               qPrintable(receiving.Dialogs.Messages().constLast()));
      QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
    }
    QCOMPARE(ReadFile(output + "/b.txt"), QByteArray("bb"));
    QCOMPARE(QDir(output + "/paljon").entryList(QDir::Files).size(), 6000);
    QVERIFY(receiving.Dialogs.Errors().isEmpty() && sending.Dialogs.Errors().isEmpty());
  }

  // vilkkula-cli sends a folder and a file; the window takes them into the
  // folder chosen. Declined, nothing is written and the sender waits on.
  void theWindowReceivesATreeFromVilkkulaCli() {
    QTemporaryDir folder;
    const QString source = folder.filePath("src");
    const QStringList paths = MakeSource(source);
    QVERIFY(!paths.isEmpty());
    const QString output = folder.filePath("out");
    QVERIFY(QDir(folder.path()).mkdir("out"));
    RunningSender sender;
    sender.Port = UnusedPort();
    sender.Process = std::make_unique<Cli>(QStringList{"send"} + paths + QStringList{"--port", QString::number(sender.Port)});
    QVERIFY(sender.Process->WaitForError(QStringLiteral("portti: %1").arg(sender.Port)));

    Window declining;
    QVERIFY(StartReceiving(declining.Form, sender.Port));
    QVERIFY(WaitFor([&] { return declining.Dialogs.Questions().size() == 1; }));
    QVERIFY(WaitFor([&] { return sender.Process->Errors().contains(QStringLiteral("kieltäytyi")); }));
    declining.Form.KatkaiseBtn.click();
    QCOMPARE(QDir(output).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

    Window receiving;
    receiving.Dialogs.AnswerYesNo(true);
    receiving.Dialogs.AnswerFile(output);
    QVERIFY(StartReceiving(receiving.Form, sender.Port));
    QVERIFY(sender.Process->Finish());
    QVERIFY2(sender.Process->ExitCode() == 0, qPrintable(sender.Process->Errors()));
    QVERIFY(WaitFor([&] { return receiving.Dialogs.Messages().size() == 1; }));
    QVERIFY2(receiving.Dialogs.Messages().constFirst().startsWith(QStringLiteral("Tiedostot vastaanotettu ja tarkistettu.")),
             qPrintable(receiving.Dialogs.Messages().constFirst()));
    QCOMPARE(Describe(output), Arriving(source));
    QVERIFY(SameContents(source, output));
  }

  // Connections reset every few megabytes: the receiving window comes
  // back by itself each time and goes on where it stopped, from
  // vilkkula-cli and from a window alike; nobody is asked anything more.
  void aBreakMidTreeIsResumedByItself_data() {
    QTest::addColumn<bool>("fromWindow");
    QTest::newRow("from vilkkula-cli") << false;
    QTest::newRow("from a window") << true;
  }
  void aBreakMidTreeIsResumedByItself() {
    QFETCH(bool, fromWindow);
    QTemporaryDir folder;
    const QString source = folder.filePath("src");
    for (int file = 0; file < 5; ++file) {
      QVERIFY(Put(source + QStringLiteral("/kuvat/%1/kuva.bin").arg(file), RandomBytes(3 * kMiB + file, 200 + file)));
    }
    QVERIFY(Put(source + "/kuvat/pieni.txt", "pieni"));
    const QString output = folder.filePath("out");
    QVERIFY(QDir(folder.path()).mkdir("out"));

    Window sending;
    std::unique_ptr<Cli> cli;
    quint16 port = 0;
    if (fromWindow) {
      port = StartSending(sending.Form);
      sending.Dialogs.AnswerFiles({source + "/kuvat"});
      sending.Form.EtsiBtn.click();
    } else {
      port = UnusedPort();
      cli = std::make_unique<Cli>(QStringList{"send", source + "/kuvat", "--port", QString::number(port)});
      QVERIFY(cli->WaitForError(QStringLiteral("portti: %1").arg(port)));
    }
    QVERIFY(port != 0);
    TestProxy proxy(port);
    proxy.ResetAfter(5 * kMiB);
    Window receiving;
    receiving.Dialogs.AnswerYesNo(true);
    receiving.Dialogs.AnswerFile(output);
    QVERIFY(StartReceiving(receiving.Form, proxy.Port()));
    if (fromWindow) {
      QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
      sending.Form.LahetaBtn.click();
    }
    QVERIFY(WaitFor([&] { return receiving.Dialogs.Messages().size() == 1; }, kLongWaitMs));
    QVERIFY2(receiving.Dialogs.Messages().constFirst().startsWith(QStringLiteral("Tiedostot vastaanotettu ja tarkistettu.")),
             qPrintable(receiving.Dialogs.Messages().constFirst()));
    QVERIFY(proxy.Resets() >= 2);
    QCOMPARE(Describe(output), Describe(source));
    QVERIFY(SameContents(source, output));
    QCOMPARE(receiving.Dialogs.Questions().size(), 1);
    QVERIFY(receiving.Dialogs.Errors().isEmpty());
    if (fromWindow) {
      QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().size() == 1; }));
      QCOMPARE(sending.Dialogs.Messages().constFirst(),
               QStringLiteral("Tiedostot lähetetty onnistuneesti! (%1)").arg(TreeTotalsText(6, 15 * kMiB + 10 + 5)));
      QVERIFY(sending.Dialogs.Errors().isEmpty());
    } else {
      QVERIFY(cli->Finish());
      QCOMPARE(cli->ExitCode(), 0);
    }
  }

  // A sender whose list leads out of the folder, or names a file and a
  // folder alike: the window refuses it before asking anything, says so
  // once however often it comes, and writes nothing.
  void aHostileListWritesNothing_data() {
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
    QTest::newRow("control") << offer({entry({"x\x1b[2J"}, TreeEntryKind::File)});
    QTest::newRow("file and folder") << offer({entry({"x"}, TreeEntryKind::Folder), entry({"x"}, TreeEntryKind::File)});
  }
  void aHostileListWritesNothing() {
    QFETCH(QByteArray, offer);
    QTemporaryDir folder;
    QVERIFY(QDir().mkpath(folder.filePath("deep/out")));
    QObject context;  // the offers' turn ends with the test
    TSimpleTCPServerm server;
    server.SetExtensionCapabilities(kCapStreamed | kCapSha256 | kCapAutoResume | kCapTree);
    server.OnServerGetUserName = [&](TSimpleTCPServerClient& client, bool&, const QByteArray&, const QByteArray&) {
      TSimpleTCPServerClient* const registered = &client;
      QTimer::singleShot(0, &context, [&server, registered, offer] {
        for (int time = 0; time < 3; ++time) {
          QBuffer data;
          data.setData(offer);
          data.open(QIODevice::ReadOnly);
          server.SendPacketToClient(*registered, pidExtTreeOffer, qint32(offer.size()), &data, true);
        }
      });
    };
    quint16 port = 0;
    QVERIFY(Listen(server, port));
    Window receiving;
    receiving.Dialogs.AnswerYesNo(true);
    receiving.Dialogs.AnswerFile(folder.filePath("deep/out"));
    QVERIFY(StartReceiving(receiving.Form, port));
    QVERIFY(WaitFor([&] { return !receiving.Dialogs.Messages().isEmpty(); }));
    QVERIFY(!WaitFor([&] { return receiving.Dialogs.Messages().size() > 1; }, 300));
    QVERIFY2(receiving.Dialogs.Messages().constFirst().startsWith(
                 QStringLiteral("Lähettäjän tarjoama luettelo hylättiin, eikä mitään kirjoitettu: ")),
             qPrintable(receiving.Dialogs.Messages().constFirst()));
    QVERIFY(receiving.Dialogs.Questions().isEmpty());
    QCOMPARE(Describe(folder.path()).size(), 2);  // deep and deep/out, nothing else
  }

  // A second offer that comes while the first is being asked about is
  // declined, and the first, answered yes, is still asked for.
  void anOfferWhileOneIsAskedAboutIsDeclined() {
    QTemporaryDir folder;
    TreeEntry file;
    file.Path = {"a.txt"};
    file.Size = 1;
    TreeManifest manifest;
    manifest.TopNames = {"a.txt"};
    manifest.Entries = {file};
    manifest.TotalSize = 1;
    const QByteArray offer = EncodeTreeManifest(manifest);
    QObject context;  // the offers' turn ends with the test
    TSimpleTCPServerm server;
    server.SetExtensionCapabilities(kCapStreamed | kCapSha256 | kCapAutoResume | kCapTree);
    QList<qint32> answers;
    server.OnUnknownPacketID = [&](TSimpleTCPServerClient&, QBuffer&, qint32 id) { answers << id; };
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
    Window receiving;
    receiving.Dialogs.AnswerYesNo(true);
    receiving.Dialogs.AnswerFile(folder.path());
    // The question stays open until the second offer has been answered.
    receiving.Dialogs.OnOpen = [&](ScriptedDialogs::Kind kind) {
      if (kind != ScriptedDialogs::Kind::Question) return;
      QBuffer data;
      data.setData(offer);
      data.open(QIODevice::ReadOnly);
      server.SendPacketToClient(server.Clients(0), pidExtTreeOffer, qint32(offer.size()), &data, true);
    };
    receiving.Dialogs.HoldOpenUntil([&] { return answers.contains(pidExtDecline); });
    QVERIFY(StartReceiving(receiving.Form, port));
    QVERIFY(WaitFor([&] { return answers.contains(pidExtTreeRequest); }));
    QCOMPARE(answers, (QList<qint32>{pidExtDecline, pidExtTreeRequest}));
    QCOMPARE(receiving.Dialogs.Questions().size(), 1);
  }

  // A receiver that knows only the described protocol: the window says
  // only one file can go to it, and sends nothing; a file chosen then goes.
  void aDescribedReceiverIsToldItTakesOneFile() {
    QTemporaryDir folder;
    const QStringList paths = MakeSource(folder.filePath("src"));
    QVERIFY(!paths.isEmpty());
    WindowWithRawReceiver pair;
    QVERIFY(pair.Connect());
    pair.Sender.Dialogs.AnswerFiles(paths);
    pair.Sender.Form.EtsiBtn.click();
    pair.Sender.Form.LahetaBtn.click();
    QCOMPARE(pair.Sender.Dialogs.Messages().constLast(), kOneFileOnly);
    QVERIFY(NothingElseWasSent(pair.Peer));
    Choose(pair.Sender, paths[1]);
    pair.Sender.Form.LahetaBtn.click();
    const QByteArray offer = pair.Peer.ReadFrame();
    QCOMPARE(FrameId(offer), qint32(pidNewStream));
    QVERIFY(offer.contains("muistio.txt"));
  }

  // With several files chosen, a receiver asks to continue a file: the file
  // the user picks for it is what the half sends from then on, not the
  // files chosen before.
  void aFileChosenForAResumeReplacesTheFilesChosen() {
    QTemporaryDir folder;
    const QStringList paths = MakeSource(folder.filePath("src"));
    QVERIFY(!paths.isEmpty());
    WindowWithRawReceiver pair;
    QVERIFY(pair.Connect());
    pair.Sender.Dialogs.AnswerFiles(paths);
    pair.Sender.Form.EtsiBtn.click();
    pair.Sender.Dialogs.AnswerYesNo(true);
    pair.Sender.Dialogs.AnswerFile(paths[2]);
    pair.Peer.Write(Frame(pidResumeRequest, EncodeResumeRequest({100, "toinen.txt"})));
    QCOMPARE(FrameId(pair.Peer.ReadFrame()), qint32(pidResumeAccepted));
    QCOMPARE(pair.Sender.Form.Label1.text(), QStringLiteral("Lähetettävä tiedosto: ") + paths[2]);
    pair.Sender.Form.LahetaBtn.click();
    const QByteArray offer = pair.Peer.ReadFrame();
    QCOMPARE(FrameId(offer), qint32(pidNewStream));
    QVERIFY(offer.contains("toinen.txt"));
    QVERIFY(!pair.Sender.Dialogs.Messages().contains(kOneFileOnly));
  }

  // Mid-tree, the receiver's "Katkaise" or its window closed: the sending
  // half is told at once and is ready again, instead of waiting for a
  // return that will not come; the receiver says where the files that came are.
  void theReceiverStoppingMidTreeTellsTheSender_data() {
    QTest::addColumn<bool>("close");
    QTest::newRow("Katkaise") << false;
    QTest::newRow("the window closed") << true;
  }
  void theReceiverStoppingMidTreeTellsTheSender() {
    QFETCH(bool, close);
    QTemporaryDir folder;
    const QString source = folder.filePath("src");
    QVERIFY(Put(source + "/kuvat/eka.bin", RandomBytes(24 * kMiB, 301)));
    QVERIFY(Put(source + "/kuvat/toka.bin", RandomBytes(24 * kMiB, 302)));
    const QString output = folder.filePath("out");
    QVERIFY(QDir(folder.path()).mkdir("out"));
    Window sending;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    sending.Dialogs.AnswerFiles({source + "/kuvat"});
    sending.Form.EtsiBtn.click();
    TestProxy proxy(port);
    proxy.HoldAfter(4 * kMiB);
    auto receiving = std::make_unique<Window>();
    receiving->Dialogs.AnswerYesNo(true);
    receiving->Dialogs.AnswerFile(output);
    QVERIFY(StartReceiving(receiving->Form, proxy.Port()));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled() && AgreedTree(receiving->Form); }));
    sending.Form.LahetaBtn.click();
    QVERIFY(WaitFor([&] { return proxy.Holding() && sending.Form.ServerGauge.isVisible(); }));
    QVERIFY(WaitFor([&] { return QFileInfo(output + "/kuvat/eka.bin.part").size() > 0; }));

    if (close) {
      receiving->Form.close();
      receiving.reset();
    } else {
      QVERIFY(receiving->Form.KatkaiseBtn.isEnabled());
      receiving->Form.KatkaiseBtn.click();
      QCOMPARE(receiving->Dialogs.Messages(),
               QStringList{QStringLiteral("Yhteys lähettäjään katkesi kesken latauksen. Valmiit tiedostot ovat "
                                          "kansiossa %1; keskeneräiset jäivät nimille NIMI.part.")
                               .arg(output)});
    }
    QVERIFY(WaitFor([&] { return !sending.Dialogs.Messages().isEmpty(); }));
    QCOMPARE(sending.Dialogs.Messages(), QStringList{QStringLiteral("Vastaanottaja keskeytti tiedostojen latauksen.")});
    QVERIFY(!sending.Form.ServerGauge.isVisible() && sending.Form.EtsiBtn.isEnabled());
    QVERIFY(sending.Form.ServerStatus.text().isEmpty());
    QVERIFY(sending.Dialogs.Errors().isEmpty());
  }

  // Window to window, held still mid-tree by the proxy: the sending gauge
  // follows the bytes within files that the receiver reports it has, comes
  // to show what the receiving gauge shows and never more; both status
  // lines give the rate and the time left, and are empty once it is over.
  void theGaugesAgreeMidTree() {
    QTemporaryDir folder;
    const QString source = folder.filePath("src");
    QVERIFY(Put(source + "/kuvat/pieni.txt", "pieni"));
    QVERIFY(Put(source + "/kuvat/eka.bin", RandomBytes(8 * kMiB, 311)));
    QVERIFY(Put(source + "/kuvat/toka.bin", RandomBytes(32 * kMiB, 312)));
    const QString output = folder.filePath("out");
    QVERIFY(QDir(folder.path()).mkdir("out"));
    Window sending;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    sending.Dialogs.AnswerFiles({source + "/kuvat"});
    sending.Form.EtsiBtn.click();
    TestProxy proxy(port);
    proxy.HoldAfter(20 * kMiB);  // within the second big file
    Window receiving;
    receiving.Dialogs.AnswerYesNo(true);
    receiving.Dialogs.AnswerFile(output);
    QVERIFY(StartReceiving(receiving.Form, proxy.Port()));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled() && AgreedTree(receiving.Form); }));
    sending.Form.LahetaBtn.click();
    QString ahead;
    const bool agreed = WaitFor([&] {
      const int sent = sending.Form.ServerGauge.Progress();
      const int received = receiving.Form.ClientGauge.Progress();
      if (sending.Form.ServerGauge.isVisible() && receiving.Form.ClientGauge.isVisible() && sent > received) {
        ahead = QStringLiteral("%1 > %2").arg(sent).arg(received);
      }
      return proxy.Holding() && sent > 0 && sent == received &&
             kRateLine.match(sending.Form.ServerStatus.text()).hasMatch() &&
             kRateLine.match(receiving.Form.ClientStatus.text()).hasMatch();
    });
    QVERIFY2(agreed, qPrintable(QStringLiteral("%1 / %2: '%3' '%4'")
                                    .arg(sending.Form.ServerGauge.Progress())
                                    .arg(receiving.Form.ClientGauge.Progress())
                                    .arg(sending.Form.ServerStatus.text(), receiving.Form.ClientStatus.text())));
    QVERIFY2(ahead.isEmpty(), qPrintable(ahead));
    // Within a file, not at a file's boundary: 20 of 40 MiB and 5 bytes.
    QVERIFY2(sending.Form.ServerGauge.Progress() > 20 && sending.Form.ServerGauge.Progress() < 80,
             qPrintable(QString::number(sending.Form.ServerGauge.Progress())));
    proxy.Release();
    QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().size() == 1 && receiving.Dialogs.Messages().size() == 1; },
                    kLongWaitMs));
    QVERIFY2(sending.Dialogs.Messages().constFirst().startsWith(QStringLiteral("Tiedostot lähetetty onnistuneesti!")),
             qPrintable(sending.Dialogs.Messages().constFirst()));
    QVERIFY(SameContents(source, output));
    QVERIFY2(sending.Form.ServerStatus.text().isEmpty(), qPrintable(sending.Form.ServerStatus.text()));
    QVERIFY2(receiving.Form.ClientStatus.text().isEmpty(), qPrintable(receiving.Form.ClientStatus.text()));
    QVERIFY(!sending.Form.ServerGauge.isVisible() && sending.Form.EtsiBtn.isEnabled());
  }

  // A receiver's progress report on a tree is bounded by what it was sent:
  // one past the tree or past what was sent, or one that cannot be read,
  // ends the transfer with a stop (the extension's reason 3) and a message;
  // one that goes back changes nothing, and the files are delivered.
  void aHostileTreeProgressReport_data() {
    QTest::addColumn<QString>("report");
    QTest::addColumn<bool>("breach");
    QTest::newRow("past the tree") << "past tree" << true;
    QTest::newRow("past what was sent") << "past sent" << true;
    QTest::newRow("cannot be read") << "short" << true;
    QTest::newRow("going back") << "back" << false;
  }
  void aHostileTreeProgressReport() {
    QFETCH(QString, report);
    QFETCH(bool, breach);
    QTemporaryDir folder;
    const QString source = folder.filePath("src");
    const qint64 big = report == "back" ? 3 * kMiB : 48 * kMiB;
    QVERIFY(Put(source + "/kuvat/pieni.txt", "pieni"));
    QVERIFY(Put(source + "/kuvat/iso.bin", RandomBytes(big, 321)));
    const qint64 total = big + 5;
    Window sending;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    sending.Dialogs.AnswerFiles({source + "/kuvat"});
    sending.Form.EtsiBtn.click();
    RawSocket receiver;
    QVERIFY(RegisterTreeReporting(receiver, port));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
    sending.Dialogs.AnswerYesNo(true);  // in clear text: this receiver does not connect privately
    sending.Form.LahetaBtn.click();
    const std::optional<QByteArray> offer = ReadUpTo(receiver, pidExtTreeOffer);
    QVERIFY(offer);
    receiver.Write(Frame(pidExtTreeRequest,
                         EncodeTreeRequest({Sha256::Of(*offer), 0, 0, qint32(kMiB), Sha256().Digest()})));
    QVERIFY(ReadUpTo(receiver, pidExtData));

    const QString brokeRules =
        QStringLiteral("Vastaanottaja ilmoitti saaneensa enemmän kuin sille lähetettiin. Lähetys keskeytettiin.");
    if (report == "past tree") receiver.Write(Frame(pidExtProgress, EncodeProgress(total + 1)));
    if (report == "past sent") receiver.Write(Frame(pidExtProgress, EncodeProgress(total - 1)));
    if (report == "short") receiver.Write(Frame(pidExtProgress, QByteArray(4, '\0')));
    if (breach) {
      QList<qint32> seen;
      const std::optional<QByteArray> stop = ReadUpTo(receiver, pidExtStop, &seen);
      QVERIFY(stop);
      QCOMPARE(DecodeStop(*stop), StopReason::Protocol);
      QVERIFY(!seen.contains(pidExtTreeEnd));
      QVERIFY(WaitFor([&] { return !sending.Dialogs.Messages().isEmpty(); }));
      QCOMPARE(sending.Dialogs.Messages(), QStringList{brokeRules});
      QVERIFY(!sending.Form.ServerGauge.isVisible() && sending.Form.EtsiBtn.isEnabled());
      QVERIFY(sending.Form.ServerStatus.text().isEmpty());
      return;
    }
    receiver.Write(Frame(pidExtProgress, EncodeProgress(1000)) + Frame(pidExtProgress, EncodeProgress(999)) +
                   Frame(pidExtProgress, EncodeProgress(-5)));
    QList<qint32> seen;
    QVERIFY(ReadUpTo(receiver, pidExtTreeEnd, &seen));
    QVERIFY(!seen.contains(pidExtStop));
    receiver.Write(Frame(pidExtTreeResult, EncodeTreeResult({true, {}})));
    QVERIFY(WaitFor([&] { return !sending.Dialogs.Messages().isEmpty(); }));
    QVERIFY2(sending.Dialogs.Messages().constFirst().startsWith(QStringLiteral("Tiedostot lähetetty onnistuneesti!")),
             qPrintable(sending.Dialogs.Messages().constFirst()));
  }
};

QTEST_MAIN(WindowTestTree)
#include "WindowTestTree.moc"
