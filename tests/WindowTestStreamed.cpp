// The receiving half with a sender that is another Vilkkula program, played
// here byte by byte by a raw socket: offers of any size, the file streamed
// and checked, damage reported, "Avaa" asking with the partial file's hash,
// and a broken download that reconnects and resumes with no one touching
// anything.

#include "ExtensionPackets.h"
#include "ProgressReport.h"
#include "Sha256.h"
#include "PrivatePackets.h"
#include "TreePackets.h"
#include "WindowTestSupport.h"

#include <QFile>
#include <QTest>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// What a Vilkkula sender without privacy answers, and what the window says:
// the same and privacy.
QByteArray Hello() { return Frame(pidExtHello, EncodeHello({kExtensionVersion, kAllCapabilities | kCapTree})); }
// What the window announces: all of the above, privacy and its progress
// reports.
QByteArray WindowHello() {
  return Frame(pidExtHello, EncodeHello({kExtensionVersion, kAllCapabilities | kCapPrivate | kCapTree | kCapProgress}));
}

QString OfferText(const QString& size, const QString& name) {
  return QStringLiteral("Uusi tiedosto ladattavana:  Koko:") + size + QStringLiteral("\r Nimi:") + name +
         QStringLiteral(". Minne tallennetaan?");
}

QString Reconnecting(int attempt) { return QStringLiteral("Yhteys katkesi; yhdistetään uudelleen (yritys %1)...").arg(attempt); }

// The window's receiving half let in by a raw sender that speaks the
// extension.
struct WindowWithVilkkulaSender {
  Window Receiver;
  RawListener Listener;
  RawSocket Sender;

  // Takes the window's next connection and lets it in as a Vilkkula sender.
  bool Admit() {
    Sender = Listener.Accept();
    if (!Sender.IsOpen()) return false;
    Sender.Write(Frame(pidRequestUserName));
    if (Sender.ReadFrame() != WindowHello()) return false;
    if (FrameId(Sender.ReadFrame()) != pidUserName) return false;
    Sender.Write(Hello() + Frame(pidAccepted));
    return true;
  }

  bool Connect() {
    TForm1& form = Receiver.Form;
    form.Edit2.setText(QString::number(Listener.Port()));
    form.Edit3.setText(QStringLiteral("127.0.0.1"));
    form.KytkeClientBtn.click();
    return Admit() && WaitFor([&] { return form.KatkaiseBtn.isEnabled() && form.Client1.AgreedCapabilities() != 0; });
  }

  // Offers a file, answering the save dialog with saveAs; the request the
  // window answers with.
  ExtRequest Offer(qint64 size, const QByteArray& name, const QString& saveAs) {
    Receiver.Dialogs.AnswerFile(saveAs);
    Sender.Write(Frame(pidExtOffer, EncodeOffer({size, name})));
    return Request();
  }

  ExtRequest Request() {
    const QByteArray frame = Sender.ReadFrame();
    if (FrameId(frame) != pidExtRequest) return {-1, 0, std::nullopt, {}};
    return DecodeRequest(FramePayload(frame));
  }

  // Sends content[from, to) as data packets.
  void SendData(const QByteArray& content, qint64 from, qint64 to) {
    constexpr qint64 kChunk = 64 * 1024;
    for (qint64 at = from; at < to; at += kChunk) {
      Sender.Write(Frame(pidExtData, content.mid(at, std::min(kChunk, to - at))));
    }
  }

  ExtResult Result() {
    const QByteArray frame = Sender.ReadFrame();
    if (FrameId(frame) != pidExtResult) return {TransferOutcome::Incomplete, std::nullopt};
    return DecodeResult(FramePayload(frame));
  }
};

}  // namespace

class WindowTestStreamed : public QObject {
  Q_OBJECT
 private slots:
  void aFileOfAnySizeIsOfferedAndAskedFor() {
    WindowWithVilkkulaSender setup;
    QVERIFY(setup.Connect());
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("iso.img"));
    const qint64 size = 5LL * 1024 * 1024 * 1024 + 1536;
    const ExtRequest request = setup.Offer(size, "iso.img", target);
    QCOMPARE(setup.Receiver.Dialogs.Messages(), QStringList{OfferText(QStringLiteral("5 Gt 1 kt 512 t"), "iso.img")});
    QCOMPARE(request.Offset, 0LL);
    QCOMPARE(request.Name, QByteArray("iso.img"));
    QCOMPARE(request.PrefixDigest, std::optional(Sha256::Of({})));
    QVERIFY(request.MaxChunk >= 4096);
    // The sender stops before any data: the half says so and keeps the file.
    setup.Sender.Write(Frame(pidExtStart, EncodeStart({0, size, request.MaxChunk})) +
                       Frame(pidExtStop, EncodeStop(StopReason::User)));
    QVERIFY(WaitFor([&] { return setup.Receiver.Dialogs.Messages().size() == 2; }));
    QVERIFY(setup.Receiver.Dialogs.Messages().constLast().startsWith(
        QStringLiteral("Lähettäjä lopetti lähettämisen kesken. Tiedostossa iso.img on 0 t / 5 Gt 1 kt 512 t.")));
    QCOMPARE(FrameId(setup.Sender.ReadFrame()), pidExtStop);  // the answer to the stop
  }

  void theFileArrivesAndIsChecked_data() {
    QTest::addColumn<bool>("damaged");
    QTest::newRow("intact") << false;
    QTest::newRow("damaged on the way") << true;
  }

  void theFileArrivesAndIsChecked() {
    QFETCH(bool, damaged);
    WindowWithVilkkulaSender setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Receiver.Form;
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("data.bin"));
    const QByteArray content = Pattern(700000);
    QByteArray sent = content;
    if (damaged) sent[345678] = char(~sent[345678]);

    const ExtRequest request = setup.Offer(content.size(), "data.bin", target);
    QCOMPARE(request.Offset, 0LL);
    QVERIFY(!form.AvaaBtn.isVisible());
    setup.Sender.Write(Frame(pidExtStart, EncodeStart({0, content.size(), request.MaxChunk})));
    setup.SendData(sent, 0, sent.size());
    setup.Sender.Write(Frame(pidExtEnd, EncodeEnd({Sha256::Of(content)})));
    const ExtResult result = setup.Result();
    QCOMPARE(result.Outcome, damaged ? TransferOutcome::Mismatch : TransferOutcome::Complete);
    QCOMPARE(result.FileDigest, std::optional(Sha256::Of(sent)));
    QVERIFY(WaitFor([&] { return form.AvaaBtn.isVisible() && !form.ClientGauge.isVisible(); }));
    QCOMPARE(ReadFile(target), sent);
    if (damaged) {
      QCOMPARE(setup.Receiver.Dialogs.Errors(),
               QStringList{QStringLiteral("Ladatun tiedoston data.bin tarkistussumma ei täsmää lähettäjän "
                                          "tiedostoon: tiedosto vioittui siirron aikana. Lataa tiedosto uudelleen.")});
    } else {
      QVERIFY(setup.Receiver.Dialogs.Errors().isEmpty());
    }
  }

  void nothingBeyondTheSizeIsWritten() {
    WindowWithVilkkulaSender setup;
    QVERIFY(setup.Connect());
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("small.bin"));
    const ExtRequest request = setup.Offer(100, "small.bin", target);
    setup.Sender.Write(Frame(pidExtStart, EncodeStart({0, 100, request.MaxChunk})) +
                       Frame(pidExtData, Pattern(60)) + Frame(pidExtData, Pattern(60)));
    QCOMPARE(FrameId(setup.Sender.ReadFrame()), pidExtStop);
    QVERIFY(WaitFor([&] { return setup.Receiver.Dialogs.Messages().size() == 2; }));
    QCOMPARE(QFile(target).size(), 60);
  }

  // "Avaa" with a Vilkkula sender asks with the length and the hash of the
  // partial file; a sender whose file changed refuses, and says why.
  void avaaAsksWithThePartialFilesHash() {
    WindowWithVilkkulaSender setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Receiver.Form;
    QTemporaryDir folder;
    const QByteArray partial = Pattern(300000);
    const QString path = WriteFile(folder, QStringLiteral("osa.bin"), partial);
    setup.Receiver.Dialogs.AnswerFile(path);
    form.AvaaBtn.click();
    const ExtRequest request = setup.Request();
    QCOMPARE(request.Offset, partial.size());
    QCOMPARE(request.PrefixDigest, std::optional(Sha256::Of(partial)));
    QCOMPARE(request.Name, QByteArray("osa.bin"));
    setup.Sender.Write(Frame(pidExtRefuse, EncodeRefuse(RefuseReason::Changed)));
    QVERIFY(WaitFor([&] { return setup.Receiver.Dialogs.Messages().size() == 2; }));
    QCOMPARE(setup.Receiver.Dialogs.Messages().constLast(),
             QStringLiteral("Lähettäjän tiedosto osa.bin on muuttunut sen jälkeen, kun lataus katkesi, joten "
                            "latausta ei voi jatkaa. Lataa tiedosto alusta."));
    QCOMPARE(ReadFile(path), partial);
  }

  // The connection breaks in the middle: the half says it reconnects, keeps
  // its gauge, and resumes with the hash of what it has; no box is shown.
  void aBrokenDownloadResumesByItself() {
    WindowWithVilkkulaSender setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Receiver.Form;
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("katkeava.bin"));
    const QByteArray content = Pattern(900000);
    const ExtRequest first = setup.Offer(content.size(), "katkeava.bin", target);
    setup.Sender.Write(Frame(pidExtStart, EncodeStart({0, content.size(), first.MaxChunk})));
    setup.SendData(content, 0, 400000);
    QVERIFY(WaitFor([&] { return QFile(target).size() == 400000; }));
    const int boxes = setup.Receiver.Dialogs.Log().size();

    setup.Sender.Reset();
    QVERIFY(WaitFor([&] { return form.Label6.text() == Reconnecting(1); }));
    QVERIFY(form.ClientGauge.isVisible());
    QVERIFY(form.KatkaiseBtn.isEnabled());
    QVERIFY(!form.KytkeClientBtn.isEnabled());

    QVERIFY(setup.Admit());
    const ExtRequest again = setup.Request();
    QCOMPARE(again.Offset, 400000LL);
    QCOMPARE(again.PrefixDigest, std::optional(Sha256::Of(content.left(400000))));
    QCOMPARE(again.Name, QByteArray("katkeava.bin"));
    setup.Sender.Write(Frame(pidExtStart, EncodeStart({400000, content.size(), again.MaxChunk})));
    setup.SendData(content, 400000, content.size());
    setup.Sender.Write(Frame(pidExtEnd, EncodeEnd({Sha256::Of(content)})));
    QCOMPARE(setup.Result().Outcome, TransferOutcome::Complete);
    QVERIFY(WaitFor([&] { return form.AvaaBtn.isVisible() && !form.ClientGauge.isVisible(); }));
    QCOMPARE(ReadFile(target), content);
    // Nobody was asked anything; the one box after the download says it arrived.
    QVERIFY(WaitFor([&] { return setup.Receiver.Dialogs.Log().size() == boxes + 1; }));
    QCOMPARE(setup.Receiver.Dialogs.Messages().constLast(), ArrivedChecked(target, content));
    QVERIFY(form.Label6.text().startsWith(QStringLiteral("Tiedoston vastaanotto - Serverin IP: 127.0.0.1")));
  }

  // The attempts end, by "Katkaise" or when the sender has not come back
  // within the retry time: the half says how much it has, keeps the
  // partial file for "Avaa" and tries no more.
  void theAttemptsEnd_data() {
    QTest::addColumn<bool>("katkaise");
    QTest::addColumn<QString>("why");
    QTest::newRow("Katkaise") << true << QStringLiteral("Yhteys lähettäjään katkesi kesken latauksen.");
    QTest::newRow("the retry time runs out")
        << false << QStringLiteral("Yhteys lähettäjään katkesi kesken latauksen, eikä lähettäjä palannut.");
  }

  void theAttemptsEnd() {
    QFETCH(bool, katkaise);
    QFETCH(QString, why);
    WindowWithVilkkulaSender setup;
    TForm1& form = setup.Receiver.Form;
    if (!katkaise) form.SetRetryTime(std::chrono::milliseconds(300));
    QVERIFY(setup.Connect());
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("kesken.bin"));
    const ExtRequest request = setup.Offer(200000, "kesken.bin", target);
    setup.Sender.Write(Frame(pidExtStart, EncodeStart({0, 200000, request.MaxChunk})) +
                       Frame(pidExtData, Pattern(50000)));
    QVERIFY(WaitFor([&] { return QFile(target).size() == 50000; }));
    if (!katkaise) setup.Listener.Close();  // nobody to come back
    setup.Sender.Reset();
    if (katkaise) {
      QVERIFY(WaitFor([&] { return form.Label6.text().startsWith(QStringLiteral("Yhteys katkesi")); }));
      form.KatkaiseBtn.click();
      QCOMPARE(form.Label6.text(), QStringLiteral("Offline"));
    }
    QVERIFY(WaitFor([&] { return setup.Receiver.Dialogs.Messages().size() == 2; }));
    QCOMPARE(setup.Receiver.Dialogs.Messages().constLast(),
             why + QStringLiteral(" Tiedostossa kesken.bin on 48 kt 848 t / 195 kt 320 t. Voit jatkaa latausta "
                                  "painamalla \"Avaa\"."));
    QVERIFY(form.KytkeClientBtn.isEnabled());
    QVERIFY(form.AvaaBtn.isVisible() && form.AvaaBtn.isEnabled());
    QVERIFY(!form.Client1.ConnectRequested());  // nor does another attempt wait
    QCOMPARE(ReadFile(target), Pattern(50000));
  }
};

QTEST_MAIN(WindowTestStreamed)
#include "WindowTestStreamed.moc"
