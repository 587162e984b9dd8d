// What the window tells its user beyond the described texts: the receiving
// half says that a file arrived, where and with which SHA-256; a port that
// would wrap to another is refused.

#include "CliRunner.h"
#include "Sha256.h"
#include "WindowTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

using namespace vilkkula;
using namespace vilkkula::test;

class WindowTestTelling : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { QVERIFY(QFileInfo(CliPath()).isExecutable()); }

  // From vilkkula-cli, checked or not: one box, with the path and (when
  // checked) the digest, after the file is whole.
  void theReceiverIsToldTheFileArrived_data() {
    QTest::addColumn<QStringList>("senderOptions");
    QTest::addColumn<bool>("checked");
    QTest::newRow("checked") << QStringList{} << true;
    QTest::newRow("not checked") << QStringList{"--no-verify"} << false;
  }
  void theReceiverIsToldTheFileArrived() {
    QFETCH(QStringList, senderOptions);
    QFETCH(bool, checked);
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(2 * 1024 * 1024 + 9, 31);
    const QString source = folder.filePath("lahde.bin");
    WriteFile(source, content);
    const QString saved = folder.filePath("saatu.bin");
    const quint16 port = UnusedPort();
    Cli sender(QStringList{"send", source, "--port", QString::number(port)} + senderOptions);
    QVERIFY(sender.WaitForError(QStringLiteral("portti: %1").arg(port)));
    Window receiving;
    receiving.Dialogs.AnswerFile(saved);
    QVERIFY(StartReceiving(receiving.Form, port));
    // The offer's described box, then this one.
    QVERIFY(WaitFor([&] { return receiving.Dialogs.Messages().size() == 2; }));
    const QString expected = checked ? QStringLiteral("Tiedosto vastaanotettu ja tarkistettu.\n\nTiedosto: %1\nSHA-256: %2")
                                           .arg(saved, QString::fromLatin1(Sha256::Of(content).toHex()))
                                     : QStringLiteral("Tiedosto vastaanotettu.\n\nTiedosto: %1").arg(saved);
    QVERIFY(receiving.Dialogs.Messages().first().startsWith(QStringLiteral("Uusi tiedosto ladattavana:")));
    QCOMPARE(receiving.Dialogs.Messages().last(), expected);
    QCOMPARE(ReadFile(saved), content);  // told once it is whole
    QVERIFY(sender.Finish());
    QVERIFY(receiving.Dialogs.Errors().isEmpty());
  }

  // A second receiving window at a Vilkkula sender is refused for its user
  // name: it says so, and goes offline as before.
  void aNameInUseIsExplained() {
    Window sending;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    Window first;
    QVERIFY(StartReceiving(first.Form, port));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
    Window second;
    second.Form.Edit2.setText(QString::number(port));
    second.Form.Edit3.setText(QStringLiteral("127.0.0.1"));
    second.Form.KytkeClientBtn.click();
    QVERIFY(WaitFor([&] { return !second.Dialogs.Messages().isEmpty(); }));
    QCOMPARE(second.Dialogs.Messages(),
             QStringList{QStringLiteral("Lähettäjä ei ottanut yhteyttä vastaan: sillä on jo vastaanottaja samalla "
                                        "käyttäjänimellä (User1). Yksi lähettäjä palvelee yhtä vastaanottajaa "
                                        "kerrallaan.")});
    QVERIFY(WaitFor([&] { return second.Form.Label6.text() == QStringLiteral("Offline"); }));
    QVERIFY(first.Dialogs.Log().isEmpty());
    QVERIFY(first.Form.KatkaiseBtn.isEnabled());
  }

  // Connected to a port where nothing speaks as a sender: after the time the
  // half says so and goes offline, instead of looking connected for ever.
  void noSenderAnsweredIsSaid() {
    RawListener listener;
    Window window;
    TForm1& form = window.Form;
    form.SetAnswerTime(std::chrono::milliseconds(200));
    QVERIFY(StartReceiving(form, listener.Port()));
    RawSocket silent = listener.Accept();
    QVERIFY(silent.IsOpen());
    QVERIFY(WaitFor([&] { return !window.Dialogs.Messages().isEmpty(); }));
    QCOMPARE(window.Dialogs.Messages(),
             QStringList{QStringLiteral("Yhteys muodostui, mutta lähettäjä ei vastannut 0.2 sekunnissa: portissa ei ole "
                                        "Vilkkula-lähettäjää. Tarkista portti.")});
    QCOMPARE(form.Label6.text(), QStringLiteral("Offline"));
    QVERIFY(form.KytkeClientBtn.isEnabled());
    QVERIFY(silent.WaitForClose());
  }

  // A sender that welcomes the receiver in time stops the clock.
  void aSenderThatAnswersIsNotTimedOut() {
    Window sending;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    Window receiving;
    receiving.Form.SetAnswerTime(std::chrono::milliseconds(200));
    QVERIFY(StartReceiving(receiving.Form, port));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
    QVERIFY(!WaitFor([&] { return !receiving.Dialogs.Log().isEmpty(); }, 600));
    QVERIFY(receiving.Form.KatkaiseBtn.isEnabled());
  }

  // 70000 would become port 4464: either half refuses it, and listens or
  // connects nowhere.
  void aPortAbove65535IsRefused_data() {
    QTest::addColumn<bool>("sendingHalf");
    QTest::addColumn<QString>("typed");
    QTest::newRow("sending, 70000") << true << "70000";
    QTest::newRow("sending, -1") << true << "-1";
    QTest::newRow("receiving, 70000") << false << "70000";
    QTest::newRow("receiving, 65536") << false << "65536";
  }
  void aPortAbove65535IsRefused() {
    QFETCH(bool, sendingHalf);
    QFETCH(QString, typed);
    Window window;
    TForm1& form = window.Form;
    if (sendingHalf) {
      form.Edit1.setText(typed);
      form.KytkeServerBtn.click();
      QVERIFY(!form.Server1.Listen());
      QVERIFY(form.KytkeServerBtn.isEnabled());
    } else {
      form.Edit3.setText(QStringLiteral("127.0.0.1"));
      form.Edit2.setText(typed);
      form.KytkeClientBtn.click();
      QVERIFY(!form.Client1.ConnectRequested());
      QVERIFY(form.KytkeClientBtn.isEnabled());
    }
    QCOMPARE(window.Dialogs.Messages(),
             QStringList{QStringLiteral("Portti %1 ei kelpaa: portin on oltava väliltä 0-65535.").arg(typed)});
    QVERIFY(window.Dialogs.Errors().isEmpty());
  }
};

QTEST_MAIN(WindowTestTelling)
#include "WindowTestTelling.moc"
