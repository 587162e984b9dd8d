// The window's privacy as its user meets it: the receiving half asks for
// the sender's code in a box when it has none and is not paired, says when
// a sender does not make the connection private (and refuses one at the
// address of a remembered pair), and the sending half asks before a file
// goes in clear text to a receiver that is not Vilkkula.

#include "CliRunner.h"
#include "ExtensionPackets.h"
#include "PacketFrame.h"
#include "PairStore.h"
#include "QtDialogs.h"
#include "ResumePackets.h"
#include "WindowTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QTimer>
#include <QScopeGuard>
#include <QTest>

#include <utility>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

const QString kDone = QStringLiteral("Tiedosto lähetetty onnistuneesti!");
const QString kAskCodeStart = QStringLiteral("Lähettäjä ");
const QString kAskCodeEnd =
    QStringLiteral(" pyytää koodia, jotta yhteys voidaan salata. Anna lähettäjän näyttämä kuusinumeroinen koodi:");
const QString kNotACode =
    QStringLiteral("Koodi on kuusi numeroa, jotka lähettäjä näyttää tilarivillään. Anna koodi uudelleen.");
const QString kWrongCode = QStringLiteral(
    "Väärä koodi: lähettäjä ei hyväksynyt sitä. Mitään ei vastaanotettu. Voit yrittää uudelleen painamalla \"Kytke\".");
const QString kSenderToldWrongCode = QStringLiteral("Vastaanottaja antoi väärän koodin. Tiedostoa ei lähetetty.");
const QString kNoCodeGiven = QStringLiteral("Offline - koodia ei annettu, joten mitään ei vastaanotettu.");
const QString kNotPrivate = QStringLiteral(" (ei salattu)");
const QString kPairedNotPrivate = QStringLiteral(
    "Osoitteessa 127.0.0.1 oleva lähettäjä ei salaa yhteyttä, vaikka siellä on muistettu pari toinen-kone. Joku voi "
    "esiintyä lähettäjänä. Yhteys hylättiin, eikä mitään vastaanotettu.");
const QString kSendInClearOf = QStringLiteral(
    "Vastaanottaja User1 (127.0.0.1) ei salaa yhteyttä: se ei ole Vilkkula, tai joku välissä esiintyy sellaisena. "
    "Tiedosto kulkisi verkossa salaamattomana, ja sen voisi lukea tai muuttaa matkalla. Lähetetäänkö silti "
    "salaamattomana?");

// The receiving window's pairs, as its folder holds them.
std::vector<RememberedPeer> PairsOf(const Window& window) {
  return PairStore(window.Pairs.Folder.path() + QStringLiteral("/vilkkula")).Peers();
}

// The receiving half's status line once its connection is private.
bool Private(const TForm1& form) { return form.Label6.text().endsWith(QStringLiteral(" (salattu)")); }

// The receiving window holding no download.
bool Received(const Window& receiver) {
  const TForm1& form = receiver.Form;
  return form.AvaaBtn.isVisible() && !form.ClientGauge.isVisible();
}

// The sending window offers path; the receiving window saves it as saveAs.
[[nodiscard]] bool SendBetween(Window& sending, Window& receiving, const QString& path, const QString& saveAs) {
  // The connection the sender ended asking for the code is gone too.
  if (!WaitFor([&] { return sending.Form.LahetaBtn.isEnabled() && sending.Form.Server1.ClientCount() == 1; })) {
    return false;
  }
  const qsizetype done = sending.Dialogs.Messages().count(kDone);
  Choose(sending, path);
  receiving.Dialogs.AnswerFile(saveAs);
  sending.Form.LahetaBtn.click();
  return WaitFor([&] { return sending.Dialogs.Messages().count(kDone) > done; }) &&
         WaitFor([&] { return Received(receiving); });
}

// Connects the window to setup's sender, which answers the window's hello
// with one without privacy when vilkkula is set, as a Vilkkula sender with
// privacy off (or a man in the middle who took it out) would.
[[nodiscard]] bool ConnectTo(WindowWithRawSender& setup, bool vilkkula) {
  if (!vilkkula) return setup.Connect();
  TForm1& form = setup.Receiver.Form;
  form.Edit2.setText(QString::number(setup.Listener.Port()));
  form.Edit3.setText(QStringLiteral("127.0.0.1"));
  form.KytkeClientBtn.click();
  setup.Sender = setup.Listener.Accept();
  if (!setup.Sender.IsOpen()) return false;
  setup.Sender.Write(Frame(pidRequestUserName));
  if (FrameId(setup.Sender.ReadFrame()) != pidExtHello || FrameId(setup.Sender.ReadFrame()) != pidUserName) return false;
  setup.Sender.Write(Frame(pidExtHello, EncodeHello({kExtensionVersion, kAllCapabilities | kCapTree})) +
                     Frame(pidAccepted));
  return WaitFor([&] { return form.KatkaiseBtn.isEnabled(); });
}

// Types the sender's port and address and presses "Kytke". A connection
// the sender ends at once, asking for a code, may come and go before a
// test could see it up: tests wait for what follows it.
void Kytke(TForm1& form, quint16 port) {
  form.Edit2.setText(QString::number(port));
  form.Edit3.setText(QStringLiteral("127.0.0.1"));
  form.KytkeClientBtn.click();
}

QByteArray ContentsOf(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class WindowTestPrivate : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    // The sending windows' code; each receiving window is given none.
    qputenv("VILKKULA_CODE", kTestCode);
  }

  // A receiving window that is not paired and has no code asks for it in
  // a box and connects again with the answer: with the code the file
  // arrives, the pair is remembered and the next connection asks nothing;
  // a wrong code is told and the user may try again; a cancelled box leaves
  // the half offline, saying why. Nothing is written but the file itself.
  void theReceiverAsksForTheCode_data() {
    QTest::addColumn<QStringList>("answers");  // "-" cancels
    QTest::addColumn<bool>("arrives");
    QTest::newRow("the code") << QStringList{QString::fromLatin1(kTestCode)} << true;
    QTest::newRow("as read out, with a space") << QStringList{QStringLiteral("246 810")} << true;
    QTest::newRow("not a code, then the code") << QStringList{QStringLiteral("24681"), QString::fromLatin1(kTestCode)}
                                               << true;
    QTest::newRow("a wrong code") << QStringList{QStringLiteral("135791")} << false;
    QTest::newRow("cancelled") << QStringList{QStringLiteral("-")} << false;
  }

  void theReceiverAsksForTheCode() {
    QFETCH(QStringList, answers);
    QFETCH(bool, arrives);
    QTemporaryDir folder;
    const QByteArray contents = Pattern(300000);
    const QString source = WriteFile(folder, QStringLiteral("lähde.bin"), contents);
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString saved = folder.filePath("out/tallennettu.bin");
    Window sending;
    Window receiving;
    qunsetenv("VILKKULA_CODE");
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    for (const QString& answer : answers) {
      receiving.Dialogs.AnswerText(answer == u'-' ? std::nullopt : std::optional<QString>(answer));
    }
    Kytke(receiving.Form, port);
    const bool cancelled = answers.last() == u'-';
    const bool wrong = !arrives && !cancelled;

    if (arrives) {
      QVERIFY(WaitFor([&] { return Private(receiving.Form); }));
      QVERIFY(SendBetween(sending, receiving, source, saved));
      QCOMPARE(ContentsOf(saved), contents);
    } else if (wrong) {
      QVERIFY(WaitFor([&] { return !receiving.Dialogs.Errors().isEmpty(); }));
      QCOMPARE(receiving.Dialogs.Errors(), QStringList{kWrongCode});
      QVERIFY(WaitFor([&] { return sending.Dialogs.Errors().contains(kSenderToldWrongCode); }));
    } else {
      QVERIFY(WaitFor([&] { return receiving.Form.Label6.text() == kNoCodeGiven; }));
      QVERIFY(receiving.Dialogs.Errors().isEmpty());
    }
    // One box per answer that was not a code, and one more; the sender's
    // name is in it, and the code never is.
    const QStringList boxes = receiving.Dialogs.TextBoxes();
    QCOMPARE(boxes.size(), answers.size());
    QVERIFY(boxes.first().startsWith(kAskCodeStart) && boxes.first().endsWith(kAskCodeEnd));
    for (const QString& box : boxes.mid(1)) QVERIFY(box.startsWith(kNotACode + u'\n' + kAskCodeStart));
    for (const ScriptedDialogs::Shown& shown : receiving.Dialogs.Log()) QVERIFY(!shown.Text.contains(QString::fromLatin1(kTestCode)));
    QVERIFY(receiving.Dialogs.AllAnswered());
    QCOMPARE(PairsOf(receiving).size(), size_t(arrives ? 1 : 0));
    // The sender says nothing of a receiver whose user is asked for the code.
    if (!wrong) QVERIFY(sending.Dialogs.Errors().isEmpty());
    if (!arrives) {
      QVERIFY(WaitFor([&] { return receiving.Form.KytkeClientBtn.isEnabled(); }));
      QVERIFY(QDir(folder.filePath("out")).isEmpty());
      // The user may try again: "Kytke" asks anew.
      receiving.Dialogs.AnswerText(QString::fromLatin1(kTestCode));
      Kytke(receiving.Form, port);
      QVERIFY(WaitFor([&] { return Private(receiving.Form); }));
      QCOMPARE(receiving.Dialogs.TextBoxes().size(), answers.size() + 1);
      QVERIFY(SendBetween(sending, receiving, source, saved));
      QCOMPARE(ContentsOf(saved), contents);
      QCOMPARE(PairsOf(receiving).size(), size_t(1));
    }

    // Paired now: the next connection needs no code and asks nothing.
    const qsizetype asked = receiving.Dialogs.TextBoxes().size();
    receiving.Form.KatkaiseBtn.click();
    QVERIFY(WaitFor([&] { return sending.Form.Server1.ClientCount() == 0; }));
    QFile::remove(saved);
    Kytke(receiving.Form, port);
    QVERIFY(WaitFor([&] { return Private(receiving.Form); }));
    QVERIFY(SendBetween(sending, receiving, source, saved));
    QCOMPARE(ContentsOf(saved), contents);
    QCOMPARE(receiving.Dialogs.TextBoxes().size(), asked);
    QCOMPARE(receiving.Dialogs.Errors(), wrong ? QStringList{kWrongCode} : QStringList());
  }

  // The code's box waits while another box of the window is open, in whose
  // event loop a peer's packet may have raised it: never two at once.
  void theCodeBoxWaitsForAnotherBox() {
    Window sending;
    Window receiving;
    qunsetenv("VILKKULA_CODE");
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    receiving.Dialogs.AnswerText(QString::fromLatin1(kTestCode));
    bool inside = false;
    bool waited = false;
    receiving.Dialogs.OnOpen = [&](ScriptedDialogs::Kind kind) {
      if (kind != ScriptedDialogs::Kind::Message || std::exchange(inside, true)) return;
      // The status line says "Offline" again once the sender asked for the
      // code and the connection went.
      receiving.Form.Label6.SetCaption(QStringLiteral("-"));
      Kytke(receiving.Form, port);
      if (!WaitFor([&] { return receiving.Form.Label6.text() == QStringLiteral("Offline"); })) return;
      for (int pass = 0; pass < 3; ++pass) QCoreApplication::processEvents();
      waited = receiving.Dialogs.TextBoxes().isEmpty();
    };
    receiving.Form.Boxes().Message(receiving.Form, QStringLiteral("Toinen laatikko."));
    QVERIFY(waited);
    QVERIFY(WaitFor([&] { return Private(receiving.Form); }));
    QCOMPARE(receiving.Dialogs.TextBoxes().size(), 1);
    QCOMPARE(receiving.Dialogs.MostOpenAtOnce(), 1);
  }

  // Qt's text box: a peer's text in it shown as plain text, what is typed
  // hidden once the box is left, the answer or nothing when cancelled.
  void theTextBoxOfQt_data() {
    QTest::addColumn<bool>("accept");
    QTest::newRow("answered") << true;
    QTest::newRow("cancelled") << false;
  }

  void theTextBoxOfQt() {
    QFETCH(bool, accept);
    Window window;
    QtDialogs dialogs;
    QString shown;
    Qt::TextFormat format = Qt::AutoText;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    QTimer answer;
    answer.setInterval(10);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* const box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      if (!box) return;
      answer.stop();
      const auto* const label = box->findChild<QLabel*>();
      if (label) {
        shown = label->text();
        format = label->textFormat();
      }
      echo = box->textEchoMode();
      box->setTextValue(QStringLiteral("246 810"));
      accept ? box->accept() : box->reject();
    });
    answer.start();
    const std::optional<QString> typed = dialogs.AskText(window.Form, QStringLiteral("Lähettäjä <b>x</b> pyytää koodia"));
    QCOMPARE(shown, QStringLiteral("Lähettäjä <b>x</b> pyytää koodia"));
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(echo, QLineEdit::PasswordEchoOnEdit);
    QCOMPARE(typed, accept ? std::optional<QString>(QStringLiteral("246 810")) : std::nullopt);
  }

  // A sender that does not announce privacy (one of the plain protocol, or
  // a man in the middle posing as one): the status line says the
  // connection is not private; with a pair remembered at that address the
  // connection is refused at once, and no offer is put to the user.
  void aSenderThatIsNotPrivate_data() {
    QTest::addColumn<bool>("vilkkula");
    QTest::addColumn<bool>("paired");
    QTest::newRow("plain, not paired: told in the status line") << false << false;
    QTest::newRow("plain, paired at that address: refused") << false << true;
    QTest::newRow("Vilkkula without privacy, not paired") << true << false;
    QTest::newRow("Vilkkula without privacy, paired: refused") << true << true;
  }

  void aSenderThatIsNotPrivate() {
    QFETCH(bool, vilkkula);
    QFETCH(bool, paired);
    WindowWithRawSender setup;
    if (paired) {
      PairStore(setup.Receiver.Pairs.Folder.path() + QStringLiteral("/vilkkula"))
          .Remember({"toinen-kone", QByteArray(32, 'k'), QByteArray(32, 's'), "127.0.0.1"});
    }
    QVERIFY(ConnectTo(setup, vilkkula));
    TForm1& form = setup.Receiver.Form;
    if (!paired) {
      QVERIFY(WaitFor([&] { return form.Label6.text().endsWith(kNotPrivate); }));
      QVERIFY(form.Label6.text().startsWith(QStringLiteral("Tiedoston vastaanotto - Serverin IP: 127.0.0.1 ,portti: ")));
      QVERIFY(setup.Receiver.Dialogs.Log().isEmpty());
      if (vilkkula) return;
      // Still served as the plain protocol serves it.
      QTemporaryDir folder;
      const QByteArray answer = setup.Offer(5, "a.txt", folder.filePath("a.txt"));
      QCOMPARE(FrameId(answer), qint32(pidAcceptStream));
      return;
    }
    QVERIFY(setup.Sender.WaitForClose());
    QVERIFY(WaitFor([&] { return !setup.Receiver.Dialogs.Errors().isEmpty(); }));
    QCOMPARE(setup.Receiver.Dialogs.Errors(), QStringList{kPairedNotPrivate});
    QCOMPARE(form.Label6.text(), QStringLiteral("Offline"));
    QVERIFY(form.KytkeClientBtn.isEnabled());
    QVERIFY(setup.Receiver.Dialogs.FileDialogs().isEmpty());
  }

  // The sending window asks once per connection before a file goes in
  // clear text to a receiver that is not Vilkkula. Yes: the plain protocol
  // byte for byte, and not asked again. No: that receiver is told to go,
  // and is offered nothing.
  void theSenderAsksBeforeClearText_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("yes") << true;
    QTest::newRow("no") << false;
  }

  void theSenderAsksBeforeClearText() {
    QFETCH(bool, yes);
    QTemporaryDir folder;
    WindowWithRawReceiver setup;
    setup.Sender.Dialogs.AnswerAlways(kSendInClear, yes);
    QVERIFY(setup.Connect());
    TForm1& form = setup.Sender.Form;
    Choose(setup.Sender, WriteFile(folder, QStringLiteral("selvä.txt"), "clear"));
    form.LahetaBtn.click();
    if (!yes) {
      QCOMPARE(setup.Peer.ReadFrame(), Frame(pidDisconnectYou));
      // A raw receiver that stays is offered nothing, and not asked about.
      form.LahetaBtn.click();
      QVERIFY(NothingElseWasSent(setup.Peer));
    } else {
      QCOMPARE(setup.Peer.ReadFrame(), Frame(pidNewStream, EncodeNewStream(5, "selv\xe4.txt")));
      form.LahetaBtn.click();  // offered again on the same connection
      QCOMPARE(setup.Peer.ReadFrame(), Frame(pidNewStream, EncodeNewStream(5, "selv\xe4.txt")));
      QVERIFY(NothingElseWasSent(setup.Peer));
    }
    QStringList asked;
    for (const ScriptedDialogs::Shown& shown : setup.Sender.Dialogs.Log()) {
      if (shown.What == ScriptedDialogs::Kind::Standing) asked << shown.Text;
    }
    QCOMPARE(asked, QStringList{kSendInClearOf});
    // The fence's resume request is put to the user once clear text is allowed.
    QCOMPARE(setup.Sender.Dialogs.Questions().size(), yes ? 1 : 0);
  }

  // A resume request of a receiver that is not Vilkkula is put to the
  // question first; No refuses the request and the receiver.
  void aPlainResumeRequestAsksFirst() {
    WindowWithRawReceiver setup;
    setup.Sender.Dialogs.AnswerAlways(kSendInClear, false);
    QVERIFY(setup.Connect());
    setup.Peer.Write(Frame(pidResumeRequest, EncodeResumeRequest({1, "osa.bin"})));
    QCOMPARE(setup.Peer.ReadFrame(), Frame(pidResumeRefused));
    QCOMPARE(setup.Peer.ReadFrame(), Frame(pidDisconnectYou));
    QVERIFY(setup.Sender.Dialogs.Questions().isEmpty());
    QVERIFY(setup.Sender.Dialogs.FileDialogs().isEmpty());
  }
};

QTEST_MAIN(WindowTestPrivate)
#include "WindowTestPrivate.moc"
