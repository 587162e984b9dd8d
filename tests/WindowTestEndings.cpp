// How the user hears that a transfer ended before its end: the sending half
// is ready again whenever its receiver leaves, stops or declines, and a
// broken-off download says how much arrived and that "Avaa" continues it.

#include "ResumePackets.h"
#include "WindowTestSupport.h"

#include <QTest>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// These texts are compared as whole strings with the recorded boxes, so a changed wording, space
// or full stop in the window has to be changed here as well.
const QString kLeft = QStringLiteral("Vastaanottaja katkaisi yhteyden. Tiedoston lähetys keskeytyi.");
const QString kStopped = QStringLiteral("Vastaanottaja keskeytti tiedoston latauksen.");
const QString kDeclined = QStringLiteral("Vastaanottaja ei ottanut tiedostoa vastaan.");
const QString kNotDone = QStringLiteral("Tiedoston lähetys ei ole valmis; vastaanottajan ilmoitus ohitettiin.");
const QString kSenderStopped = QStringLiteral("Lähettäjä lopetti lähettämisen kesken.");
const QString kConnectionLost = QStringLiteral("Yhteys lähettäjään katkesi kesken latauksen.");
const QString kStoppedHere = QStringLiteral("Lataus keskeytettiin.");

// Builds the whole text expected in the box of a broken download. The three values go in through
// one arg call, which fills all places in a single pass, so a percent sign followed by a digit
// inside a file name is not taken for a place of its own.
QString Broken(const QString& reason, const QString& name, const QString& got, const QString& total) {
  return reason + QStringLiteral(" Tiedostossa %1 on %2 / %3. Voit jatkaa latausta painamalla \"Avaa\".")
                      .arg(name, got, total);
}

}  // namespace

// Each test sets one window against a raw peer whose frames are written and read by hand, so the
// test decides exactly when a transfer breaks. Qt Test runs the private slots, and runs a slot
// that has a twin ending in _data once for each row of it.
class WindowTestEndings : public QObject {
  Q_OBJECT
 private slots:
  // --- The sending half ---------------------------------------------------------

  void theSendingHalfIsReadyAgainWhenItsReceiverGoes_data() {
    // "accepted" says whether the receiver takes the offer before the ending comes. An empty
    // "message" stands for no box at all, and "stillListed" for a receiver that remains connected
    // and can be sent to at once.
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("stillListed");
    QTest::addColumn<QStringList>("errors");
    const QStringList none;
    QTest::newRow("the receiver leaves mid-file") << true << "close" << kLeft << false << none;
    // A reset gives the user the same message as a plain close, but also records the socket's
    // error text.
    QTest::newRow("the receiver resets mid-file")
        << true << "reset" << kLeft << false << QStringList{"Connection reset by peer"};
    QTest::newRow("the receiver stops receiving") << true << "stop" << kStopped << true << none;
    QTest::newRow("the receiver claims the whole file too early") << true << "received" << kNotDone << true << none;
    QTest::newRow("the receiver declines") << false << "deny" << kDeclined << true << none;
    QTest::newRow("the receiver leaves before it answers") << false << "close" << kLeft << false << none;
    QTest::newRow("Katkaise on the sending half") << true << "katkaise" << QString() << false << none;
    // The shortfall is the offered size less the one packet already sent: 100000 - 15360 = 84640.
    QTest::newRow("the file shrinks while it goes")
        << true << "shrink" << QString() << true
        << QStringList{"Error while sending stream! The stream ended 84640 bytes short; sending stopped."};
  }

  void theSendingHalfIsReadyAgainWhenItsReceiverGoes() {
    QFETCH(bool, accepted);
    QFETCH(QString, ending);
    QFETCH(QString, message);
    QFETCH(bool, stillListed);
    QFETCH(QStringList, errors);
    // Declared before the window so that it is destroyed after it: the window is gone before the
    // folder and its files are removed.
    QTemporaryDir folder;
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    Window& sending = setup.Sender;
    TForm1& form = sending.Form;
    // At 15360 bytes a packet this takes seven packets, so after the first one the transfer is
    // surely unfinished, and a claim that the whole file has arrived comes too early.
    const QString source = WriteFile(folder, QStringLiteral("data.bin"), Pattern(100000));
    sending.Dialogs.AnswerFile(source);
    form.EtsiBtn.click();
    form.LahetaBtn.click();
    QCOMPARE(FrameId(setup.Peer.ReadFrame()), qint32(pidNewStream));
    if (accepted) {
      setup.Peer.Write(Frame(pidAcceptStream, EncodeAcceptStream(15360)));
      QCOMPARE(FrameId(setup.Peer.ReadFrame()), qint32(pidStreamData));
      // Shows that the half really is busy. Without this, the checks for a stopped timer and an
      // enabled button further down would hold even if nothing had ever started.
      QVERIFY(form.ServerGaugeTimer.isActive());
      QVERIFY(!form.EtsiBtn.isEnabled());
    }

    if (ending == "close") setup.Peer.Close();
    if (ending == "reset") setup.Peer.Reset();
    if (ending == "stop") setup.Peer.Write(Frame(pidStopReceiving));
    if (ending == "received") setup.Peer.Write(Frame(pidStreamReceived));
    if (ending == "deny") setup.Peer.Write(Frame(pidDenyStream));
    if (ending == "katkaise") form.KatkaiseServerBtn.click();
    if (ending == "shrink") {
      // Cuts the file to just the bytes already sent, so the next packet asked for finds nothing
      // left to read.
      QVERIFY(QFile(source).resize(15360));
      setup.Peer.Write(Frame(pidNextPacket));
      // The stop has to be read before the file is lengthened again; otherwise the sender could
      // still find bytes to send and the ending would not happen.
      QCOMPARE(setup.Peer.ReadFrame(), Frame(pidStopSending));
      // The regrown part holds zeros instead of the pattern. That does no harm, as only the first
      // 15360 bytes are compared later, and against the file as it then is.
      QVERIFY(QFile(source).resize(100000));  // as it was, to be sent again
    }
    const QStringList messages = message.isEmpty() ? QStringList() : QStringList{message};
    // The whole list is compared, so a box too many fails as surely as a missing one. In the rows
    // without a message the list is right from the start, and the wait rests on the button.
    QVERIFY(WaitFor([&] { return sending.Dialogs.Messages() == messages && form.EtsiBtn.isEnabled(); }));
    QVERIFY(!form.ServerGaugeTimer.isActive());
    QVERIFY(!form.ServerGauge.isVisible());
    // Waited for apart from the message, so the test does not depend on which of the two happens
    // first.
    QVERIFY(WaitFor([&] { return (form.Server1.ClientCount() > 0) == stillListed; }));
    QCOMPARE(form.LahetaBtn.isEnabled(), stillListed);
    QCOMPARE(sending.Dialogs.Errors(), errors);

    // The same file goes again, from its first byte.
    if (!stillListed) {
      // Katkaise ended the sending half itself, so it is started again and its new port kept for
      // the registration. After a close or a reset the half still listens on the old port.
      if (ending == "katkaise") setup.Port = StartSending(form);
      QVERIFY(Register(setup.Peer, setup.Port, "User1"));
      QVERIFY(WaitFor([&] { return form.LahetaBtn.isEnabled(); }));
    }
    // No file is picked again and no dialog answer is scripted, so the earlier choice must have
    // outlived the ending.
    form.LahetaBtn.click();
    QCOMPARE(FrameId(setup.Peer.ReadFrame()), qint32(pidNewStream));
    setup.Peer.Write(Frame(pidAcceptStream, EncodeAcceptStream(15360)));
    // A sender that went on from where it broke off would send the bytes from 15360 onwards here.
    QCOMPARE(setup.Peer.ReadFrame(), Frame(pidStreamData, ReadFile(source).left(15360)));
  }

  // --- The receiving half ---------------------------------------------------------

  void aBrokenDownloadSaysHowMuchArrived_data() {
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("reason");
    QTest::newRow("the sender leaves") << "close" << kConnectionLost;
    QTest::newRow("the sender stops sending") << "stop" << kSenderStopped;
    // Cutting the connection from this side is told with the same reason as losing it.
    QTest::newRow("Katkaise on the receiving half") << "katkaise" << kConnectionLost;
  }

  void aBrokenDownloadSaysHowMuchArrived() {
    QFETCH(QString, ending);
    QFETCH(QString, reason);
    QTemporaryDir folder;
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Receiver.Form;
    QCOMPARE(FrameId(setup.Offer(100000, "part.bin", folder.filePath(QStringLiteral("part.bin")))),
             qint32(pidAcceptStream));
    setup.Sender.Write(Frame(pidStreamData, Pattern(15360)));
    // The request for the next packet shows that the first one has been dealt with, so the ending
    // cannot overtake it and the amount reported is fixed.
    QCOMPARE(setup.Sender.ReadFrame(), Frame(pidNextPacket));

    if (ending == "close") setup.Sender.Close();
    if (ending == "stop") setup.Sender.Write(Frame(pidStopSending));
    if (ending == "katkaise") form.KatkaiseBtn.click();
    QVERIFY(WaitFor([&] { return setup.Receiver.Dialogs.Messages().size() == 2; }));
    // The sizes are in units of 1024: 15360 is 15 * 1024 with 0 over, and 100000 is 97 * 1024 =
    // 99328 with 672 over.
    QCOMPARE(setup.Receiver.Dialogs.Messages().constLast(), Broken(reason, "part.bin", "15 kt 0 t", "97 kt 672 t"));
    // A sender that is not Vilkkula is not tried again.
    if (ending == "close") QVERIFY(!form.Client1.ConnectRequested());
    QVERIFY(!form.Label6.text().startsWith(QStringLiteral("Yhteys katkesi")));
    QVERIFY(form.AvaaBtn.isVisible());
    QVERIFY(form.AvaaBtn.isEnabled());
    QVERIFY(!form.ClientGauge.isVisible());
    QVERIFY(setup.Receiver.Dialogs.Errors().isEmpty());
  }

  // The file written fails: the error, then what is kept; the sender is
  // told to stop.
  void aFailedWriteSaysWhatIsKept() {
    // On Linux this device can be opened, but every write to it fails for lack of space. QSKIP
    // leaves the test at once where there is no such device.
    if (!QFile::exists(QStringLiteral("/dev/full"))) QSKIP("needs a device that is always full");
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    // The offer is still accepted, because opening the target succeeds; the failure comes only
    // with the first data.
    QCOMPARE(FrameId(setup.Offer(100000, "x.bin", QStringLiteral("/dev/full"))), qint32(pidAcceptStream));
    setup.Sender.Write(Frame(pidStreamData, Pattern(15360)));
    QCOMPARE(setup.Sender.ReadFrame(), Frame(pidStopReceiving));
    QVERIFY(WaitFor([&] { return setup.Receiver.Dialogs.Messages().size() == 2; }));
    QCOMPARE(setup.Receiver.Dialogs.Errors(), QStringList{"Stream write error"});
    // The log keeps errors and messages in one order, so a message in last place proves that the
    // error was shown before it.
    QCOMPARE(setup.Receiver.Dialogs.Log().constLast().What, ScriptedDialogs::Kind::Message);
    // None of the 15360 bytes received were stored, hence "0 t". The name is that of the file
    // written to, "full", not the offered "x.bin".
    QCOMPARE(setup.Receiver.Dialogs.Messages().constLast(), Broken(kStoppedHere, "full", "0 t", "97 kt 672 t"));
    QVERIFY(setup.Receiver.Form.AvaaBtn.isEnabled());
  }

  // The connection goes while the user picks where to save the offered
  // file: nothing is created, and "Avaa" stays.
  void aDisconnectWhileTheSaveDialogIsOpenKeepsAvaa() {
    QTemporaryDir folder;
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Receiver.Form;
    const QString target = folder.filePath(QStringLiteral("late.bin"));
    // The hook runs while the dialog is open. A QVERIFY that fails in it marks the test as failed
    // but returns only from the lambda, so the test itself goes on.
    setup.Receiver.Dialogs.OnOpen = [&](ScriptedDialogs::Kind what) {
      if (what != ScriptedDialogs::Kind::Save) return;
      setup.Sender.Close();
      // Waits until the window has noticed the loss, so that the dialog's answer comes back to a
      // half already offline.
      QVERIFY(WaitFor([&] { return form.Label6.text() == QStringLiteral("Offline"); }));
    };
    setup.Receiver.Dialogs.AnswerFile(target);
    setup.Sender.Write(Frame(pidNewStream, EncodeNewStream(100, "late.bin")));
    // Without this wait the checks below could pass before the save dialog had even opened.
    QVERIFY(WaitFor([&] { return setup.Receiver.Dialogs.AllAnswered(); }));
    QVERIFY(form.AvaaBtn.isVisible());
    QVERIFY(form.AvaaBtn.isEnabled());
    QVERIFY(!form.ClientGauge.isVisible());
    QVERIFY(!QFile::exists(target));
    QVERIFY(setup.Receiver.Dialogs.Errors().isEmpty());
  }

  // The connection goes while the box that says the resume was accepted is
  // open: nothing starts on the next connection, and "Avaa" stays usable.
  void aDisconnectWhileTheAcceptanceIsShownStartsNothing() {
    QTemporaryDir folder;
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Receiver.Form;
    const QString partial = WriteFile(folder, QStringLiteral("part.bin"), Pattern(100));
    setup.Receiver.Dialogs.AnswerFile(partial);
    form.AvaaBtn.click();
    QCOMPARE(FrameId(setup.Sender.ReadFrame()), qint32(pidResumeRequest));
    // Set only after the request has been read, so that no earlier message box can close the
    // connection.
    setup.Receiver.Dialogs.OnOpen = [&](ScriptedDialogs::Kind what) {
      if (what != ScriptedDialogs::Kind::Message) return;
      setup.Sender.Close();
      QVERIFY(WaitFor([&] { return form.Label6.text() == QStringLiteral("Offline"); }));
    };
    setup.Sender.Write(Frame(pidResumeAccepted, EncodeResumeAccepted(200)));
    QVERIFY(WaitFor([&] { return setup.Receiver.Dialogs.Messages().size() == 2; }));
    setup.Receiver.Dialogs.OnOpen = nullptr;
    QCOMPARE(form.Client1.TransferState(), quint8(0));
    QVERIFY(form.AvaaBtn.isEnabled());
    // The partial file keeps both its length and its bytes: with 100 of 200 present, nothing was
    // added or cut.
    QCOMPARE(ReadFile(partial), Pattern(100));
  }

  // An offer accepted while that box is open takes the half: the resume
  // does not start behind its back.
  void anOfferAcceptedWhileTheAcceptanceIsShownKeepsTheHalf() {
    QTemporaryDir folder;
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    const QString partial = WriteFile(folder, QStringLiteral("part.bin"), Pattern(100));
    const QString offered = folder.filePath(QStringLiteral("new.bin"));
    setup.Receiver.Dialogs.AnswerFile(partial);
    setup.Receiver.Form.AvaaBtn.click();
    QCOMPARE(FrameId(setup.Sender.ReadFrame()), qint32(pidResumeRequest));
    const QString accepted = QStringLiteral("Serveri suostui jatkamaan tiedoston lataamista.");
    bool offerTaken = false;
    setup.Receiver.Dialogs.OnOpen = [&](ScriptedDialogs::Kind what) {
      // The offer made inside the hook opens dialogs of its own, which enter the hook again. Only
      // the acceptance box may pass here, or offers would nest within offers.
      if (what != ScriptedDialogs::Kind::Message || setup.Receiver.Dialogs.Messages().constLast() != accepted) return;
      offerTaken = setup.Offer(50, "new.bin", offered) == Frame(pidAcceptStream, EncodeAcceptStream(15360));
    };
    setup.Sender.Write(Frame(pidResumeAccepted, EncodeResumeAccepted(200)));
    // The flag carries the outcome out of the hook: it turns true only if the reply was exactly
    // the acceptance frame.
    QVERIFY(WaitFor([&] { return offerTaken; }));
    // The offered file's 50 bytes complete it; no resume of 100 more began.
    setup.Sender.Write(Frame(pidStreamData, Pattern(50)));
    // The answer tells which transfer owns the half: with the resume in its place, 50 bytes would
    // leave 50 of the missing 100 to come, and the file would not be reported as received.
    QCOMPARE(setup.Sender.ReadFrame(), Frame(pidStreamReceived));
    setup.Receiver.Dialogs.OnOpen = nullptr;
    QCOMPARE(ReadFile(offered), Pattern(50));
    QCOMPARE(ReadFile(partial), Pattern(100));
    // Nor was a start of it held back to leave later: two refused offers
    // are answered by two refusals, nothing between.
    QCOMPARE(setup.Offer(1, "x.bin", std::nullopt), Frame(pidDenyStream));
    // The second offer is what reveals a late start: a frame sent after the first refusal would be
    // read here in place of the refusal.
    QCOMPARE(setup.Offer(1, "y.bin", std::nullopt), Frame(pidDenyStream));
  }
};

// The class is declared in a .cpp file, so its moc output has to be included below it for Q_OBJECT
// to link.
QTEST_MAIN(WindowTestEndings)
#include "WindowTestEndings.moc"
