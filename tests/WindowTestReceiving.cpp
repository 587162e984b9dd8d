// The receiving half: connecting, the offer and the save dialog, the file
// written packet by packet with its gauge, disconnecting; and the whole road
// of a file from a sending half to a receiving half.

#include "QtDialogs.h"
#include "WindowTestSupport.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTest>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// Drives the windows through their own buttons and scripted dialogs, and checks what they show,
// ask and write. Some tests join sending and receiving halves over a local connection. Others put
// one receiving window opposite a raw sender, whose frames the test writes and reads itself and
// can compare byte for byte. A dialog's answer is given before the click or frame that opens the
// dialog, and what arrives through the event loop is awaited with WaitFor before it is compared.
// The last tests open real Qt boxes and press their buttons from a timer.
const QString kDone = QStringLiteral("Tiedosto lähetetty onnistuneesti!");

// The host appears as the user typed it, not as an address looked up, so an empty one leaves a gap
// in the line. The wording must match the window's caption to the letter, including the space
// before the comma.
QString ConnectedLine(const QString& host, quint16 port) {
  return QStringLiteral("Tiedoston vastaanotto - Serverin IP: %1 ,portti: %2").arg(host).arg(port);
}

// The size is text already divided into units, such as "1 kt 512 t". The carriage return stays in,
// because the scripted dialogs record the text before QtDialogs makes a line break of it.
QString OfferText(const QString& size, const QString& name) {
  return QStringLiteral("Uusi tiedosto ladattavana:  Koko:") + size + QStringLiteral("\r Nimi:") + name +
         QStringLiteral(". Minne tallennetaan?");
}

// Answers the next modal box that opens with the given button, after noting
// how it showed its text.
class ModalBoxAnswerer : public QObject {
 public:
  // A modal box holds its caller in an event loop of its own, so the answer has to come from a
  // timer started beforehand. Construct the answerer before the call that opens the box, or that
  // call waits for a user.
  explicit ModalBoxAnswerer(QMessageBox::StandardButton answer) : m_answer(answer) { m_timer = startTimer(5); }

  // Starts at a value no test expects, so a box that was never seen cannot pass for one showing
  // plain text.
  Qt::TextFormat Format = Qt::AutoText;
  QString Text;
  bool Answered = false;

 protected:
  void timerEvent(QTimerEvent*) override {
    // The cast gives null both when no modal widget is up and when it is not a message box; the
    // timer then simply tries again 5 ms later.
    auto* const box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || Answered) return;
    Format = box->textFormat();
    Text = box->text();
    Answered = true;
    killTimer(m_timer);
    // Comes last, since the click closes the box whose text and format are noted above. The box
    // must offer the given button, as button() returns null for one it lacks.
    box->button(m_answer)->click();
  }

 private:
  QMessageBox::StandardButton m_answer;
  int m_timer = 0;
};

}  // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data supplies rows. Each test builds its own windows, so nothing carries over from one to the
// next.
class WindowTestReceiving : public QObject {
  Q_OBJECT
 private slots:
  // --- The road of a file -------------------------------------------------------

  void aFileTravelsFromTheSendingHalfToTheReceivingHalf_data() {
    QTest::addColumn<bool>("oneWindow");
    QTest::newRow("one window on 127.0.0.1") << true;
    QTest::newRow("between two windows") << false;
  }

  void aFileTravelsFromTheSendingHalfToTheReceivingHalf() {
    QFETCH(bool, oneWindow);
    Window first;
    Window second;
    Window& sending = first;
    // With one window both references name the same object, which then sends to itself while the
    // second stays idle.
    Window& receiving = oneWindow ? first : second;
    TForm1& sender = sending.Form;
    TForm1& receiver = receiving.Form;
    QTemporaryDir folder;
    // The odd 777 bytes make both parts of the size text show: the offer must say "1 Mt 777 t".
    const QByteArray contents = Pattern(1048576 + 777);
    const QString source = WriteFile(folder, QStringLiteral("data.bin"), contents);
    const QString target = folder.filePath(QStringLiteral("received.bin"));

    const quint16 port = StartSending(sender);
    QVERIFY(port != 0);
    QVERIFY(StartReceiving(receiver, port));
    QCOMPARE(receiver.Label6.text(), ConnectedLine(QStringLiteral("127.0.0.1"), port));
    QVERIFY(!receiver.KytkeClientBtn.isEnabled());
    QVERIFY(receiver.AvaaBtn.isEnabled());
    // The receiver being connected does not mean the sending half has already let it in, so its
    // button is awaited before it is clicked.
    QVERIFY(WaitFor([&] { return sender.LahetaBtn.isEnabled(); }));

    sending.Dialogs.AnswerFile(source);
    sender.EtsiBtn.click();
    // Given only after "Etsi" has used the source path. In the one-window case both answers go to
    // the same dialogs, and this order keeps source and target apart.
    receiving.Dialogs.AnswerFile(target);
    sender.LahetaBtn.click();
    // The checks below do not wait, so the file must be complete and both gauges hidden by the
    // time the sender reports success.
    QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().contains(kDone); }));

    QVERIFY(receiving.Dialogs.Messages().contains(OfferText(QStringLiteral("1 Mt 777 t"), "data.bin")));
    QCOMPARE(ReadFile(target), contents);
    QVERIFY(sending.Dialogs.Errors().isEmpty());
    QVERIFY(receiving.Dialogs.Errors().isEmpty());
    QVERIFY(sender.EtsiBtn.isEnabled());
    QVERIFY(sender.LahetaBtn.isEnabled());
    QVERIFY(!sender.ServerGauge.isVisible());
    QVERIFY(!sender.ServerGaugeTimer.isActive());
    QVERIFY(!receiver.ClientGauge.isVisible());
    QVERIFY(receiver.AvaaBtn.isVisible());
    QVERIFY(receiving.Dialogs.AllAnswered());
  }

  // --- Connecting ---------------------------------------------------------------

  void anEmptyHostIsThisComputer() {
    Window sending;
    Window receiving;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    QVERIFY(StartReceiving(receiving.Form, port, QString()));
    QCOMPARE(receiving.Form.Label6.text(), ConnectedLine(QString(), port));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
  }

  void aFailedConnectIsReportedAndLeavesTheHalfOffline() {
    Window window;
    TForm1& form = window.Form;
    form.Edit2.setText(QString::number(UnusedPort()));
    form.Edit3.setText(QStringLiteral("127.0.0.1"));
    form.KytkeClientBtn.click();
    QVERIFY(WaitFor([&] { return !window.Dialogs.Errors().isEmpty(); }));
    // The described English text, with one Finnish line on what to check.
    QCOMPARE(window.Dialogs.Errors(),
             QStringList{"Connection refused\nTarkista lähettäjän osoite (\"Serverin IP\") ja portti sekä se, että "
                         "lähettäjä on painanut \"Kytke\"."});
    QCOMPARE(form.Label6.text(), QStringLiteral("Offline"));
    QVERIFY(form.KytkeClientBtn.isEnabled());
    QVERIFY(!form.KatkaiseBtn.isEnabled());
  }

  void portTextThatIsNoNumber() {
    Window window;
    window.Form.Edit2.setText(QStringLiteral("x1"));
    window.Form.KytkeClientBtn.click();
    // Compared without waiting: the error has to be raised during the click itself.
    QCOMPARE(window.Dialogs.Errors(), QStringList{"'x1' is not a valid integer value"});
    // The bad text stops the click before anything reaches the client, so no connection is
    // requested and the port is still 2000.
    QVERIFY(!window.Form.Client1.ConnectRequested());
    QCOMPARE(window.Form.Client1.Port(), quint16(2000));
  }

  void katkaiseDisconnects() {
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Receiver.Form;
    form.KatkaiseBtn.click();
    QVERIFY(setup.Sender.WaitForClose());
    QCOMPARE(form.Label6.text(), QStringLiteral("Offline"));
    QVERIFY(form.KytkeClientBtn.isEnabled());
    QVERIFY(!form.KatkaiseBtn.isEnabled());
    QVERIFY(!form.Client1.Connected());
    // Disconnecting on purpose is not an error: no box of any kind may have opened.
    QVERIFY(setup.Receiver.Dialogs.Log().isEmpty());
  }

  // --- The offer ----------------------------------------------------------------

  void theOfferProposesASafeNameAndItsExtension_data() {
    QTest::addColumn<QByteArray>("offered");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("proposed");
    QTest::addColumn<QString>("extension");
    QTest::newRow("report.doc") << QByteArray("report.doc") << "report.doc" << "report.doc" << "doc";
    QTest::newRow("two extensions") << QByteArray("archive.tar.gz") << "archive.tar.gz" << "archive.tar.gz" << "gz";
    QTest::newRow("no full stop") << QByteArray("README") << "README" << "README" << "";
    // Names travel as single bytes, where \xe4 is "ä". The escapes end where they should because
    // neither "i" nor the full stop is a hexadecimal digit.
    QTest::newRow("windows-1252") << QByteArray("p\xe4iv\xe4.txt") << "päivä.txt" << "päivä.txt" << "txt";
    // The user sees the whole name as sent, but the save dialog is given only what follows the
    // last separator.
    QTest::newRow("folders") << QByteArray("..\\..\\evil.exe") << "..\\..\\evil.exe" << "evil.exe" << "exe";
    // The carriage return, line feed and escape are each shown as "?". The slash in "</b>" counts
    // as a folder separator, so the proposal starts at "b>", and the escape is dropped from it.
    QTest::newRow("control characters and markup")
        << QByteArray("<b>a\r\nb</b>\x1b.txt") << "<b>a??b</b>?.txt" << "b>.txt" << "txt";
  }

  void theOfferProposesASafeNameAndItsExtension() {
    QFETCH(QByteArray, offered);
    QFETCH(QString, shown);
    QFETCH(QString, proposed);
    QFETCH(QString, extension);
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Receiver.Form;

    // Cancelled: the offer is refused and nothing else changes.
    QCOMPARE(setup.Offer(1536, offered, std::nullopt), Frame(pidDenyStream));
    // 1536 bytes are 1024 + 512, hence "1 kt 512 t".
    QCOMPARE(setup.Receiver.Dialogs.Messages(), QStringList{OfferText(QStringLiteral("1 kt 512 t"), shown)});
    const FileDialog save = setup.Receiver.Dialogs.FileDialogs().constFirst();
    QCOMPARE(save.Name, QStringLiteral("SaveDialog1"));
    QCOMPARE(save.FileName, proposed);
    QCOMPARE(save.DefaultExt, extension);
    QVERIFY(form.AvaaBtn.isVisible());
    QVERIFY(!form.ClientGauge.isVisible());
  }

  void theSaveFileCannotBeCreated() {
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Receiver.Form;
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("no such folder/x.bin"));
    setup.Receiver.Dialogs.AnswerFile(path);
    // Written by hand, since Offer returns the window's answer and here none is sent.
    setup.Sender.Write(Frame(pidNewStream, EncodeNewStream(100, "x.bin")));
    QVERIFY(WaitFor([&] { return !setup.Receiver.Dialogs.Errors().isEmpty(); }));
    QCOMPARE(setup.Receiver.Dialogs.Errors(), QStringList{"Cannot create file " + path});
    QVERIFY(!form.AvaaBtn.isVisible());

    // Neither an acceptance nor a refusal went out: the next answer is the
    // refusal of the next offer.
    QCOMPARE(setup.Offer(100, "y.bin", std::nullopt), Frame(pidDenyStream));
  }

  // --- Writing the file ---------------------------------------------------------

  void writesEveryPacketAndMovesTheGauge() {
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Receiver.Form;
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("big.bin"));
    QFile::remove(path);
    const QByteArray contents = Pattern(1048576);
    const QByteArray accepted = setup.Offer(1048576, "big.bin", path);
    QCOMPARE(accepted, Frame(pidAcceptStream, EncodeAcceptStream(15360)));
    QVERIFY(form.ClientGauge.isVisible());
    QVERIFY(!form.AvaaBtn.isVisible());
    // The file is created on acceptance, before any data has arrived.
    QVERIFY(QFile::exists(path));

    qsizetype sent = 0;
    int progressBeforeLast = -1;
    while (sent < contents.size()) {
      // The packets follow the 15360 bytes named in the acceptance. The total makes 68 full
      // packets and a last one of 4096 bytes, which mid() cuts short by itself.
      const QByteArray packet = contents.mid(sent, 15360);
      if (sent + packet.size() == contents.size()) progressBeforeLast = form.ClientGauge.Progress();
      setup.Sender.Write(Frame(pidStreamData, packet));
      sent += packet.size();
      // Reading one answer per packet keeps the test in step with the window, so the gauge is read
      // only after the packet has been handled.
      const QByteArray answer = setup.Sender.ReadFrame();
      QCOMPARE(answer, Frame(sent < contents.size() ? pidNextPacket : pidStreamReceived));
      // 30720 of 1048576 bytes is 2.9 per cent, and the gauge rounds down.
      if (sent == 30720) QCOMPARE(form.ClientGauge.Progress(), 2);
    }
    // After 68 packets 1044480 bytes are written, 99.6 per cent, again rounded down.
    QCOMPARE(progressBeforeLast, 99);
    QCOMPARE(form.ClientGauge.Progress(), 99);  // the last packet leaves it as it was
    QVERIFY(!form.ClientGauge.isVisible());
    QVERIFY(form.AvaaBtn.isVisible());
    QCOMPARE(ReadFile(path), contents);
    QVERIFY(setup.Receiver.Dialogs.Errors().isEmpty());
  }

  void aFailedWriteStopsTheDownload() {
    // This device can be opened but fails each write for lack of space, so the offer is accepted
    // and the error comes only with the first packet.
    if (!QFile::exists(QStringLiteral("/dev/full"))) QSKIP("needs a device that is always full");
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    QCOMPARE(FrameId(setup.Offer(100000, "x.bin", QStringLiteral("/dev/full"))), qint32(pidAcceptStream));
    setup.Sender.Write(Frame(pidStreamData, Pattern(15360)));
    QVERIFY(WaitFor([&] { return !setup.Receiver.Dialogs.Errors().isEmpty(); }));
    QCOMPARE(setup.Receiver.Dialogs.Errors(), QStringList{"Stream write error"});
    // No next packet was asked for: the sender is told to stop.
    QCOMPARE(setup.Sender.ReadFrame(), Frame(pidStopReceiving));
  }

  // A download broken off by a disconnect leaves "Avaa" to resume it.
  void aBrokenDownloadShowsAvaaAgain() {
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Receiver.Form;
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("part.bin"));
    QCOMPARE(FrameId(setup.Offer(100000, "part.bin", path)), qint32(pidAcceptStream));
    setup.Sender.Write(Frame(pidStreamData, Pattern(15360)));
    // The request for more shows that the first packet was handled before the connection is
    // closed, so the length of the partial file is certain.
    QCOMPARE(setup.Sender.ReadFrame(), Frame(pidNextPacket));
    QVERIFY(!form.AvaaBtn.isVisible());

    setup.Sender.Close();
    QVERIFY(WaitFor([&] { return form.Label6.text() == QStringLiteral("Offline"); }));
    QVERIFY(form.AvaaBtn.isVisible());
    QVERIFY(form.AvaaBtn.isEnabled());
    QVERIFY(!form.ClientGauge.isVisible());
    // What had arrived stays on disk, 15360 of the 100000 bytes offered, neither removed nor
    // padded.
    QCOMPARE(ReadFile(path), Pattern(15360));
  }

  // --- The program's own dialogs ------------------------------------------------

  // Peer texts reach message boxes; they are never read as markup, and the
  // offer's carriage return is a line break.
  void messageBoxesShowPlainText() {
    Window window;
    QtDialogs dialogs;
    ModalBoxAnswerer answerer(QMessageBox::Ok);
    dialogs.Message(window.Form, QStringLiteral("<b>a</b>\r Nimi:x"));
    QVERIFY(answerer.Answered);
    QCOMPARE(answerer.Format, Qt::PlainText);
    // The tags come through as typed characters, and only the carriage return is changed.
    QCOMPARE(answerer.Text, QStringLiteral("<b>a</b>\n Nimi:x"));
  }

  void questionsAnswerYesOrNo_data() {
    // The button is kept as an int, a type Qt Test's columns take as it is, and cast back where it
    // is used.
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("yes");
    QTest::newRow("yes") << int(QMessageBox::Yes) << true;
    QTest::newRow("no") << int(QMessageBox::No) << false;
  }

  void questionsAnswerYesOrNo() {
    QFETCH(int, button);
    QFETCH(bool, yes);
    Window window;
    QtDialogs dialogs;
    ModalBoxAnswerer answerer{QMessageBox::StandardButton(button)};
    QCOMPARE(dialogs.AskYesNo(window.Form, QStringLiteral("<i>User1</i> haluaa")), yes);
    // A question may carry the peer's name, so its markup must stay plain text too.
    QCOMPARE(answerer.Format, Qt::PlainText);
  }
};

// Supplies the application object the windows need. The .moc file is included below because a
// class with Q_OBJECT is declared in this source file, not in a header.
QTEST_MAIN(WindowTestReceiving)
#include "WindowTestReceiving.moc"
