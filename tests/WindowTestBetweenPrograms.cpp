// The window with another Vilkkula program, a window or vilkkula-cli, in
// either role: the streamed and checked transfer, files past 4 GiB, and a
// transfer that broke off going on by itself with nobody asked anything.

#include "CliRunner.h"
#include "Sha256.h"
#include "WindowTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// Sizes and offsets past what 32 bits hold, with little beyond: every byte
// of a large file is hashed on both sides.
constexpr qint64 kPast4GiB = (4LL << 30) + 12345;
constexpr qint64 kLarge = (4LL << 30) + 2 * kMiB + 17;

const QString kDone = QStringLiteral("Tiedosto lähetetty onnistuneesti!");
const QString kReceiverLeft = QStringLiteral("Vastaanottaja katkaisi yhteyden. Tiedoston lähetys keskeytyi.");
const QString kExplanation = QStringLiteral(
    "Jos tiedoston siirto ei onnistunut, voit avata jo saamasi tiedostodatan ja pyytää serveriltä tiedoston "
    "lataamisen jatkamista.Huomaa, että serverin pitää tunnistaa tiedostosi nimi ennen lataamista ja että tiedosto "
    "EI saa olla kokonaan latautunut.");
const QString kWrongCode = QStringLiteral("Vastaanottaja antoi väärän koodin. Tiedostoa ei lähetetty.");
const QString kCodeChanged = QStringLiteral(" Kolme väärää yritystä: koodi vaihtui.");
const QString kAccepted = QStringLiteral("Serveri suostui jatkamaan tiedoston lataamista.");
const QString kRefused = QStringLiteral("Serveri ei suostu jatkamaan tiedoston lataamista.");
constexpr int kLongWaitMs = 180000;  // a file of gigabytes, hashed on both sides

// A file of size bytes that takes no room but for its first and last bytes,
// which differ from file to file.
QString SparseFileOf(const QString& path, qint64 size, const QByteArray& head, const QByteArray& tail) {
  QFile file(path);
  const bool made = file.open(QIODevice::WriteOnly) && file.write(head) == head.size() && file.resize(size) &&
                    (tail.isEmpty() || (file.seek(size - tail.size()) && file.write(tail) == tail.size()));
  return made ? path : QString();
}

// What a file holds at its ends; of a file of gigabytes, that is what can
// differ (the rest is compared by the programs' own checksum).
QByteArray Ends(const QString& path, qint64 length) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray ends = file.read(length);
  file.seek(file.size() - length);
  return ends + file.read(length);
}

qint64 AllocatedBytes(const QString& path) {
  struct stat status {};
  return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? qint64(status.st_blocks) * 512 : -1;
}

bool Agreed(const TForm1& receiver) { return receiver.Client1.Agreed(kCapStreamed | kCapSha256 | kCapAutoResume); }

// Whether the sending half shows a transfer in progress.
bool ShowsSending(const TForm1& sender) {
  return sender.ServerGauge.isVisible() && !sender.EtsiBtn.isEnabled() && !sender.LahetaBtn.isEnabled();
}

// Whether the sending half waits for its receiver's return: the gauge as it
// was, the wait counted down in its status line, and another file may be
// chosen instead.
bool ShowsWaiting(const TForm1& sender) {
  return sender.ServerGauge.isVisible() && sender.EtsiBtn.isEnabled() && !sender.LahetaBtn.isEnabled() &&
         sender.ServerStatus.text().startsWith(QStringLiteral("Odotetaan vastaanottajan paluuta vielä "));
}

// A receiving window that has the whole file and nothing to say.
bool ReceivedQuietly(const Window& receiver) {
  const TForm1& form = receiver.Form;
  return form.AvaaBtn.isVisible() && !form.ClientGauge.isVisible() && receiver.Dialogs.Errors().isEmpty();
}

// The receiving window connected to port (the sending window or a proxy in
// front of it) and the two agreed on the extension.
bool ConnectAgreed(Window& receiver, quint16 port) {
  return StartReceiving(receiver.Form, port) && WaitFor([&] { return Agreed(receiver.Form); });
}

}  // namespace

class WindowTestBetweenPrograms : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    QVERIFY(QFileInfo(CliPath()).isExecutable());
    // The windows' senders use the code the cli's receivers are given.
    qputenv("VILKKULA_CODE", kTestCode);
  }

  // The window's sender and the cli's receiver make their connection
  // private, keyed from the code shown in the window's status line: with
  // the right code the file arrives; a wrong one is told, and nothing is
  // written; 3 wrong ones make the window show a new code.
  void theWindowSendsPrivatelyToVilkkulaCli_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("attempts");
    QTest::newRow("the code") << QString::fromLatin1(kTestCode) << 1;
    QTest::newRow("a wrong code") << QStringLiteral("135791") << 1;
    QTest::newRow("three wrong codes") << QStringLiteral("135791") << 3;
  }

  void theWindowSendsPrivatelyToVilkkulaCli() {
    QFETCH(QString, code);
    QFETCH(int, attempts);
    const bool right = code == QString::fromLatin1(kTestCode);
    QTemporaryDir folder;
    const QByteArray contents = RandomBytes(kMiB + 3, 11);
    QFile source(folder.filePath("data.bin"));
    QVERIFY(source.open(QIODevice::WriteOnly) && source.write(contents) == contents.size());
    source.close();
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString saved = folder.filePath("out/data.bin");

    Window sending;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    const QString shownCode = QStringLiteral(" Koodi: ") + QString::fromLatin1(kTestCode);
    QVERIFY2(sending.Form.Label5.text().endsWith(shownCode), qPrintable(sending.Form.Label5.text()));
    Choose(sending, source.fileName());
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      Cli receiver({"receive", "--port", QString::number(port), "--output", folder.filePath("out")}, {}, {},
                   Language::Finnish, {QStringLiteral("VILKKULA_CODE=") + code});
      if (right) {
        QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
        sending.Form.LahetaBtn.click();
      }
      QVERIFY(receiver.Finish());
      const QString errors = receiver.Errors();
      if (right) {
        QVERIFY2(receiver.ExitCode() == 0, qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("on salattu koodilla; pari muistetaan.")), qPrintable(errors));
        QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().contains(kDone); }));
      } else {
        QVERIFY2(receiver.ExitCode() == 1, qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("väärä koodi")), qPrintable(errors));
        QVERIFY(!sending.Dialogs.Messages().contains(kDone));
      }
      // The code stays until the third wrong attempt against it.
      if (attempt < 3) QVERIFY(sending.Form.Label5.text().endsWith(shownCode));
    }
    if (right) {
      QFile received(saved);
      QVERIFY(received.open(QIODevice::ReadOnly));
      QCOMPARE(received.readAll(), contents);
    } else {
      QVERIFY(QDir(folder.filePath("out")).isEmpty());
    }
    if (attempts == 3) {
      QVERIFY(WaitFor([&] { return !sending.Form.Label5.text().endsWith(shownCode); }));
      QVERIFY(QRegularExpression(QStringLiteral(" Koodi: [0-9]{6}$")).match(sending.Form.Label5.text()).hasMatch());
    }
    QVERIFY(sending.Form.Server1.Listen());
    // The window's user is told in words (at most one box an interval), and
    // of nothing else.
    if (right) {
      QVERIFY(sending.Dialogs.Errors().isEmpty());
    } else {
      QVERIFY(WaitFor([&] { return !sending.Dialogs.Errors().isEmpty(); }));
      const QStringList told = sending.Dialogs.Errors();
      QCOMPARE(told.first(), kWrongCode);
      for (const QString& text : told) QVERIFY2(text == kWrongCode || text == kWrongCode + kCodeChanged, qPrintable(text));
    }
  }

  // vilkkula-cli's sender and the window's receiver: with the sender's code
  // in the window's environment the connection is private and the file
  // arrives; a wrong code is told in Finnish, and nothing is written. (With
  // none the window asks its user: WindowTestPrivate.)
  void vilkkulaCliSendsPrivatelyToTheWindow_data() {
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QString>("told");
    QTest::newRow("the code") << QByteArray(kTestCode) << QString();
    QTest::newRow("a wrong code") << QByteArray("135791")
                                  << QStringLiteral("Väärä koodi: lähettäjä ei hyväksynyt sitä. Mitään ei vastaanotettu. "
                                                    "Voit yrittää uudelleen painamalla \"Kytke\".");
  }

  void vilkkulaCliSendsPrivatelyToTheWindow() {
    QFETCH(QByteArray, code);
    QFETCH(QString, told);
    QTemporaryDir folder;
    const QByteArray contents = RandomBytes(kMiB + 5, 12);
    QFile source(folder.filePath("data.bin"));
    QVERIFY(source.open(QIODevice::WriteOnly) && source.write(contents) == contents.size());
    source.close();
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString saved = folder.filePath("out/data.bin");
    const quint16 port = UnusedPort();
    std::unique_ptr<Cli> sender = SenderOn(port, source.fileName());
    QVERIFY(sender);

    Window receiving;
    // The receiver reads its code as it meets the sender.
    const auto restore = qScopeGuard([] { qputenv("VILKKULA_CODE", kTestCode); });
    qputenv("VILKKULA_CODE", code);
    if (told.isEmpty()) {
      receiving.Dialogs.AnswerFile(saved);
      QVERIFY(ConnectAgreed(receiving, port));
      QVERIFY(WaitFor([&] { return QFileInfo(saved).size() == contents.size() && ReceivedQuietly(receiving); }));
      QVERIFY(sender->WaitForError(QStringLiteral("on salattu koodilla; pari muistetaan.")));
      QFile received(saved);
      QVERIFY(received.open(QIODevice::ReadOnly));
      QCOMPARE(received.readAll(), contents);
    } else {
      QVERIFY(StartReceiving(receiving.Form, port));
      QVERIFY(WaitFor([&] { return !receiving.Dialogs.Errors().isEmpty(); }));
      QVERIFY(WaitFor([&] { return receiving.Form.KytkeClientBtn.isEnabled(); }));
      QCOMPARE(receiving.Dialogs.Errors(), QStringList{told});
      QVERIFY(QDir(folder.filePath("out")).isEmpty());
    }
  }

  // Any size, with the offer's size in gigabytes, and the window writes
  // runs of zeros as holes.
  void aFileGoesBetweenTwoWindowsChecked_data() {
    QTest::addColumn<qint64>("size");
    QTest::newRow("1 MiB") << kMiB;
    QTest::newRow("past 4 GiB, holes but for its ends") << kLarge;
  }

  void aFileGoesBetweenTwoWindowsChecked() {
    QFETCH(qint64, size);
    QTemporaryDir folder;
    const QString source = SparseFileOf(folder.filePath("lähde.bin"), size, RandomBytes(kMiB / 2, 3),
                                        size > kMiB ? RandomBytes(kMiB / 2, 4) : QByteArray());
    QVERIFY(!source.isEmpty());
    const QString saved = folder.filePath("tallennettu.bin");
    Window sending;
    Window receiving;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    QVERIFY(ConnectAgreed(receiving, port));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));

    Choose(sending, source);
    receiving.Dialogs.AnswerFile(saved);
    sending.Form.LahetaBtn.click();
    QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().contains(kDone); }, kLongWaitMs));
    QVERIFY(WaitFor([&] { return ReceivedQuietly(receiving); }));
    QCOMPARE(sending.Dialogs.Messages(), QStringList{kDone});
    QVERIFY(sending.Dialogs.Errors().isEmpty());
    QCOMPARE(QFileInfo(saved).size(), size);
    QCOMPARE(Ends(saved, kMiB / 2), Ends(source, kMiB / 2));
    if (size > kMiB) {
      QVERIFY(receiving.Dialogs.Log().first().Text.contains(QStringLiteral("Koko:4 Gt 2 Mt 17 t")));
      QVERIFY(AllocatedBytes(saved) < 64 * kMiB);
    }
    QVERIFY(ShowsSending(sending.Form) == false && sending.Form.EtsiBtn.isEnabled());
  }

  // The window and vilkkula-cli in either role, whole or continued from a
  // partial file past 4 GiB: the window's "Avaa" toward the cli's sender,
  // the cli's own NAME.part toward the window's sender.
  void aFileGoesBetweenAWindowAndVilkkulaCli_data() {
    QTest::addColumn<bool>("windowSends");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("partial");
    QTest::newRow("window to cli") << true << 3 * kMiB << 0LL;
    QTest::newRow("cli to window") << false << 3 * kMiB << 0LL;
    QTest::newRow("window to cli, resumed past 4 GiB") << true << kLarge << kPast4GiB;
    QTest::newRow("cli to window, resumed past 4 GiB") << false << kLarge << kPast4GiB;
  }

  void aFileGoesBetweenAWindowAndVilkkulaCli() {
    QFETCH(bool, windowSends);
    QFETCH(qint64, size);
    QFETCH(qint64, partial);
    QTemporaryDir folder;
    const QByteArray head = RandomBytes(kMiB, 7);
    const QByteArray tail = RandomBytes(kMiB, 8);
    const QString source = SparseFileOf(folder.filePath("data.bin"), size, head, tail);
    QVERIFY(!source.isEmpty());
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString saved = folder.filePath("out/data.bin");
    if (partial > 0) {
      const QString partialPath = windowSends ? saved + ".part" : saved;
      QVERIFY(!SparseFileOf(partialPath, partial, head, {}).isEmpty());
    }

    if (windowSends) {
      Window sending;
      const quint16 port = StartSending(sending.Form);
      QVERIFY(port != 0);
      Choose(sending, source);
      Cli receiver({"receive", "--port", QString::number(port), "--output", folder.filePath("out")});
      QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
      sending.Form.LahetaBtn.click();
      QVERIFY(receiver.Finish(kLongWaitMs));
      QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
      QVERIFY(receiver.Output().endsWith("  " + QFile::encodeName(saved) + '\n'));
      QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().contains(kDone); }));
      QVERIFY(sending.Dialogs.Questions().isEmpty());
    } else {
      const quint16 port = UnusedPort();
      std::unique_ptr<Cli> sender = SenderOn(port, source);
      QVERIFY(sender);
      Window receiving;
      if (partial > 0) {
        // The offer is declined (its save dialog cancelled), then "Avaa"
        // asks on its own to continue the partial file: the sender refuses
        // any such request but that of a receiver whose transfer broke (it
        // holds the transfer's token), and the partial file stays as it was.
        receiving.Dialogs.AnswerFile(std::nullopt);
        QVERIFY(ConnectAgreed(receiving, port));
        QVERIFY(WaitFor([&] { return receiving.Dialogs.AllAnswered(); }));
        Avaa(receiving, saved);
        QVERIFY(WaitFor([&] { return receiving.Dialogs.Messages().contains(kRefused); }, kLongWaitMs));
        QCOMPARE(QFileInfo(saved).size(), partial);
        QVERIFY(sender->WaitForError(QStringLiteral("pyyntö hylätään")));
        return;
      } else {
        receiving.Dialogs.AnswerFile(saved);
        QVERIFY(ConnectAgreed(receiving, port));
      }
      QVERIFY(WaitFor([&] { return QFileInfo(saved).size() == size && ReceivedQuietly(receiving); }, kLongWaitMs));
      QVERIFY(sender->WaitForError(QStringLiteral("Tiedosto lähetetty onnistuneesti!")));
      if (partial > 0) QVERIFY(receiving.Dialogs.Messages().contains(kAccepted));
    }
    QCOMPARE(QFileInfo(saved).size(), size);
    QCOMPARE(Ends(saved, kMiB), head + tail);
  }

  // The connection between two windows breaks again and again: the file
  // arrives whole and checked, and no dialog opens on either side.
  void aBreakBetweenTwoWindowsIsResumedByItself() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(12 * kMiB, 21);
    const QString source = folder.filePath("katkeileva.bin");
    WriteFile(source, content);
    const QString saved = folder.filePath("saatu.bin");
    Window sending;
    Window receiving;
    // Repeated reports are collapsed into a count that comes later: soon
    // here, so that it would come while the test looks.
    sending.Form.Server1.SetReportInterval(std::chrono::milliseconds(100));
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    TestProxy proxy(port);
    proxy.ResetAfter(2 * kMiB + kMiB / 2);
    QVERIFY(ConnectAgreed(receiving, proxy.Port()));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
    Choose(sending, source);
    receiving.Dialogs.AnswerFile(saved);
    const int boxesBefore = int(receiving.Dialogs.Log().size() + sending.Dialogs.Log().size());
    sending.Form.LahetaBtn.click();

    QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().contains(kDone); }, kLongWaitMs));
    QVERIFY(WaitFor([&] { return ReceivedQuietly(receiving); }));
    QVERIFY(proxy.Resets() >= 4);
    // Nor does a count of the breaks follow.
    QVERIFY(!WaitFor([&] { return !sending.Dialogs.Errors().isEmpty(); }, 500));
    QCOMPARE(ReadFile(saved), content);
    // The offer, its save dialog, the final message and the receiver's box
    // that the file arrived; nothing asked, nothing else shown.
    QCOMPARE(int(receiving.Dialogs.Log().size() + sending.Dialogs.Log().size()), boxesBefore + 4);
    QCOMPARE(receiving.Dialogs.Messages().constLast(), ArrivedChecked(saved, content));
    QCOMPARE(sending.Dialogs.Messages(), QStringList{kDone});
    QVERIFY(receiving.Form.Label6.text().startsWith(QStringLiteral("Tiedoston vastaanotto - Serverin IP:")));
  }

  // The receiving window goes away mid-transfer. The sending half stays
  // sending; the receiver that comes back ("Avaa" in a new window) is
  // served without a question, another request is still put to the user,
  // and with nobody back the half is ready again once the time is up.
  void theSenderWaitsForItsReceiversReturn_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("it comes back") << "back";
    QTest::newRow("another file is asked for") << "other";
    QTest::newRow("the time is up") << "timeout";
  }

  void theSenderWaitsForItsReceiversReturn() {
    QFETCH(QString, what);
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(16 * kMiB, 33);
    const QString source = folder.filePath("odottava.bin");
    WriteFile(source, content);
    // Under the offered name: a request under another one is not this
    // transfer's.
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString saved = folder.filePath("out/odottava.bin");
    Window sending;
    if (what == "timeout") sending.Form.SetRetryTime(std::chrono::milliseconds(300));
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    {
      auto receiving = std::make_unique<Window>();
      TestProxy proxy(port);
      proxy.HoldAfter(4 * kMiB);
      QVERIFY(ConnectAgreed(*receiving, proxy.Port()));
      QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
      Choose(sending, source);
      receiving->Dialogs.AnswerFile(saved);
      sending.Form.LahetaBtn.click();
      QVERIFY(WaitFor([&] { return proxy.Holding() && QFileInfo(saved).size() >= 2 * kMiB; }));
      receiving.reset();  // closed, as a program that was ended
      proxy.ResetAll();
      QVERIFY(WaitFor([&] { return sending.Form.Server1.ClientCount() == 0; }));
    }
    QVERIFY(ShowsWaiting(sending.Form));
    QVERIFY(sending.Dialogs.Messages().isEmpty());

    if (what == "timeout") {
      QVERIFY(WaitFor([&] { return sending.Dialogs.Messages() == QStringList{kReceiverLeft}; }));
      QVERIFY(!sending.Form.ServerGauge.isVisible());
      QVERIFY(sending.Form.EtsiBtn.isEnabled());
      return;
    }
    const QString partial = what == "back" ? saved : folder.filePath("out/toinen.bin");
    if (what == "other") QVERIFY(QFile::rename(saved, partial));
    Window back;
    QVERIFY(ConnectAgreed(back, port));
    sending.Dialogs.AnswerYesNo(false);  // only asked about the other file
    Avaa(back, partial);
    if (what == "other") {
      QVERIFY(WaitFor([&] { return back.Dialogs.Messages().size() == 2; }));
      QCOMPARE(back.Dialogs.Messages(), (QStringList{kExplanation, kRefused}));
      QCOMPARE(sending.Dialogs.Questions().size(), 1);
      QVERIFY(sending.Dialogs.Questions().first().contains(QStringLiteral("toinen.bin")));
      QVERIFY(ShowsWaiting(sending.Form));  // still waiting for its own receiver
      return;
    }
    QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().contains(kDone); }, kLongWaitMs));
    QVERIFY(WaitFor([&] { return ReceivedQuietly(back); }));
    QVERIFY(sending.Dialogs.Questions().isEmpty());
    // Then the box that tells the file arrived, checked.
    QCOMPARE(back.Dialogs.Messages(),
             (QStringList{kExplanation, kAccepted, ArrivedChecked(saved, content)}));
    QCOMPARE(ReadFile(saved), content);
  }

  // vilkkula-cli sending to the window is killed and started again: the
  // window reconnects, says so, and the download goes on to the whole file.
  void aSenderKilledAndStartedAgainIsResumed() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(16 * kMiB, 47);
    const QString source = folder.filePath("data.bin");
    WriteFile(source, content);
    const QString saved = folder.filePath("saatu.bin");
    const quint16 port = UnusedPort();
    std::unique_ptr<Cli> sender = SenderOn(port, source);
    QVERIFY(sender);
    TestProxy proxy(port);
    proxy.HoldAfter(4 * kMiB);
    Window receiving;
    receiving.Dialogs.AnswerFile(saved);
    QVERIFY(ConnectAgreed(receiving, proxy.Port()));
    QVERIFY(WaitFor([&] { return proxy.Holding() && QFileInfo(saved).size() >= 2 * kMiB; }));
    sender->Signal(SIGKILL);
    QVERIFY(sender->Finish());
    proxy.Release();
    proxy.ResetAll();
    QVERIFY(WaitFor([&] { return receiving.Form.Label6.text().startsWith(QStringLiteral("Yhteys katkesi")); }));
    QVERIFY(receiving.Form.ClientGauge.isVisible());
    sender = SenderOn(port, source);
    QVERIFY(sender);
    QVERIFY(WaitFor([&] { return ReceivedQuietly(receiving) && QFileInfo(saved).size() == content.size(); },
                    kLongWaitMs));
    QCOMPARE(ReadFile(saved), content);
    // The offer and its save dialog, and after them only the box that the
    // file arrived.
    QCOMPARE(receiving.Dialogs.Log().size(), 3);
    QCOMPARE(receiving.Dialogs.Messages().constLast(), ArrivedChecked(saved, content));
  }
};

QTEST_MAIN(WindowTestBetweenPrograms)
#include "WindowTestBetweenPrograms.moc"
