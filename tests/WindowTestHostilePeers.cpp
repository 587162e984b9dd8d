// What a hostile or broken peer can make the window do, and must not: pile
// up boxes, take the file that was never offered, write into a file where
// nobody agreed to, write past the announced size, trade empty packets for
// ever, overwrite the file being sent, or write a file that another download
// writes.

#include "BoundedDialogs.h"
#include "DownloadLock.h"
#include "ResumePackets.h"
#include "WindowTestSupport.h"

#include <QFile>
#include <QTest>

#include <vector>

#include <sys/socket.h>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// Frames written per flood row. Large enough that keeping even a small object for each frame would
// show in the resident size.
constexpr int kFlood = 20000;
constexpr qint64 kMiB = 1024 * 1024;
const QString kExplanation = QStringLiteral(
    "Jos tiedoston siirto ei onnistunut, voit avata jo saamasi tiedostodatan ja pyytää serveriltä tiedoston "
    "lataamisen jatkamista.Huomaa, että serverin pitää tunnistaa tiedostosi nimi ennen lataamista ja että tiedosto "
    "EI saa olla kokonaan latautunut.");
const QString kFileError =
    QStringLiteral("Tiedostovirhe! Olet joko ladannut koko tiedoston tai serveri ei tunnista tiedostoa.");
const QString kAccepted = QStringLiteral("Serveri suostui jatkamaan tiedoston lataamista.");
const QString kUnagreed =
    QStringLiteral("Lähettäjä lähetti tiedostodataa, jota ei ollut sovittu; tiedostoon ei kirjoitettu mitään.");
const QString kChanged = QStringLiteral("Tiedosto on muuttunut tarjouksen jälkeen. Lähetys peruutettiin.");
const QString kDeclined = QStringLiteral("Vastaanottaja ei ottanut tiedostoa vastaan.");
const QString kDone = QStringLiteral("Tiedosto lähetetty onnistuneesti!");

// The three-argument arg fills all places in one pass, so a file name that itself contains %2 is
// not expanded again. It applies to the literal alone, not to reason. Broken(kSenderStopped,
// "part.bin", "40 t", "100 t") reads "... Tiedostossa part.bin on 40 t / 100 t. ...".
QString Broken(const QString& reason, const QString& name, const QString& got, const QString& total) {
  return reason + QStringLiteral(" Tiedostossa %1 on %2 / %3. Voit jatkaa latausta painamalla \"Avaa\".")
                      .arg(name, got, total);
}
const QString kSenderStopped = QStringLiteral("Lähettäjä lopetti lähettämisen kesken.");

QString OntoSource(const QString& path) {
  return QStringLiteral("Lähetettävän tiedoston päälle ei voi tallentaa: ") + path;
}
QString InUse(const QString& path) {
  return QStringLiteral("Tiedostoa %1 kirjoittaa jo toinen lataus; siihen ei tallenneta.").arg(path);
}

// Linux only: reads the VmRSS line, whose figure is in kB. "VmRSS:   12345 kB" loses its label, is
// split at the space and gives 12345 * 1024 = 12641280. Returns -1 when the file or the line is
// absent.
qint64 ResidentBytes() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).simplified().split(' ').value(0).toLongLong() * 1024;
  }
  return -1;
}

// The next frame the peer reads is the offer of a small file that the user
// chose and offered: nothing that an earlier step should not have sent came
// before it.
[[nodiscard]] bool NothingWasSentBefore(WindowWithRawReceiver& setup, const QTemporaryDir& folder) {
  // Frames on one connection keep their order, so a stray frame sent earlier would be read here in
  // place of the offer. The offer is left unanswered; call this as the last step with the peer.
  Choose(setup.Sender, WriteFile(folder, QStringLiteral("fence.txt"), "fence"));
  setup.Sender.Form.LahetaBtn.click();
  const QByteArray frame = setup.Peer.ReadFrame();
  return FrameId(frame) == pidNewStream && DecodeNewStream(FramePayload(frame)).DataInfo == "fence.txt";
}

// Offers the chosen file to the raw receiver, which accepts and takes the
// first packet.
[[nodiscard]] bool StartTransfer(WindowWithRawReceiver& setup, qint32 packetSize) {
  // Expects a file to be chosen already. The first data packet is consumed here, so the next one
  // the caller reads begins at byte packetSize of the file.
  setup.Sender.Form.LahetaBtn.click();
  if (FrameId(setup.Peer.ReadFrame()) != pidNewStream) return false;
  setup.Peer.Write(Frame(pidAcceptStream, EncodeAcceptStream(packetSize)));
  return FrameId(setup.Peer.ReadFrame()) == pidStreamData;
}

// Works on the path without opening the file first: a smaller size cuts the end off, a larger one
// keeps the old bytes and adds new ones behind them.
bool Resize(const QString& path, qint64 size) { return QFile(path).resize(size); }

}  // namespace

// The peer is a raw socket in most tests, so it can send frames no real window would. In
// WindowWithRawReceiver the window is Sender and the socket is Peer; in WindowWithRawSender the
// window is Receiver and the socket is Sender. Reading the window's next frame doubles as
// synchronisation: once the answer is there, the frame that caused it has been handled.
class WindowTestHostilePeers : public QObject {
  Q_OBJECT
 private slots:
  // --- Boxes --------------------------------------------------------------------

  // Forged packets by the ten thousand: each box raised by a packet runs an
  // event loop in which the next packet is handled. Every box stays open
  // here until the flood has been read.
  void aFloodOfForgedPacketsPilesUpNoBoxes_data() {
    // Picks the half of the window that gets the flood. resumeFirst has an effect only together
    // with receiving.
    QTest::addColumn<bool>("receiving");
    QTest::addColumn<bool>("resumeFirst");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("errors");
    // The lists hold every box the row may raise, in order, so an empty list means the whole flood
    // passes without one.
    QTest::newRow("completions to the sender") << false << false << Frame(pidStreamReceived) << QStringList()
                                               << QStringList();
    QTest::newRow("acceptances without an offer")
        << false << false << Frame(pidAcceptStream, EncodeAcceptStream(15360)) << QStringList() << QStringList();
    QTest::newRow("resume starts without a resume")
        << false << false << Frame(pidResumeStart) << QStringList() << QStringList();
    // One resume request is really outstanding here, so the first error frame is a valid answer
    // and may raise kFileError. The remaining 19999 answer nothing. kExplanation comes from the
    // user's own request, not from the flood.
    QTest::newRow("resume errors after one request")
        << true << true << Frame(pidResumeFileError) << QStringList{kExplanation, kFileError} << QStringList();
    QTest::newRow("resume acceptances nobody asked for")
        << true << false << Frame(pidResumeAccepted, EncodeResumeAccepted(100)) << QStringList() << QStringList();
    QTest::newRow("resume refusals nobody asked for")
        << true << false << Frame(pidResumeRefused) << QStringList() << QStringList();
    // A single error box stands for all 20000 frames. The connection ends up closed, but nobody is
    // told twice.
    QTest::newRow("data nobody agreed to")
        << true << false << Frame(pidStreamData, "x") << QStringList() << QStringList{kUnagreed};
  }

  void aFloodOfForgedPacketsPilesUpNoBoxes() {
    QFETCH(bool, receiving);
    QFETCH(bool, resumeFirst);
    QFETCH(QByteArray, frame);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, errors);
    QTemporaryDir folder;
    // Both setups are built in every row, but only the one that the row uses is connected.
    WindowWithRawReceiver sending;
    WindowWithRawSender receivingSetup;
    Window& window = receiving ? receivingSetup.Receiver : sending.Sender;
    RawSocket& peer = receiving ? receivingSetup.Sender : sending.Peer;
    // Lies in wait as the file a forged frame could damage; its bytes are compared again after the
    // flood.
    const QString partial = WriteFile(folder, QStringLiteral("report.doc"), Pattern(5000));
    if (receiving) {
      QVERIFY(receivingSetup.Connect());
      if (resumeFirst) {
        Avaa(window, partial);
        // Takes the request off the socket, which also shows that the window is now waiting for an
        // answer when the flood begins.
        QCOMPARE(FrameId(peer.ReadFrame()), qint32(pidResumeRequest));
      }
    } else {
      QVERIFY(sending.Connect());
      Choose(window, WriteFile(folder, QStringLiteral("data.bin"), Pattern(100000)));
    }

    TForm1& form = window.Form;
    // Tells that the window has worked through the flood: it notices the end of the connection
    // only after the frames in front of it. The receiving half then shows Offline, the sending
    // half counts no clients.
    const auto floodRead = [&] {
      return receiving ? form.Label6.text() == QStringLiteral("Offline") : form.Server1.ClientCount() == 0;
    };
    // Must be in place before the first frame is written, or an early box could close at once and
    // hide that later ones would have nested in it.
    window.Dialogs.HoldOpenUntil(floodRead);
    const qint64 before = ResidentBytes();
    // Written as one block, so that many frames are waiting whenever a box starts its event loop.
    peer.Write(frame.repeated(kFlood));
    // Done sending; what the window answers is still taken, so that its
    // connection ends without a reset.
    ::shutdown(peer.Handle(), SHUT_WR);
    QVERIFY(WaitFor(floodRead));
    // An empty function lifts the hold, so that boxes opened by the checks below do not wait on a
    // condition of the flood.
    window.Dialogs.HoldOpenUntil({});
    // The limit below, 32 MiB over 20000 frames, leaves about 1677 bytes a frame. A widget kept
    // for each frame would go past it.
    const qint64 growth = ResidentBytes() - before;
    qInfo("Resident memory grew by %.1f MiB", double(growth) / double(kMiB));

    QVERIFY(window.Dialogs.OpenedTwice().isEmpty());
    // Zero is allowed as well, since several rows expect no box. The exact texts are compared
    // next.
    QVERIFY(window.Dialogs.MostOpenAtOnce() <= 1);
    QCOMPARE(window.Dialogs.Messages(), messages);
    QCOMPARE(window.Dialogs.Errors(), errors);
#ifndef VILKKULA_SANITIZERS
    // AddressSanitizer holds on to what is freed: there the figure says
    // nothing of what the window keeps (bench/window-flood measures it).
    QVERIFY(growth < 32 * kMiB);
#endif
    // Holds for each row, also the one whose frames carry data: none of it reached the file.
    QCOMPARE(ReadFile(partial), Pattern(5000));

    // Still at the user's service.
    if (receiving) {
      // The flood ended the old connection, so a new one is needed. Answering a fresh offer with a
      // refusal, as no file name is given for it, shows that frames are still handled.
      QVERIFY(receivingSetup.Connect());
      QCOMPARE(receivingSetup.Offer(10, "next.bin", std::nullopt), Frame(pidDenyStream));
    } else {
      // The peer registers anew on the same port, which shows that the server still listens. The
      // fence then proves that the flood left no transfer behind that would send to this newcomer.
      QVERIFY(Register(sending.Peer, sending.Port, "User1"));
      QVERIFY(NothingWasSentBefore(sending, folder));
    }
  }

  // Boxes of different kinds, raised by many peers at once, each breaking
  // the framing its own way: only so many are open at a time. The peers
  // come from addresses of their own, since repeated reports about one
  // address are collapsed before they reach the window.
  void boxesRaisedByPeersNestOnlySoDeep() {
    Window window;
    const quint16 port = StartSending(window.Form);
    QVERIFY(port != 0);
    std::vector<RawSocket> peers;
    for (int i = 0; i < 3 * BoundedDialogs::kMostOpen; ++i) {
      peers.push_back(RawSocket::ConnectFrom(QByteArray("127.0.3.") + QByteArray::number(i + 1), port));
      // Waiting for the user name request makes sure that each peer has been accepted before the
      // first of them breaks the framing.
      QCOMPARE(peers.back().ReadFrame(), Frame(pidRequestUserName));
    }
    const auto allGone = [&] {
      return std::all_of(peers.begin(), peers.end(), [](RawSocket& peer) { return peer.HasClosed(); });
    };
    // A box stays open until the last peer has been dropped, so the server must go on serving the
    // others while boxes are open.
    window.Dialogs.HoldOpenUntil(allGone);
    // The announced sizes are -1, -2, -3 and so on, all impossible, and each peer's differs from
    // the others.
    for (int i = 0; i < int(peers.size()); ++i) peers[i].Write(FrameWithSize(-1 - i, pidUserName));
    QVERIFY(WaitFor(allGone));
    window.Dialogs.HoldOpenUntil({});

    // Proves that boxes did nest; without this the upper bound below would also hold if hardly a
    // box had opened.
    QVERIFY(window.Dialogs.MostOpenAtOnce() > 1);
    QVERIFY(window.Dialogs.MostOpenAtOnce() <= BoundedDialogs::kMostOpen);
    QVERIFY(window.Dialogs.OpenedTwice().isEmpty());
    // A well-behaved receiver can still register afterwards, and the window is ready to send to
    // it.
    RawSocket receiver;
    QVERIFY(Register(receiver, port, "User1"));
    QVERIFY(WaitFor([&] { return window.Form.LahetaBtn.isEnabled(); }));
  }

  // --- The file goes only where it was offered -----------------------------------

  void theFileGoesOnlyWhereItWasOffered_data() {
    // Each value picks a branch of the test; "second" is the one that falls through to the final
    // else.
    QTest::addColumn<QString>("how");
    QTest::newRow("acceptance without an offer") << "acceptance";
    QTest::newRow("resume start without a resume") << "start";
    QTest::newRow("resume start after a refusal") << "refused";
    QTest::newRow("acceptance by a receiver it was not offered to") << "other";
    QTest::newRow("second acceptance while sending") << "second";
  }

  void theFileGoesOnlyWhereItWasOffered() {
    QFETCH(QString, how);
    QTemporaryDir folder;
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    Window& sending = setup.Sender;
    // At 15360 bytes a packet this takes four packets, 3 * 15360 = 46080 and a rest of 3920, so a
    // transfer cannot be over after the first one.
    const QByteArray contents = Pattern(50000);
    Choose(sending, WriteFile(folder, QStringLiteral("data.bin"), contents));

    if (how == "acceptance") {
      setup.Peer.Write(Frame(pidAcceptStream, EncodeAcceptStream(15360)));
    } else if (how == "start") {
      setup.Peer.Write(Frame(pidResumeStart));
    } else if (how == "refused") {
      // Asks to continue data.bin at byte 100. The refusal is read before the start is sent, so
      // the start surely comes after it.
      setup.Peer.Write(Frame(pidResumeRequest, EncodeResumeRequest({100, "data.bin"})));
      QCOMPARE(setup.Peer.ReadFrame(), Frame(pidResumeRefused));
      setup.Peer.Write(Frame(pidResumeStart));
    } else if (how == "other") {
      // Lives only in this branch, so its connection closes at the brace below, before the common
      // checks.
      RawSocket other;
      QVERIFY(Register(other, setup.Port, "User2"));
      sending.Form.LahetaBtn.click();  // to the oldest connection, the first peer
      QCOMPARE(FrameId(setup.Peer.ReadFrame()), qint32(pidNewStream));
      // Both frames travel on one connection and are handled in order. Had the acceptance started
      // a transfer, its data would arrive ahead of the refusal read below.
      other.Write(Frame(pidAcceptStream, EncodeAcceptStream(15360)));
      // The refusal of a resume request is the first thing it gets.
      other.Write(Frame(pidResumeRequest, EncodeResumeRequest({100, "data.bin"})));
      QCOMPARE(other.ReadFrame(), Frame(pidResumeRefused));
      // The real offer is still open and has to be answered, or the sending window would not reach
      // the kDeclined message that the last check expects.
      setup.Peer.Write(Frame(pidDenyStream));
      QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().contains(kDeclined); }));
    } else {
      QVERIFY(StartTransfer(setup, 15360));
      setup.Peer.Write(Frame(pidAcceptStream, EncodeAcceptStream(15360)));
      // No second transfer began: the next packet continues the first.
      setup.Peer.Write(Frame(pidNextPacket));
      // Bytes 15360 to 30719. A second transfer would have begun again at byte 0.
      QCOMPARE(setup.Peer.ReadFrame(), Frame(pidStreamData, contents.mid(15360, 15360)));
      QVERIFY(sending.Dialogs.Errors().isEmpty());
      // The transfer is still under way, so the checks below, which expect silence and an idle
      // window, do not apply.
      return;
    }
    // For the first three rows the chosen file must not have gone out at all; for "other" the peer
    // that refused must get nothing after its refusal.
    QVERIFY(NothingElseWasSent(setup.Peer));
    QVERIFY(sending.Dialogs.Errors().isEmpty());
    // Only in "other" was the file really offered, so only there has the user something to be
    // told.
    const QStringList expected = how == "other" ? QStringList{kDeclined} : QStringList();
    QCOMPARE(sending.Dialogs.Messages(), expected);
  }

  // --- Only what was agreed is written --------------------------------------------

  void dataNobodyAgreedToIsNotWritten_data() {
    // "never" has no branch in the test: it goes straight to the stray data.
    QTest::addColumn<QString>("when");
    QTest::newRow("before any offer") << "never";
    QTest::newRow("after Avaa, before the answer") << "asked";
    QTest::newRow("after the download completed") << "completed";
  }

  void dataNobodyAgreedToIsNotWritten() {
    QFETCH(QString, when);
    QTemporaryDir folder;
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    Window& receiving = setup.Receiver;
    // The same 5000 bytes are expected at the end of each row. In "completed" the download writes
    // exactly this pattern over the file, so one comparison serves all three.
    const QString file = WriteFile(folder, QStringLiteral("report.doc"), Pattern(5000));
    if (when == "asked") {
      Avaa(receiving, file);
      QCOMPARE(FrameId(setup.Sender.ReadFrame()), qint32(pidResumeRequest));
    } else if (when == "completed") {
      QCOMPARE(FrameId(setup.Offer(5000, "report.doc", file)), qint32(pidAcceptStream));
      // Exactly the announced 5000 bytes, so the download is complete and its agreement used up
      // before the stray data arrives.
      setup.Sender.Write(Frame(pidStreamData, Pattern(5000)));
      QCOMPARE(setup.Sender.ReadFrame(), Frame(pidStreamReceived));
    }
    // Forty bytes of X would show whether they were appended or written over the start. In "asked"
    // the user has requested a resume, but a request without an acceptance does not yet allow
    // data.
    setup.Sender.Write(Frame(pidStreamData, QByteArray(40, 'X')));
    QCOMPARE(setup.Sender.ReadFrame(), Frame(pidStopReceiving));
    QCOMPARE(receiving.Dialogs.Errors(), QStringList{kUnagreed});
    QCOMPARE(ReadFile(file), Pattern(5000));
  }

  // "Avaa" while a download runs would send the rest into another file.
  void avaaIsDisabledWhileADownloadRuns_data() {
    QTest::addColumn<bool>("resumed");
    QTest::newRow("an offered file") << false;
    QTest::newRow("a resumed file") << true;
  }

  void avaaIsDisabledWhileADownloadRuns() {
    QFETCH(bool, resumed);
    QTemporaryDir folder;
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    Window& receiving = setup.Receiver;
    TForm1& form = receiving.Form;
    const QByteArray contents = Pattern(40000);
    const QString target = folder.filePath(QStringLiteral("data.bin"));
    qsizetype sent = 0;
    // Both ways lead to the same point, a running download of 40000 bytes. The resumed one already
    // holds 10000 of them, so the sender continues from there.
    if (resumed) {
      WriteFile(folder, QStringLiteral("data.bin"), contents.left(10000));
      sent = 10000;
      Avaa(receiving, target);
      QCOMPARE(FrameId(setup.Sender.ReadFrame()), qint32(pidResumeRequest));
      setup.Sender.Write(Frame(pidResumeAccepted, EncodeResumeAccepted(40000)));
      QCOMPARE(setup.Sender.ReadFrame(), Frame(pidResumeStart));
    } else {
      QCOMPARE(FrameId(setup.Offer(40000, "data.bin", target)), qint32(pidAcceptStream));
    }
    // Disabled as soon as the download is agreed, before any data has come.
    QVERIFY(!form.AvaaBtn.isEnabled());
    // Compared after the transfer: neither the click nor the forged frame may have opened a
    // dialog.
    const qsizetype dialogsBefore = receiving.Dialogs.Log().size();

    setup.Sender.Write(Frame(pidStreamData, contents.mid(sent, 10000)));
    sent += 10000;
    QCOMPARE(setup.Sender.ReadFrame(), Frame(pidNextPacket));
    QVERIFY(!form.AvaaBtn.isEnabled());
    // click does nothing on a disabled button, so this checks the disabling itself and not a guard
    // in the handler.
    form.AvaaBtn.click();
    // A forged report that the server has a stream of ours closes nothing.
    setup.Sender.Write(Frame(pidStreamReceived));
    // Starts at 20000 for the resumed file and 10000 for the offered one, so two or three packets
    // remain. Each but the last is answered with pidNextPacket, the last with pidStreamReceived.
    // An answer to the forged frame would break this sequence.
    while (sent < contents.size()) {
      setup.Sender.Write(Frame(pidStreamData, contents.mid(sent, 10000)));
      sent += 10000;
      QCOMPARE(setup.Sender.ReadFrame(), Frame(sent < contents.size() ? pidNextPacket : pidStreamReceived));
    }
    QCOMPARE(receiving.Dialogs.Log().size(), dialogsBefore);
    QCOMPARE(ReadFile(target), contents);
    QVERIFY(form.AvaaBtn.isEnabled());
    QVERIFY(form.AvaaBtn.isVisible());
  }

  // A sender that sends more than it announced writes no more than that.
  void nothingIsWrittenPastTheAnnouncedSize_data() {
    QTest::addColumn<bool>("resumed");
    QTest::newRow("an offered file") << false;
    QTest::newRow("a resumed file") << true;
  }

  void nothingIsWrittenPastTheAnnouncedSize() {
    QFETCH(bool, resumed);
    QTemporaryDir folder;
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    // The announced size is 5040, 60 bytes less than this. The resumed file holds 5000, so of the
    // 100 bytes sent to it only 40 are due; the offered file gets all 5100 in one packet. In both
    // the packet crosses the announced end, so it must be cut and not just accepted or refused
    // whole.
    const QByteArray contents = Pattern(5100);
    const QString target = folder.filePath(QStringLiteral("data.bin"));
    if (resumed) {
      WriteFile(folder, QStringLiteral("data.bin"), contents.left(5000));
      Avaa(setup.Receiver, target);
      QCOMPARE(FrameId(setup.Sender.ReadFrame()), qint32(pidResumeRequest));
      setup.Sender.Write(Frame(pidResumeAccepted, EncodeResumeAccepted(5040)));
      QCOMPARE(setup.Sender.ReadFrame(), Frame(pidResumeStart));
      setup.Sender.Write(Frame(pidStreamData, contents.mid(5000)));
    } else {
      QCOMPARE(FrameId(setup.Offer(5040, "data.bin", target)), qint32(pidAcceptStream));
      setup.Sender.Write(Frame(pidStreamData, contents));
    }
    // The surplus is dropped silently: the sender hears of an ordinary completion, and no error
    // box opens.
    QCOMPARE(setup.Sender.ReadFrame(), Frame(pidStreamReceived));
    QCOMPARE(ReadFile(target), contents.left(5040));
    QVERIFY(setup.Receiver.Dialogs.Errors().isEmpty());
  }

  // --- No busy loops ----------------------------------------------------------------

  // Sent is what was offered: a file whose size changed since is not sent,
  // and the receiver hears that the sender stopped.
  void aFileThatChangedSinceItsOfferIsNotSent_data() {
    // The file is offered at 20000 bytes, so the rows lie on either side of that.
    QTest::addColumn<qint64>("newSize");
    QTest::newRow("shrank") << qint64(10000);
    QTest::newRow("grew") << qint64(30000);
  }

  void aFileThatChangedSinceItsOfferIsNotSent() {
    QFETCH(qint64, newSize);
    QTemporaryDir folder;
    WindowWithRawReceiver setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Sender.Form;
    const QString source = WriteFile(folder, QStringLiteral("data.bin"), Pattern(20000));
    Choose(setup.Sender, source);
    form.LahetaBtn.click();
    // Reading the offer first pins the order: the size has been announced before the file changes.
    QCOMPARE(FrameId(setup.Peer.ReadFrame()), qint32(pidNewStream));
    QVERIFY(Resize(source, newSize));
    setup.Peer.Write(Frame(pidAcceptStream, EncodeAcceptStream(15360)));
    QCOMPARE(setup.Peer.ReadFrame(), Frame(pidStopSending));
    QVERIFY(WaitFor([&] { return !setup.Sender.Dialogs.Messages().isEmpty(); }));
    QCOMPARE(setup.Sender.Dialogs.Messages(), QStringList{kChanged});
    // The window is back as it was before the offer: another file can be chosen or this one
    // offered again, and neither gauge nor timer is left running.
    QVERIFY(form.EtsiBtn.isEnabled());
    QVERIFY(form.LahetaBtn.isEnabled());
    QVERIFY(!form.ServerGauge.isVisible());
    QVERIFY(!form.ServerGaugeTimer.isActive());
  }

  // Between two windows: the file shrinks while the receiver picks where to
  // save it. Both hear of it, and neither goes on asking or sending.
  void aFileThatShrankBeforeTheAcceptanceStopsBothWindows() {
    QTemporaryDir folder;
    Window sending;
    Window receiving;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    QVERIFY(StartReceiving(receiving.Form, port));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
    const QString source = WriteFile(folder, QStringLiteral("data.bin"), Pattern(20000));
    Choose(sending, source);
    // Opening the save dialog is the one moment that surely lies after the offer and before the
    // acceptance, so the file is resized from there.
    receiving.Dialogs.OnOpen = [&](ScriptedDialogs::Kind what) {
      if (what == ScriptedDialogs::Kind::Save) QVERIFY(Resize(source, 10000));
    };
    receiving.Dialogs.AnswerFile(folder.filePath(QStringLiteral("copy.bin")));
    sending.Form.LahetaBtn.click();
    // No data arrived, hence "0 t". The total is the offered size and not the new one: 20000 = 19
    // * 1024 + 544.
    const QString broken = Broken(kSenderStopped, "copy.bin", "0 t", "19 kt 544 t");
    QVERIFY(WaitFor([&] { return receiving.Dialogs.Messages().contains(broken); }));
    QCOMPARE(sending.Dialogs.Messages(), QStringList{kChanged});
    // A state of 0 on both ends shows that no transfer is left that could go on asking or sending.
    QCOMPARE(receiving.Form.Client1.TransferState(), quint8(0));
    QCOMPARE(sending.Form.Server1.Clients(0).TransferState(), quint8(0));
    QVERIFY(receiving.Form.AvaaBtn.isEnabled());
    QVERIFY(receiving.Form.AvaaBtn.isVisible());
  }

  void anEmptyPacketWhileBytesAreDueEndsTheDownload() {
    QTemporaryDir folder;
    WindowWithRawSender setup;
    QVERIFY(setup.Connect());
    TForm1& form = setup.Receiver.Form;
    QCOMPARE(FrameId(setup.Offer(100, "part.bin", folder.filePath(QStringLiteral("part.bin")))),
             qint32(pidAcceptStream));
    setup.Sender.Write(Frame(pidStreamData, Pattern(40)));
    QCOMPARE(setup.Sender.ReadFrame(), Frame(pidNextPacket));
    // A data frame with no payload while 60 bytes are still due. Answering it with pidNextPacket
    // would let the two sides go on without progress, so the window must stop instead.
    setup.Sender.Write(Frame(pidStreamData));
    QCOMPARE(setup.Sender.ReadFrame(), Frame(pidStopReceiving));
    QVERIFY(WaitFor([&] { return setup.Receiver.Dialogs.Messages().size() == 2; }));
    QCOMPARE(setup.Receiver.Dialogs.Messages().constLast(), Broken(kSenderStopped, "part.bin", "40 t", "100 t"));
    QVERIFY(form.AvaaBtn.isVisible());
    QVERIFY(form.AvaaBtn.isEnabled());
    QVERIFY(!form.ClientGauge.isVisible());
  }

  // --- The file being sent, and a file another download writes ----------------------

  void theFileBeingSentIsNotSavedOver_data() {
    // The empty alias means that the target is the source path itself.
    QTest::addColumn<QString>("alias");
    QTest::newRow("its own path") << "";
    QTest::newRow("a symbolic link to it") << "symbolic.bin";
    QTest::newRow("a hard link to it") << "hard.bin";
  }

  void theFileBeingSentIsNotSavedOver() {
    QFETCH(QString, alias);
    QTemporaryDir folder;
    Window window;  // talking to itself
    const QByteArray contents = Pattern(20000);
    const QString source = WriteFile(folder, QStringLiteral("data.bin"), contents);
    QString target = source;
    if (alias == QLatin1String("symbolic.bin")) {
      target = folder.filePath(alias);
      QVERIFY(QFile::link(source, target));
    } else if (!alias.isEmpty()) {
      target = folder.filePath(alias);
      // A hard link is a second name for the same file, so comparing resolved paths, which finds
      // out the symbolic link, cannot tell that the two are one.
      QCOMPARE(::link(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()), 0);
    }
    const quint16 port = StartSending(window.Form);
    QVERIFY(port != 0);
    QVERIFY(StartReceiving(window.Form, port));
    QVERIFY(WaitFor([&] { return window.Form.LahetaBtn.isEnabled(); }));
    Choose(window, source);
    // Has to be set before the click, since this same window receives the offer and opens the save
    // dialog for it.
    window.Dialogs.AnswerFile(target);
    window.Form.LahetaBtn.click();
    QVERIFY(WaitFor([&] { return window.Dialogs.Messages().contains(kDeclined); }));
    // The message names the path that the user picked, link or not, rather than the source behind
    // it.
    QVERIFY(window.Dialogs.Messages().contains(OntoSource(target)));
    QCOMPARE(ReadFile(source), contents);

    // Nor is it continued by a resume.
    Avaa(window, target);
    QVERIFY(window.Dialogs.Messages().endsWith(OntoSource(target)));
    QCOMPARE(ReadFile(source), contents);
    QVERIFY(window.Dialogs.Errors().isEmpty());
  }

  // A file that another download writes, in another window or another
  // program, is neither resumed nor saved over.
  void aFileThatAnotherDownloadWritesIsLeftAlone_data() {
    // first is how the file comes to be in use, second what the other window then tries with it.
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("two windows resume it") << "window resumes" << "resume";
    QTest::newRow("a window resumes it, another saves an offer over it") << "window resumes" << "offer";
    QTest::newRow("a window saves an offer as it, another resumes it") << "window saves" << "resume";
    QTest::newRow("another program writes it, a window resumes it") << "program" << "resume";
    QTest::newRow("another program writes it, a window saves over it") << "program" << "offer";
  }

  void aFileThatAnotherDownloadWritesIsLeftAlone() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QTemporaryDir folder;
    const QString partial = WriteFile(folder, QStringLiteral("report.doc"), Pattern(5000));
    WindowWithRawSender one;
    WindowWithRawSender two;
    QVERIFY(one.Connect());
    QVERIFY(two.Connect());
    // Declared outside the branch so that its handle, once locked, stays open until the test ends.
    QFile program(partial);
    // The server has not answered yet, so the file has to count as in use from the request on, not
    // from the first data.
    if (first == "window resumes") {
      Avaa(one.Receiver, partial);
      QCOMPARE(FrameId(one.Sender.ReadFrame()), qint32(pidResumeRequest));
    } else if (first == "window saves") {
      QCOMPARE(FrameId(one.Offer(9000, "report.doc", partial)), qint32(pidAcceptStream));
    } else {
      QVERIFY(program.open(QIODevice::ReadWrite));
      // Takes the lock from outside a window, through a handle of its own, as another program
      // would.
      QVERIFY(LockForDownload(program.handle()));
    }
    // Read after the first step, since saving the offer may already have changed the file. What
    // matters is that the second window alters nothing from here on.
    const QByteArray before = ReadFile(partial);

    if (second == "resume") {
      Avaa(two.Receiver, partial);
      // The explanation comes first, as for every resume, and the refusal after the file has been
      // picked.
      QCOMPARE(two.Receiver.Dialogs.Messages(), (QStringList{kExplanation, InUse(partial)}));
      // Nothing went out: the next request is the first frame.
      const QString other = WriteFile(folder, QStringLiteral("other.doc"), Pattern(10));
      Avaa(two.Receiver, other);
      QCOMPARE(two.Sender.ReadFrame(), Frame(pidResumeRequest, EncodeResumeRequest({10, "other.doc"})));
    } else {
      // The user did name a file, yet the offer is refused because that file is in use.
      QCOMPARE(two.Offer(9000, "report.doc", partial), Frame(pidDenyStream));
      QCOMPARE(two.Receiver.Dialogs.Messages().constLast(), InUse(partial));
      QVERIFY(two.Receiver.Form.AvaaBtn.isVisible());
    }
    QCOMPARE(ReadFile(partial), before);
    QVERIFY(two.Receiver.Dialogs.Errors().isEmpty());
  }
};

QTEST_MAIN(WindowTestHostilePeers)
#include "WindowTestHostilePeers.moc"
