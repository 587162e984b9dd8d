// What the two ends of a transfer tell each other and their users between
// Vilkkula programs: a receiver that stops or closes tells its sender at
// once; a sender that waits for a receiver's return says how long and lets
// its user move on; the sending gauge follows what the receiver reports it
// has, and both halves show the rate and the time left.

#include "CliRunner.h"
#include "ExtensionPackets.h"
#include "ProgressReport.h"
#include "Sha256.h"
#include "WindowTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <memory>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

const QString kReceiverStopped = QStringLiteral("Vastaanottaja keskeytti tiedoston latauksen.");
const QString kSent = QStringLiteral("Tiedosto lähetetty onnistuneesti!");
const QString kBrokeRules =
    QStringLiteral("Vastaanottaja ilmoitti saaneensa enemmän kuin sille lähetettiin. Lähetys keskeytettiin.");
const QString kExplanation = QStringLiteral(
    "Jos tiedoston siirto ei onnistunut, voit avata jo saamasi tiedostodatan ja pyytää serveriltä tiedoston "
    "lataamisen jatkamista.Huomaa, että serverin pitää tunnistaa tiedostosi nimi ennen lataamista ja että tiedosto "
    "EI saa olla kokonaan latautunut.");
const QString kRefused = QStringLiteral("Serveri ei suostu jatkamaan tiedoston lataamista.");
const QString kWaiting = QStringLiteral("Odotetaan vastaanottajan paluuta vielä ");

// "12,3 Mt/s, noin 40 s jäljellä" and its kin.
const QRegularExpression kRateLine(QStringLiteral(
    R"(^\d+(,\d)? (t|kt|Mt|Gt)/s, noin (\d+ s|\d+ min \d+ s|\d+ h \d\d min) jäljellä$)"));

bool Ready(const TForm1& sender) {
  return !sender.ServerGauge.isVisible() && sender.EtsiBtn.isEnabled() && sender.ServerStatus.text().isEmpty();
}

bool ConnectAgreed(Window& receiver, quint16 port) {
  return StartReceiving(receiver.Form, port) &&
         WaitFor([&] { return receiver.Form.Client1.Agreed(kCapStreamed | kCapProgress); });
}

// A receiver that speaks the extension with progress reports, registered
// at the window's sender, with a small receive buffer so that the sender
// cannot hand it much ahead.
bool RegisterReporting(RawSocket& peer, quint16 port) {
  peer = RawSocket::ConnectTo(port, 16 * 1024);
  if (peer.ReadFrame() != Frame(pidRequestUserName)) return false;
  peer.Write(Frame(pidExtHello, EncodeHello({kExtensionVersion, kAllCapabilities | kCapProgress})) +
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

class WindowTestStopAndProgress : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    QVERIFY(QFileInfo(CliPath()).isExecutable());
    // The window's sender uses the code the cli's receiver is given.
    qputenv("VILKKULA_CODE", kTestCode);
  }

  // Mid-file, the receiver's "Katkaise", its window closed, or vilkkula-cli
  // interrupted: the sending half is told at once and is ready again with a
  // short message, instead of waiting for a return that will not come.
  void theReceiverStoppingTellsTheSender_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Katkaise") << "katkaise";
    QTest::newRow("the window closed") << "close";
    QTest::newRow("vilkkula-cli interrupted") << "cli";
  }

  void theReceiverStoppingTellsTheSender() {
    QFETCH(QString, how);
    QTemporaryDir folder;
    const QString source = WriteFile(folder, QStringLiteral("pysahtyva.bin"), Pattern(32 * kMiB));
    QVERIFY(QDir(folder.path()).mkdir("out"));
    Window sending;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    TestProxy proxy(port);
    proxy.HoldAfter(4 * kMiB);
    Choose(sending, source);
    std::unique_ptr<Window> receiving;
    std::unique_ptr<Cli> cli;
    if (how == "cli") {
      cli = std::make_unique<Cli>(
          QStringList{"receive", "--port", QString::number(proxy.Port()), "--output", folder.filePath("out")});
    } else {
      receiving = std::make_unique<Window>();
      QVERIFY(ConnectAgreed(*receiving, proxy.Port()));
      receiving->Dialogs.AnswerFile(folder.filePath("out/pysahtyva.bin"));
    }
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
    sending.Form.LahetaBtn.click();
    QVERIFY(WaitFor([&] { return proxy.Holding() && sending.Form.ServerGauge.isVisible(); }));
    QVERIFY(WaitFor([&] { return QFileInfo(folder.filePath("out/pysahtyva.bin")).size() > 0 ||
                                 QFileInfo(folder.filePath("out/pysahtyva.bin.part")).size() > 0; }));

    if (how == "katkaise") {
      receiving->Form.KatkaiseBtn.click();
    } else if (how == "close") {
      receiving->Form.close();
      receiving.reset();
    } else {
      cli->Signal(SIGINT);
      QVERIFY(cli->Finish());
    }
    QVERIFY(WaitFor([&] { return !sending.Dialogs.Messages().isEmpty(); }));
    QCOMPARE(sending.Dialogs.Messages(), QStringList{kReceiverStopped});
    QVERIFY(Ready(sending.Form));
    QVERIFY2(sending.Dialogs.Errors().isEmpty(), qPrintable(sending.Dialogs.Errors().join(QLatin1Char('|'))));
  }

  // A receiver that broke off (its program ended): the sending half says
  // it waits, with the time left counting down, and "Etsi tiedosto" stays
  // usable. A file chosen ends the wait: the half is ready, and the
  // receiver that comes back is no longer served unasked.
  void choosingAFileEndsTheWait() {
    QTemporaryDir folder;
    const QString source = WriteFile(folder, QStringLiteral("odottava.bin"), Pattern(16 * kMiB));
    const QString other = WriteFile(folder, QStringLiteral("toinen.bin"), Pattern(1000));
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString saved = folder.filePath("out/odottava.bin");
    Window sending;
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
      receiving.reset();  // its program ended: nothing told
      proxy.ResetAll();
      QVERIFY(WaitFor([&] { return sending.Form.Server1.ClientCount() == 0; }));
    }
    const TForm1& form = sending.Form;
    QVERIFY(form.ServerStatus.text().startsWith(kWaiting));
    QVERIFY(form.ServerGauge.isVisible() && form.EtsiBtn.isEnabled() && !form.LahetaBtn.isEnabled());
    QVERIFY2(form.ServerStatus.text().contains(QRegularExpression(R"(vielä (10 min 0|9 min \d+) s\.)")),
             qPrintable(form.ServerStatus.text()));
    // The time left is told anew as it runs.
    const QString first = form.ServerStatus.text();
    QVERIFY(WaitFor([&] { return form.ServerStatus.text() != first; }));
    QVERIFY(form.ServerStatus.text().startsWith(kWaiting));
    QVERIFY(sending.Dialogs.Messages().isEmpty());

    Choose(sending, other);
    QVERIFY(Ready(form));
    QCOMPARE(form.Label1.text(), QStringLiteral("Lähetettävä tiedosto: ") + other);
    QVERIFY(sending.Dialogs.Messages().isEmpty());

    // The receiver back with its partial file: put to the user (who says
    // no), as any request that no wait is kept for.
    Window back;
    QVERIFY(ConnectAgreed(back, port));
    sending.Dialogs.AnswerYesNo(false);
    Avaa(back, saved);
    QVERIFY(WaitFor([&] { return back.Dialogs.Messages().size() == 2; }));
    QCOMPARE(back.Dialogs.Messages(), (QStringList{kExplanation, kRefused}));
    QCOMPARE(sending.Dialogs.Questions().size(), 1);
    QVERIFY(Ready(form));
  }

  // Window to window, held still mid-file by the proxy: the sending gauge
  // comes to show what the receiver has and never more; both status lines
  // give the rate and the time left. Again after a resume, whose gauge
  // starts where the receiver's file ends.
  void theGaugesAgree() {
    QTemporaryDir folder;
    const QByteArray content = Pattern(48 * kMiB);
    const QString source = WriteFile(folder, QStringLiteral("mittari.bin"), content);
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString saved = folder.filePath("out/mittari.bin");
    Window sending;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    bool ahead = false;
    QString seenAhead;
    const auto agreeWhileHeld = [&](Window& receiving, TestProxy& proxy) {
      return WaitFor([&] {
        const int sent = sending.Form.ServerGauge.Progress();
        const int received = receiving.Form.ClientGauge.Progress();
        if (sending.Form.ServerGauge.isVisible() && receiving.Form.ClientGauge.isVisible() && sent > received) {
          ahead = true;
          seenAhead = QStringLiteral("%1 > %2").arg(sent).arg(received);
        }
        return proxy.Holding() && sent > 0 && sent == received &&
               kRateLine.match(sending.Form.ServerStatus.text()).hasMatch() &&
               kRateLine.match(receiving.Form.ClientStatus.text()).hasMatch();
      });
    };
    {
      auto receiving = std::make_unique<Window>();
      TestProxy proxy(port);
      proxy.HoldAfter(12 * kMiB);
      QVERIFY(ConnectAgreed(*receiving, proxy.Port()));
      QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
      Choose(sending, source);
      receiving->Dialogs.AnswerFile(saved);
      sending.Form.LahetaBtn.click();
      QVERIFY2(agreeWhileHeld(*receiving, proxy),
               qPrintable(QStringLiteral("%1 / %2: '%3' '%4'")
                              .arg(sending.Form.ServerGauge.Progress())
                              .arg(receiving->Form.ClientGauge.Progress())
                              .arg(sending.Form.ServerStatus.text(), receiving->Form.ClientStatus.text())));
      QVERIFY2(!ahead, qPrintable(seenAhead));
      receiving.reset();
      proxy.ResetAll();
      QVERIFY(WaitFor([&] { return sending.Form.Server1.ClientCount() == 0; }));
    }
    const int before = sending.Form.ServerGauge.Progress();
    {
      Window back;
      TestProxy proxy(port);
      proxy.HoldAfter(12 * kMiB);
      QVERIFY(ConnectAgreed(back, proxy.Port()));
      Avaa(back, saved);
      QVERIFY(WaitFor([&] { return back.Form.ClientGauge.isVisible() && proxy.Holding(); }));
      QVERIFY(agreeWhileHeld(back, proxy));
      QVERIFY2(!ahead, qPrintable(seenAhead));
      QVERIFY(sending.Form.ServerGauge.Progress() > before);
      proxy.Release();
      QVERIFY(WaitFor([&] { return sending.Dialogs.Messages() == QStringList{kSent}; }, 60000));
      QVERIFY(WaitFor([&] { return back.Dialogs.Messages().size() == 3; }));
      QCOMPARE(back.Dialogs.Messages().constLast(), ArrivedChecked(saved, content));
      QVERIFY(back.Form.ClientStatus.text().isEmpty());
    }
    QVERIFY(Ready(sending.Form));
    QVERIFY(sending.Dialogs.Questions().isEmpty());
  }

  // A receiver's progress report is bounded by what it was sent: one past
  // the file or past what was sent, or one that cannot be read, ends the
  // transfer with a stop (the extension's reason 3) and a message; one that
  // goes back changes nothing, and the file is delivered.
  void aHostileProgressReport_data() {
    QTest::addColumn<QString>("report");
    QTest::addColumn<bool>("breach");
    QTest::newRow("past the file") << "past file" << true;
    QTest::newRow("past what was sent") << "past sent" << true;
    QTest::newRow("cannot be read") << "short" << true;
    QTest::newRow("going back") << "back" << false;
  }

  void aHostileProgressReport() {
    QFETCH(QString, report);
    QFETCH(bool, breach);
    QTemporaryDir folder;
    const qint64 size = report == "back" ? 3 * kMiB : 48 * kMiB;
    const QByteArray content = Pattern(size);
    const QString source = WriteFile(folder, QStringLiteral("raportti.bin"), content);
    Window sending;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    Choose(sending, source);
    RawSocket receiver;
    QVERIFY(RegisterReporting(receiver, port));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
    sending.Form.LahetaBtn.click();
    QCOMPARE(FrameId(receiver.ReadFrame()), qint32(pidExtOffer));
    receiver.Write(
        Frame(pidExtRequest, EncodeRequest({0, qint32(kMiB), Sha256().Digest(), "raportti.bin", std::nullopt})));
    QVERIFY(ReadUpTo(receiver, pidExtData));

    if (report == "past file") receiver.Write(Frame(pidExtProgress, EncodeProgress(size + 1)));
    if (report == "past sent") receiver.Write(Frame(pidExtProgress, EncodeProgress(size - 1)));
    if (report == "short") receiver.Write(Frame(pidExtProgress, QByteArray(4, '\0')));
    if (breach) {
      QList<qint32> seen;
      const std::optional<QByteArray> stop = ReadUpTo(receiver, pidExtStop, &seen);
      QVERIFY(stop);
      QCOMPARE(DecodeStop(*stop), StopReason::Protocol);
      QVERIFY(!seen.contains(pidExtEnd));
      QVERIFY(WaitFor([&] { return !sending.Dialogs.Messages().isEmpty(); }));
      QCOMPARE(sending.Dialogs.Messages(), QStringList{kBrokeRules});
      QVERIFY(Ready(sending.Form));
      return;
    }
    receiver.Write(Frame(pidExtProgress, EncodeProgress(1000)) + Frame(pidExtProgress, EncodeProgress(999)) +
                   Frame(pidExtProgress, EncodeProgress(-5)));
    QList<qint32> seen;
    QVERIFY(ReadUpTo(receiver, pidExtEnd, &seen));
    QVERIFY(!seen.contains(pidExtStop));
    receiver.Write(Frame(pidExtResult, EncodeResult({TransferOutcome::Complete, Sha256::Of(content)})));
    QVERIFY(WaitFor([&] { return !sending.Dialogs.Messages().isEmpty(); }));
    QCOMPARE(sending.Dialogs.Messages(), QStringList{kSent});
    QVERIFY(Ready(sending.Form));
  }
};

QTEST_MAIN(WindowTestStopAndProgress)
#include "WindowTestStopAndProgress.moc"
