// Resuming a download that broke off: the road between two windows in all
// its outcomes, the packets on the wire, and requests or answers that do not
// hold together.

#include "ResumePackets.h"
#include "WindowTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// Plays out the resuming of a broken download and compares what each side shows and sends. The
// first test joins two windows; the others put a raw socket in the place of one, so that frames
// can be written by hand and read back in order. On the path under test Avaa opens the partial
// file and requests the rest, the sender's user is asked, the answer comes back, and an accepted
// receiver sends a start before data flows. Dialog answers are scripted beforehand, and a step
// that must send nothing is checked by the frame that comes next.
const QString kExplanation = QStringLiteral(
    "Jos tiedoston siirto ei onnistunut, voit avata jo saamasi tiedostodatan ja pyytää serveriltä tiedoston "
    "lataamisen jatkamista.Huomaa, että serverin pitää tunnistaa tiedostosi nimi ennen lataamista ja että tiedosto "
    "EI saa olla kokonaan latautunut.");
const QString kRefused = QStringLiteral("Serveri ei suostu jatkamaan tiedoston lataamista.");
const QString kAccepted = QStringLiteral("Serveri suostui jatkamaan tiedoston lataamista.");
const QString kFileError =
    QStringLiteral("Tiedostovirhe! Olet joko ladannut koko tiedoston tai serveri ei tunnista tiedostoa.");
const QString kWrongFile =
    QStringLiteral("Tiedosto on joko jo ladattu tai valitsit väärän tiedoston. Lataamisen jatkaminen peruutetaan.");
const QString kBadAnswer = QStringLiteral("Serverin vastaus oli virheellinen; lataamista ei jatketa.");
const QString kTooLarge = QStringLiteral("Tiedosto on liian suuri lähetettäväksi (enintään 2 Gt).");
const QString kDone = QStringLiteral("Tiedosto lähetetty onnistuneesti!");
// 1048576 is 0x100000 and 40960 is 0xA000, so on the wire, low byte first, they read 00001000 and
// 00A00000; the frames spelled out below depend on these two values.
constexpr qint32 kWhole = 1048576;
constexpr qint32 kPartial = 40960;

QString Question(const QString& user, const QString& name) {
  return user + QStringLiteral(" haluaa jatkaa tiedoston ") + name +
         QStringLiteral(" latausta. Haluatko etsiä tarvittavan tiedoston lähettämistä varten?");
}

// The whole file with the sender, its first part with the receiver, both
// named report.doc in folders of their own.
struct Files {
  // QTemporaryDir removes the folder and its files when it is destroyed, so the paths hold only as
  // long as the Files object. The tests declare it before their windows, which are therefore
  // destroyed first.
  QTemporaryDir Folder;
  QByteArray Contents = Pattern(kWhole);
  QString Whole;
  QString Partial;
  QString Shorter;  // shorter than the partial file
  Files() {
    QDir(Folder.path()).mkpath(QStringLiteral("sender"));
    QDir(Folder.path()).mkpath(QStringLiteral("receiver"));
    Whole = WriteFile(Folder, QStringLiteral("sender/report.doc"), Contents);
    Partial = WriteFile(Folder, QStringLiteral("receiver/report.doc"), Contents.left(kPartial));
    // 20480 bytes, a true beginning of the same contents: only its length, less than the 40960 the
    // receiver already holds, makes it the wrong file.
    Shorter = WriteFile(Folder, QStringLiteral("sender/start.doc"), Contents.left(kPartial / 2));
  }
};

QByteArray RequestFrame(qint32 partialLength, const QByteArray& name) {
  return Frame(pidResumeRequest, EncodeResumeRequest({partialLength, name}));
}

}  // namespace

// Qt Test runs the private slots as tests, except those ending in _data, which supply the rows for
// the test of the same name. A failed QVERIFY or QCOMPARE leaves the slot at once.
class WindowTestResume : public QObject {
  Q_OBJECT
 private slots:
  void theResumeRoadBetweenTwoWindows_data() {
    QTest::addColumn<QString>("outcome");
    QTest::newRow("no") << "no";
    QTest::newRow("yes with a file shorter than the partial") << "short";
    QTest::newRow("yes and cancel") << "cancel";
    QTest::newRow("yes with the right file") << "right";
  }

  void theResumeRoadBetweenTwoWindows() {
    QFETCH(QString, outcome);
    Files files;
    Window sending;
    Window receiving;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    QVERIFY(StartReceiving(receiving.Form, port));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));

    // The answers are queued before Avaa, because the sender's window asks as soon as the request
    // arrives. No file answer is queued for "no", where the file dialog must not open.
    sending.Dialogs.AnswerYesNo(outcome != "no");
    if (outcome == "short") sending.Dialogs.AnswerFile(files.Shorter);
    if (outcome == "cancel") sending.Dialogs.AnswerFile(std::nullopt);
    if (outcome == "right") sending.Dialogs.AnswerFile(files.Whole);
    Avaa(receiving, files.Partial);
    // Once the scripted answers are used up the sender's user has decided, but the frame to the
    // receiver may still be on its way; each branch therefore waits once more for its own outcome.
    QVERIFY(WaitFor([&] { return sending.Dialogs.AllAnswered(); }));
    const QStringList questions{Question(QStringLiteral("User1"), QStringLiteral("report.doc"))};
    QCOMPARE(sending.Dialogs.Questions(), questions);

    if (outcome == "no") {
      QVERIFY(WaitFor([&] { return receiving.Dialogs.Messages().size() == 2; }));
      QCOMPARE(receiving.Dialogs.Messages(), (QStringList{kExplanation, kRefused}));
      QVERIFY(sending.Dialogs.Messages().isEmpty());
      QVERIFY(sending.Dialogs.FileDialogs().isEmpty());
    } else if (outcome == "short") {
      // The user said yes, so the receiver is told of a file error and not of a refusal, while the
      // sender's user learns that the file was wrong. Label1 without a path shows that the short
      // file did not become the chosen one.
      QVERIFY(WaitFor([&] { return receiving.Dialogs.Messages().size() == 2; }));
      QCOMPARE(receiving.Dialogs.Messages(), (QStringList{kExplanation, kFileError}));
      QCOMPARE(sending.Dialogs.Messages(), QStringList{kWrongFile});
      QCOMPARE(sending.Form.Label1.text(), QStringLiteral("Lähetettävä tiedosto: "));
    } else if (outcome == "cancel") {
      // Between two Vilkkula windows the receiver is told at once; it does
      // not wait for an answer that never comes.
      QVERIFY(WaitFor([&] { return receiving.Dialogs.Messages().size() == 2; }));
      QCOMPARE(receiving.Dialogs.Messages(), (QStringList{kExplanation, kRefused}));
      QVERIFY(sending.Dialogs.Messages().isEmpty());
    } else {
      // The sender announces success on the receiver's report that all has arrived, so waiting for
      // it covers the whole road; the receiver's texts and file are then compared without a
      // further wait.
      QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().contains(kDone); }));
      QCOMPARE(sending.Dialogs.Messages(), QStringList{kDone});
      QCOMPARE(receiving.Dialogs.Messages(),
               (QStringList{kExplanation, kAccepted, ArrivedChecked(files.Partial, files.Contents)}));
      QCOMPARE(ReadFile(files.Partial), files.Contents);
      QCOMPARE(sending.Form.Label1.text(), QStringLiteral("Lähetettävä tiedosto: ") + files.Whole);
      QCOMPARE(sending.Form.Label9.text(), QStringLiteral("Tiedoston lataamista jatketaan."));
      QVERIFY(!receiving.Form.ClientGauge.isVisible());
      QVERIFY(receiving.Form.AvaaBtn.isVisible());
      QVERIFY(sending.Form.EtsiBtn.isEnabled());
    }
    QVERIFY(sending.Dialogs.Errors().isEmpty());
    QVERIFY(receiving.Dialogs.Errors().isEmpty());
  }

  // The request on the wire, the acceptance, and the start, which must leave
  // before the receiver starts receiving or it would be held back for ever.
  void theResumeOnTheWire() {
    Files files;
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    Window& receiving = setup.Receiver;
    RawSocket& sender = setup.Sender;
    TForm1& form = receiving.Form;

    Avaa(receiving, files.Partial);
    // 0x1A is 26, the whole frame: 8 bytes of length and id, 4 of partial length, 4 of name length
    // and 10 of name. The name goes without its folder.
    QCOMPARE(sender.ReadFrame(), Hex("1A000000 E9030000 00A00000 0A000000 7265706F72742E646F63"));
    sender.Write(Frame(pidResumeAccepted, Hex("00001000")));
    // The start has no payload, so its length is 8, the header alone. The raw sender writes no
    // data until it has read this frame.
    QCOMPARE(sender.ReadFrame(), Hex("08000000 ED030000"));
    QCOMPARE(receiving.Dialogs.Messages(), (QStringList{kExplanation, kAccepted}));
    QVERIFY(form.ClientGauge.isVisible());

    // The rest, from the partial length on, in the sender's initial packets.
    qsizetype sent = kPartial;
    // One packet, one answer: the remaining 1007616 bytes make exactly 246 packets of 4096. The
    // first 245 are answered with a request for the next, the last with the report that all has
    // arrived.
    while (sent < kWhole) {
      sender.Write(Frame(pidStreamData, files.Contents.mid(sent, 4096)));
      sent += 4096;
      QCOMPARE(sender.ReadFrame(), Frame(sent < kWhole ? pidNextPacket : pidStreamReceived));
      if (sent == kPartial + 4096) QCOMPARE(form.ClientGauge.Progress(), 4);  // 45056 × 100 div 1048576
    }
    QCOMPARE(ReadFile(files.Partial), files.Contents);
    QVERIFY(!form.ClientGauge.isVisible());
    QVERIFY(receiving.Dialogs.Errors().isEmpty());
  }

  void aMalformedRequestIsAnsweredWithAFileError_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("shorter than the length") << Hex("00A000");
    QTest::newRow("no name length") << Hex("00A00000");
    QTest::newRow("name longer than the payload") << Hex("00A00000 0B000000 7265706F72742E646F63");
    // FFFFFFFF is -1 as a signed 32-bit number. It would pass a check that only asks whether the
    // length is too large, so each of the two signed fields has a row with a negative value.
    QTest::newRow("negative name length") << Hex("00A00000 FFFFFFFF 7265706F72742E646F63");
    QTest::newRow("negative partial length") << Hex("FFFFFFFF 0A000000 7265706F72742E646F63");
  }

  void aMalformedRequestIsAnsweredWithAFileError() {
    QFETCH(QByteArray, payload);
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    Window& sending = setup.Sender;
    RawSocket& peer = setup.Peer;
    peer.Write(Frame(pidResumeRequest, payload));
    QCOMPARE(peer.ReadFrame(), Frame(pidResumeFileError));
    QVERIFY(sending.Dialogs.Log().isEmpty());
  }

  // The requesting user's name and the file's name are a peer's texts.
  void theQuestionShowsPeerTextsAsPlainText() {
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect("<i>Eve</i>\x07"));
    Window& sending = setup.Sender;
    RawSocket& peer = setup.Peer;
    peer.Write(RequestFrame(10, "a\x1b[2J.doc"));
    QCOMPARE(peer.ReadFrame(), Frame(pidResumeRefused));
    // The control bytes 07 and 1B each become a question mark, while the tags stay as plain
    // characters. No answer was scripted, and the question then counts as a no, hence the refusal
    // above.
    QCOMPARE(sending.Dialogs.Questions(), QStringList{Question(QStringLiteral("<i>Eve</i>?"), QStringLiteral("a?[2J.doc"))});
  }

  void theSenderCannotOpenTheChosenFile() {
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    Window& sending = setup.Sender;
    RawSocket& peer = setup.Peer;
    QTemporaryDir folder;
    const QString missing = folder.filePath(QStringLiteral("missing.doc"));
    sending.Dialogs.AnswerYesNo(true);
    sending.Dialogs.AnswerFile(missing);
    peer.Write(RequestFrame(10, "missing.doc"));
    QVERIFY(WaitFor([&] { return !sending.Dialogs.Errors().isEmpty(); }));
    QCOMPARE(sending.Dialogs.Errors(), QStringList{"Cannot open file " + missing});
    // No answer went out: the refusal of the next request comes first.
    peer.Write(RequestFrame(10, "missing.doc"));
    // No answers are left for the second request, so it is refused; an acceptance or a file error
    // sent for the first would be read here instead.
    QCOMPARE(peer.ReadFrame(), Frame(pidResumeRefused));
  }

  void aFileOfTwoGigabytesIsNotResumedFrom() {
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    Window& sending = setup.Sender;
    RawSocket& peer = setup.Peer;
    QTemporaryDir folder;
    const QString huge = SparseFile(folder.filePath(QStringLiteral("huge.bin")), qint64(1) << 31);
    QVERIFY(!huge.isEmpty());
    sending.Dialogs.AnswerYesNo(true);
    sending.Dialogs.AnswerFile(huge);
    peer.Write(RequestFrame(kPartial, "huge.bin"));
    QCOMPARE(peer.ReadFrame(), Frame(pidResumeFileError));
    QCOMPARE(sending.Dialogs.Messages(), QStringList{kTooLarge});
  }

  // --- The receiver's side ------------------------------------------------------

  void aPartialFileOfTwoGigabytesIsNotRequested() {
    Files files;
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    Window& receiving = setup.Receiver;
    RawSocket& sender = setup.Sender;
    const QString huge = SparseFile(files.Folder.filePath(QStringLiteral("huge.bin")), qint64(1) << 31);
    QVERIFY(!huge.isEmpty());
    // The size is checked before anything is sent, and the message is there when Avaa returns, so
    // no wait is needed. A length of 2^31 would not fit the signed 32-bit field of the request.
    Avaa(receiving, huge);
    QCOMPARE(receiving.Dialogs.Messages(), (QStringList{kExplanation, kTooLarge}));
    // Nothing went out: the next request is the first frame.
    Avaa(receiving, files.Partial);
    QCOMPARE(sender.ReadFrame(), RequestFrame(kPartial, "report.doc"));
  }

  void aPartialFileThatCannotBeOpened() {
    Files files;
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    Window& receiving = setup.Receiver;
    RawSocket& sender = setup.Sender;
    const QString missing = files.Folder.filePath(QStringLiteral("missing.doc"));
    Avaa(receiving, missing);
    QCOMPARE(receiving.Dialogs.Errors(), QStringList{"Cannot open file " + missing});
    Avaa(receiving, files.Partial);
    QCOMPARE(sender.ReadFrame(), RequestFrame(kPartial, "report.doc"));
  }

  void aMalformedAcceptanceIsIgnored_data() {
    QTest::addColumn<bool>("partialOpen");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("shorter than the size") << true << Hex("0010");
    // 40960 is just the length the receiver has: a file of that size would leave nothing to fetch,
    // so the size must be greater.
    QTest::newRow("no longer than the partial file") << true << Hex("00A00000");
    QTest::newRow("negative size") << true << Hex("FFFFFFFF");
    QTest::newRow("no partial file open") << false << Hex("00001000");
  }

  void aMalformedAcceptanceIsIgnored() {
    QFETCH(bool, partialOpen);
    QFETCH(QByteArray, payload);
    Files files;
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    Window& receiving = setup.Receiver;
    RawSocket& sender = setup.Sender;
    if (partialOpen) {
      Avaa(receiving, files.Partial);
      QCOMPARE(FrameId(sender.ReadFrame()), qint32(pidResumeRequest));
    }
    sender.Write(Frame(pidResumeAccepted, payload));
    // An answer to no request is not even looked at.
    if (partialOpen) QVERIFY(WaitFor([&] { return receiving.Dialogs.Messages().contains(kBadAnswer); }));
    QVERIFY(!receiving.Form.ClientGauge.isVisible());
    // No start went out: the next request is the next frame.
    Avaa(receiving, files.Partial);
    QCOMPARE(sender.ReadFrame(), RequestFrame(kPartial, "report.doc"));
    QVERIFY(receiving.Dialogs.Errors().isEmpty());
    if (!partialOpen) QCOMPARE(receiving.Dialogs.Messages(), QStringList{kExplanation});
  }

  void refusalsLeaveThePartialFileOpen_data() {
    QTest::addColumn<qint32>("id");
    QTest::addColumn<QString>("message");
    QTest::newRow("refused") << qint32(pidResumeRefused) << kRefused;
    QTest::newRow("file error") << qint32(pidResumeFileError) << kFileError;
  }

  void refusalsLeaveThePartialFileOpen() {
    QFETCH(qint32, id);
    QFETCH(QString, message);
    Files files;
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    Window& receiving = setup.Receiver;
    RawSocket& sender = setup.Sender;
    Avaa(receiving, files.Partial);
    QCOMPARE(FrameId(sender.ReadFrame()), qint32(pidResumeRequest));
    sender.Write(Frame(id));
    QVERIFY(WaitFor([&] { return receiving.Dialogs.Messages().size() == 2; }));
    QCOMPARE(receiving.Dialogs.Messages().constLast(), message);

    // The request has had its answer: a later acceptance is not taken,
    // nor the data after it; asking again is.
    sender.Write(Frame(pidResumeAccepted, EncodeResumeAccepted(kPartial + 10)));
    sender.Write(Frame(pidStreamData, files.Contents.mid(kPartial, 10)));
    // The stop is the first frame back, so the late acceptance drew no start. The file is then
    // compared to show that the ten bytes were not written.
    QCOMPARE(sender.ReadFrame(), Frame(pidStopReceiving));
    QCOMPARE(ReadFile(files.Partial), files.Contents.left(kPartial));
    Avaa(receiving, files.Partial);
    QCOMPARE(FrameId(sender.ReadFrame()), qint32(pidResumeRequest));
    sender.Write(Frame(pidResumeAccepted, EncodeResumeAccepted(kPartial + 10)));
    // The same size that was ignored before is now taken, because a new request is waiting for it.
    // Ten bytes complete the file, so the first packet is already answered as the last.
    QCOMPARE(sender.ReadFrame(), Frame(pidResumeStart));
    sender.Write(Frame(pidStreamData, files.Contents.mid(kPartial, 10)));
    QCOMPARE(sender.ReadFrame(), Frame(pidStreamReceived));
    QCOMPARE(ReadFile(files.Partial), files.Contents.left(kPartial + 10));
  }
};

// The .moc file below is needed because the Q_OBJECT class stands in a .cpp file; without it the
// build fails for lack of the class's meta-object.
QTEST_MAIN(WindowTestResume)
#include "WindowTestResume.moc"
