// The window with several files and folders: picked in "Etsi tiedosto" or
// dropped, shown with their count and total size, sent to vilkkula-cli and
// to another window, received from vilkkula-cli into a folder the user
// chooses after one question, identical in content, bits and times; a
// break mid-tree resumed by itself; a receiver that takes one file at a time
// told so and sent nothing.

#include "CliRunner.h"
#include "FileUnit.h"
#include "TreePackets.h"
#include "TreeTestSupport.h"
#include "WindowTestSupport.h"

#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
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
// Returns the paths to pick: the folder and two files beside it.
QStringList MakeSource(const QString& source, qint64 bigSize = 3 * kMiB + 17) {
  Put(source + "/kuvat/kesä.jpg", RandomBytes(bigSize, 1), 0640, kFixedTime - 5);
  Put(source + "/kuvat/tyhjä tiedosto", {}, 0600);
  Put(source + "/kuvat/syvä/ohjelma.sh", "#!/bin/sh\necho hei\n", 0755);
  QDir().mkpath(source + "/kuvat/tyhjä kansio");
  SetStatus(source + "/kuvat/tyhjä kansio", 0700, kFixedTime + 1, 0);
  SetStatus(source + "/kuvat/syvä", 0750, kFixedTime + 3, 0);
  ::symlink("/etc/passwd", QFile::encodeName(source + "/kuvat/linkki").constData());
  SetStatus(source + "/kuvat", 0755, kFixedTime + 4, 0);
  Put(source + "/muistio.txt", "muista maito", 0644, kFixedTime + 6);
  Put(source + "/toinen.txt", RandomBytes(70000, 2), 0664, kFixedTime + 7);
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
    MakeSource(folder.filePath("src"));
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
    const QString output = folder.filePath("out");
    Put(output + "/muistio.txt", "vanha muistio");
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

  // vilkkula-cli sends a folder and a file; the window takes them into the
  // folder chosen. Declined, nothing is written and the sender waits on.
  void theWindowReceivesATreeFromVilkkulaCli() {
    QTemporaryDir folder;
    const QString source = folder.filePath("src");
    const QStringList paths = MakeSource(source);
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
      Put(source + QStringLiteral("/kuvat/%1/kuva.bin").arg(file), RandomBytes(3 * kMiB + file, 200 + file));
    }
    Put(source + "/kuvat/pieni.txt", "pieni");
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

  // A receiver that knows only the described protocol: the window says
  // only one file can go to it, and sends nothing; a file chosen then goes.
  void aDescribedReceiverIsToldItTakesOneFile() {
    QTemporaryDir folder;
    const QStringList paths = MakeSource(folder.filePath("src"));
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
};

QTEST_MAIN(WindowTestTree)
#include "WindowTestTree.moc"
