// The sending half against a raw receiver: listening, choosing the file,
// offering it, sending it with its gauge, and what the half refuses to do.

#include "IntegerText.h"
#include "WindowTestSupport.h"

#include <QFile>
#include <QMimeData>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// Checks the sending window from the outside: buttons are clicked and files chosen as a user
// would, while a raw socket plays the receiver. The path followed is listening on a port, a
// receiver registering, an offer of the chosen file, an acceptance that names the packet size,
// then one packet for each request until the receiver reports that all has arrived. Frames are
// read in the order they were sent, so several tests show that nothing went out by offering a
// small marker file and finding its offer first. A test that needs a window makes its own, with
// dialogs that record what was shown.
const QString kDone = QStringLiteral("Tiedosto lähetetty onnistuneesti!");
const QString kNotDone = QStringLiteral("Tiedoston lähetys ei ole valmis; vastaanottajan ilmoitus ohitettiin.");
const QString kTooLarge = QStringLiteral("Tiedosto on liian suuri lähetettäväksi (enintään 2 Gt).");
// 2147483648, one more than the largest signed 32-bit number. The 1 is widened before the shift,
// since the result does not fit an int.
constexpr qint64 kTwoGiga = qint64(1) << 31;

// pidNewStream as the peer reads it: the size, then the name.
StreamOffer ReadOffer(RawSocket& peer) {
  // A frame of another kind gives size -1 and no name, so a comparison with the expected offer
  // fails instead of a foreign payload being decoded as one.
  const QByteArray frame = peer.ReadFrame();
  if (FrameId(frame) != pidNewStream) return {-1, {}};
  return DecodeNewStream(FramePayload(frame));
}

// Offers a small file: its offer is the next frame the peer reads, so nothing
// an earlier step should not have sent came before it.
[[nodiscard]] bool NothingWasOfferedBefore(WindowWithRawReceiver& setup, const QTemporaryDir& folder) {
  // Call this last: it replaces the chosen file and leaves its offer unanswered with the peer. If
  // an earlier click had offered something, that offer would be read here and fail the comparison
  // with 5 bytes and this name.
  Choose(setup.Sender, WriteFile(folder, QStringLiteral("fence.txt"), "fence"));
  setup.Sender.Form.LahetaBtn.click();
  const StreamOffer offer = ReadOffer(setup.Peer);
  return offer.StreamSize == 5 && offer.DataInfo == "fence.txt";
}

void Drop(TForm1& form, const QString& path) {
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(path)});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&form, &enter);
  // In a real drag, too, a widget that turns down the enter event gets no drop, so a form that
  // refuses the file is left alone from here on.
  if (!enter.isAccepted()) return;
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&form, &drop);
}

}  // namespace

class WindowTestSending : public QObject {
  Q_OBJECT
 private slots:
  // --- The port -----------------------------------------------------------------

  void integerTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint32>("value");
    QTest::newRow("decimal") << "2000" << true << 2000;
    QTest::newRow("leading blanks") << "   2000" << true << 2000;
    QTest::newRow("plus") << "+12" << true << 12;
    QTest::newRow("minus") << "-1" << true << -1;
    // 7d0 is 7 × 256 + 13 × 16 = 2000; the dollar sign marks hexadecimal, and small letters are
    // accepted.
    QTest::newRow("hexadecimal") << "$7d0" << true << 2000;
    QTest::newRow("largest") << "2147483647" << true << 2147483647;
    // Written as a subtraction because 2147483648 by itself does not fit an int, and a minus sign
    // would be applied only after that.
    QTest::newRow("smallest") << "-2147483648" << true << qint32(-2147483647 - 1);
    QTest::newRow("largest hexadecimal") << "$7FFFFFFF" << true << 2147483647;
    // From here on the rows are invalid and carry 0 only to fill the column; integerTexts does not
    // compare it.
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blanks only") << "  " << false << 0;
    QTest::newRow("letters") << "abc" << false << 0;
    QTest::newRow("trailing blank") << "2000 " << false << 0;
    QTest::newRow("sign only") << "-" << false << 0;
    QTest::newRow("dollar only") << "$" << false << 0;
    QTest::newRow("above the range") << "2147483648" << false << 0;
    QTest::newRow("below the range") << "-2147483649" << false << 0;
    // 80000000 is 2147483648 and is refused, not read as the bit pattern of a negative number.
    QTest::newRow("hexadecimal above the range") << "$80000000" << false << 0;
    QTest::newRow("sign before dollar") << "-$10" << false << 0;
    QTest::newRow("c-style hexadecimal") << "0x10" << false << 0;
    QTest::newRow("letters after digits") << "12a" << false << 0;
  }

  void integerTexts() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(qint32, value);
    const std::optional<qint32> parsed = ParseInteger(text);
    QCOMPARE(parsed.has_value(), valid);
    if (valid) QCOMPARE(*parsed, value);
  }

  void portTextThatIsNoNumber() {
    Window window;
    TForm1& form = window.Form;
    form.Edit1.setText(QStringLiteral("abc"));
    form.KytkeServerBtn.click();
    // The text is refused before any listening starts, so the status line and both buttons stay as
    // they are when offline.
    QCOMPARE(window.Dialogs.Errors(), QStringList{"'abc' is not a valid integer value"});
    QVERIFY(!form.Server1.Listen());
    QCOMPARE(form.Label5.text(), QStringLiteral("Offline"));
    QVERIFY(form.KytkeServerBtn.isEnabled());
    QVERIFY(!form.KatkaiseServerBtn.isEnabled());
  }

  // A number past 16 bits is refused rather than taken for its low 16
  // bits, which would be another port; the port itself is listened on.
  void listensOnTheLow16BitsOfThePort() {
    Window window;
    TForm1& form = window.Form;
    const quint16 port = UnusedPort();
    // A quint16 plus an int is computed as int, so nothing wraps: port 50000 would give 115536,
    // whose low 16 bits are 50000 again. A window that merely cut the number down would be
    // listening on that very port, which the check of Listen() below rules out.
    form.Edit1.setText(QString::number(port + 65536));
    form.KytkeServerBtn.click();
    QCOMPARE(window.Dialogs.Messages(),
             QStringList{QStringLiteral("Portti %1 ei kelpaa: portin on oltava väliltä 0-65535.").arg(port + 65536)});
    QVERIFY(!form.Server1.Listen());
    form.Edit1.setText(QString::number(port));
    form.KytkeServerBtn.click();
    QVERIFY(form.Server1.Listen());
    // The code its Vilkkula receivers are to be given follows: six digits.
    const QString listening = QStringLiteral("Tiedoston lähetys - IP: ") + QString::fromLatin1(form.Server1.LocalIP()) +
                              QStringLiteral(" ,portti: ") + QString::number(port) + QStringLiteral(" Koodi: ");
    QVERIFY2(form.Label5.text().startsWith(listening), qPrintable(form.Label5.text()));
    // The code is not known here, so only its form is checked: what follows the known beginning
    // must be six digits.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(form.Label5.text().mid(listening.size())).hasMatch());
    QVERIFY(!form.KytkeServerBtn.isEnabled());
    QVERIFY(form.KatkaiseServerBtn.isEnabled());
    RawSocket peer;
    QVERIFY(Register(peer, port, "User1"));
    QVERIFY(WaitFor([&] { return form.LahetaBtn.isEnabled(); }));
  }

  // Port 0 lets the system choose: the status line names the port chosen,
  // the one a receiver must be told, not 0.
  void portZeroShowsThePortChosen() {
    Window window;
    TForm1& form = window.Form;
    // The port returned is what the label must name. It is first checked to be other than 0, or a
    // label that still showed 0 could pass.
    const quint16 port = StartSending(form);
    QVERIFY(port != 0);
    const QString listening = QStringLiteral(" ,portti: %1 Koodi: ").arg(port);
    QVERIFY2(form.Label5.text().contains(listening), qPrintable(form.Label5.text()));
  }

  void katkaiseStopsListeningAndSendsEveryoneAway() {
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Sender.Form;
    form.KatkaiseServerBtn.click();
    QCOMPARE(setup.Peer.ReadFrame(), Frame(pidDisconnectYou));
    QVERIFY(!form.Server1.Listen());
    QCOMPARE(form.Label5.text(), QStringLiteral("Offline"));
    QVERIFY(form.KytkeServerBtn.isEnabled());
    QVERIFY(!form.KatkaiseServerBtn.isEnabled());
    QVERIFY(form.LahetaBtn.isEnabled());  // untouched

    // With nobody listed, an offer finds no connection 0.
    QTemporaryDir folder;
    // LahetaBtn is still enabled, so the click goes through and the lack of a receiver is found
    // only while the offer is being made.
    Choose(setup.Sender, WriteFile(folder, QStringLiteral("a.txt"), "abc"));
    form.LahetaBtn.click();
    QCOMPARE(setup.Sender.Dialogs.Errors(), QStringList{"List index out of bounds (0)"});
  }

  // --- Choosing and offering --------------------------------------------------

  void sendingBeforeAFileIsChosen() {
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    setup.Sender.Form.LahetaBtn.click();
    QCOMPARE(setup.Sender.Dialogs.Messages(), QStringList{"Et ole määrittänyt lähetettävää tiedostoa!"});
    QTemporaryDir folder;
    QVERIFY(NothingWasOfferedBefore(setup, folder));
  }

  void anEmptyFileIsNotOffered() {
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    QTemporaryDir folder;
    Choose(setup.Sender, WriteFile(folder, QStringLiteral("empty.txt"), {}));
    QCOMPARE(setup.Sender.Form.Label7.text(), QStringLiteral("Tiedoston koko: 0 t"));
    setup.Sender.Form.LahetaBtn.click();
    QVERIFY(setup.Sender.Dialogs.Messages().isEmpty());
    QVERIFY(NothingWasOfferedBefore(setup, folder));
  }

  void aFileThatCannotBeOpenedIsChosenButNotOffered() {
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Sender.Form;
    QTemporaryDir folder;
    // 1536 bytes would show as 1 kt 512 t, so a size left over from this file could be seen in the
    // label after the second choice.
    Choose(setup.Sender, WriteFile(folder, QStringLiteral("first.txt"), QByteArray(1536, 'x')));
    const QString missing = folder.filePath(QStringLiteral("missing.txt"));
    Choose(setup.Sender, missing);
    QCOMPARE(form.Label1.text(), QStringLiteral("Lähetettävä tiedosto: ") + missing);
    // No size that belongs to the file chosen before.
    QCOMPARE(form.Label7.text(), QStringLiteral("Tiedoston koko: "));
    form.LahetaBtn.click();
    QVERIFY(setup.Sender.Dialogs.Log().size() == 2);  // the two file dialogs only
    QVERIFY(NothingWasOfferedBefore(setup, folder));
  }

  // The name that goes out is the file's own name, without its folder, in
  // Windows-1252.
  void offersTheSizeAndTheNameWithoutItsFolder() {
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Sender.Form;
    QTemporaryDir folder;
    const QString path = WriteFile(folder, QStringLiteral("päivä€.txt"), Pattern(1536));
    Choose(setup.Sender, path);
    QCOMPARE(setup.Sender.Dialogs.FileDialogs().constFirst().Name, QStringLiteral("OpenDialog1"));
    QCOMPARE(form.Label1.text(), QStringLiteral("Lähetettävä tiedosto: ") + path);
    QCOMPARE(form.Label7.text(), QStringLiteral("Tiedoston koko: 1 kt 512 t"));
    QCOMPARE(form.Label9.text(), QStringLiteral("Tiedosto lähetetään normaalisti."));
    form.LahetaBtn.click();
    const StreamOffer offer = ReadOffer(setup.Peer);
    QCOMPARE(offer.StreamSize, 1536);
    // In Windows-1252 ä is E4 and € is 80. Latin-1 has the same ä but no € at all, so the euro
    // sign is what tells the two encodings apart.
    QCOMPARE(offer.DataInfo, QByteArray("p\xe4iv\xe4\x80.txt"));
  }

  void aDroppedFileIsChosenAsEtsiChoosesIt() {
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Sender.Form;
    QTemporaryDir folder;
    const QString path = WriteFile(folder, QStringLiteral("dropped.doc"), Pattern(3000));
    Drop(form, path);
    QCOMPARE(form.Label1.text(), QStringLiteral("Lähetettävä tiedosto: ") + path);
    QCOMPARE(form.Label7.text(), QStringLiteral("Tiedoston koko: 2 kt 952 t"));
    // The drop fills in the dialog's FileName as well as the labels, as a choice through the
    // dialog would, yet the empty log below shows that no dialog was opened.
    QCOMPARE(form.OpenDialog1.FileName, path);
    QVERIFY(setup.Sender.Dialogs.Log().isEmpty());
    form.LahetaBtn.click();
    const StreamOffer offer = ReadOffer(setup.Peer);
    QCOMPARE(offer.StreamSize, 3000);
    QCOMPARE(offer.DataInfo, QByteArray("dropped.doc"));

    // While the file is being sent, as "Etsi tiedosto" is disabled, a drop
    // changes nothing.
    setup.Peer.Write(Frame(pidAcceptStream, EncodeAcceptStream(1000)));
    QVERIFY(WaitFor([&] { return !form.EtsiBtn.isEnabled(); }));
    Drop(form, WriteFile(folder, QStringLiteral("other.doc"), "other"));
    QCOMPARE(form.Label1.text(), QStringLiteral("Lähetettävä tiedosto: ") + path);
    QCOMPARE(form.OpenDialog1.FileName, path);
  }

  // --- Sending ----------------------------------------------------------------

  void sendsTheFileWithItsGaugeAndAnnouncesSuccess() {
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Sender.Form;
    QTemporaryDir folder;
    const QByteArray contents = Pattern(100000);
    Choose(setup.Sender, WriteFile(folder, QStringLiteral("data.bin"), contents));

    for (int round = 0; round < 2; ++round) {  // the second time from the first byte again
      form.LahetaBtn.click();
      QCOMPARE(ReadOffer(setup.Peer).StreamSize, 100000);
      // 100000 bytes in packets of 15360 make six full ones, 92160 bytes, and a last one of 7840.
      // The first comes with the acceptance, the other six on request.
      setup.Peer.Write(Frame(pidAcceptStream, EncodeAcceptStream(15360)));
      QByteArray received = FramePayload(setup.Peer.ReadFrame());
      QCOMPARE(received, contents.left(15360));
      QVERIFY(!form.EtsiBtn.isEnabled());
      QVERIFY(!form.LahetaBtn.isEnabled());
      QVERIFY(form.ServerGauge.isVisible());
      QVERIFY(form.ServerGaugeTimer.isActive());
      // The timer's tick shows the file's read position: 15360 of 100000.
      QVERIFY(WaitFor([&] { return form.ServerGauge.Progress() == 15; }));

      while (received.size() < contents.size()) {
        setup.Peer.Write(Frame(pidNextPacket));
        const QByteArray frame = setup.Peer.ReadFrame();
        QCOMPARE(FrameId(frame), qint32(pidStreamData));
        received += FramePayload(frame);
      }
      QCOMPARE(received, contents);
      setup.Peer.Write(Frame(pidStreamReceived));
      // The message of the first round stays in the record, so the wait is for a count; waiting
      // for just some message would end at once in the second round.
      QVERIFY(WaitFor([&] { return setup.Sender.Dialogs.Messages().size() == round + 1; }));
      QCOMPARE(setup.Sender.Dialogs.Messages().constLast(), kDone);
      QVERIFY(form.EtsiBtn.isEnabled());
      // The second round depends on this: click() does nothing on a disabled button, and no new
      // offer would go out.
      QVERIFY(form.LahetaBtn.isEnabled());
      QVERIFY(!form.ServerGauge.isVisible());
      QVERIFY(!form.ServerGaugeTimer.isActive());
    }
  }

  // Success is announced only by the receiver the file was being sent to,
  // once all of it has gone. A report with no transfer is ignored; one
  // before the whole file has gone ends the transfer without success.
  void aReceivedReportBeforeTheWholeFileIsNotSuccess_data() {
    QTest::addColumn<int>("packetsBefore");
    // -1 means that no offer is made at all; 0 or more counts the packets asked for after the
    // first, which comes with the acceptance.
    QTest::newRow("before any transfer") << -1;
    QTest::newRow("right after the acceptance") << 0;
    // One packet with the acceptance and three on request: 4000 of the 10000 bytes have gone.
    QTest::newRow("halfway through") << 3;
  }

  void aReceivedReportBeforeTheWholeFileIsNotSuccess() {
    QFETCH(int, packetsBefore);
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Sender.Form;
    QTemporaryDir folder;
    Choose(setup.Sender, WriteFile(folder, QStringLiteral("data.bin"), Pattern(10000)));
    if (packetsBefore >= 0) {
      form.LahetaBtn.click();
      QCOMPARE(FrameId(setup.Peer.ReadFrame()), qint32(pidNewStream));
      setup.Peer.Write(Frame(pidAcceptStream, EncodeAcceptStream(1000)));
      QCOMPARE(FrameId(setup.Peer.ReadFrame()), qint32(pidStreamData));
      for (int packet = 0; packet < packetsBefore; ++packet) {
        setup.Peer.Write(Frame(pidNextPacket));
        QCOMPARE(FrameId(setup.Peer.ReadFrame()), qint32(pidStreamData));
      }
    }
    setup.Peer.Write(Frame(pidStreamReceived));
    if (packetsBefore < 0) {
      QVERIFY(NothingElseWasSent(setup.Peer));
      QVERIFY(setup.Sender.Dialogs.Messages().isEmpty());
      return;
    }
    QVERIFY(WaitFor([&] { return !setup.Sender.Dialogs.Messages().isEmpty(); }));
    QCOMPARE(setup.Sender.Dialogs.Messages(), QStringList{kNotDone});
    // The transfer is over all the same: a file can be chosen again, the gauge is hidden and its
    // timer stopped, as after a success.
    QVERIFY(form.EtsiBtn.isEnabled());
    QVERIFY(!form.ServerGauge.isVisible());
    QVERIFY(!form.ServerGaugeTimer.isActive());
  }

  // Only an offer is accepted, only an accepted resume started: without one
  // the file goes nowhere, and nothing is said.
  void anAcceptanceWithoutAnOfferSendsNothing_data() {
    QTest::addColumn<qint32>("id");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("acceptance") << qint32(pidAcceptStream) << EncodeAcceptStream(15360);
    QTest::newRow("resume start") << qint32(pidResumeStart) << QByteArray();
  }

  void anAcceptanceWithoutAnOfferSendsNothing() {
    QFETCH(qint32, id);
    QFETCH(QByteArray, payload);
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    QTemporaryDir folder;
    // A file that could be sent is chosen, so that an unset file cannot be the reason why the
    // window stays silent.
    Choose(setup.Sender, WriteFile(folder, QStringLiteral("data.bin"), Pattern(1000)));
    setup.Peer.Write(Frame(id, payload));
    QVERIFY(NothingElseWasSent(setup.Peer));
    QVERIFY(setup.Sender.Dialogs.Messages().isEmpty());
    QVERIFY(setup.Sender.Dialogs.Errors().isEmpty());
    QVERIFY(setup.Sender.Form.EtsiBtn.isEnabled());
  }

  // A size of 2^31 bytes or more does not fit the protocol's signed 32-bit
  // size: nothing is offered.
  void aFileOfTwoGigabytesIsNotOffered() {
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Sender.Form;
    QTemporaryDir folder;
    const QString path = SparseFile(folder.filePath(QStringLiteral("huge.bin")), kTwoGiga);
    QVERIFY(!path.isEmpty());
    Choose(setup.Sender, path);
    // The file may be chosen and its size is shown: 2147483648 / 1073741824 is 2, with nothing
    // left over. The limit is applied only when the file is to be offered.
    QCOMPARE(form.Label7.text(), QStringLiteral("Tiedoston koko: 2 Gt 0 t"));
    form.LahetaBtn.click();
    QCOMPARE(setup.Sender.Dialogs.Messages(), QStringList{kTooLarge});
    QVERIFY(NothingWasOfferedBefore(setup, folder));
  }

  void theQuestionMarkShowsTheVersion() {
    Window window;
    QTest::mouseClick(&window.Form.Label8, Qt::LeftButton);
    QCOMPARE(window.Dialogs.Messages(), QStringList{"Vilkkula 1.0.0.1"});
  }
};

// QTEST_MAIN defines a main() of its own, so these tests are built as a program separate from the
// resume tests.
QTEST_MAIN(WindowTestSending)
#include "WindowTestSending.moc"
