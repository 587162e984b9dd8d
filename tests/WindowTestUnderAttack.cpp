// The window's sending half against receivers that speak the extension and
// misbehave on purpose, played byte by byte by raw sockets: resets in the
// middle of a stream, and resume requests from someone other than the
// receiver whose transfer broke.

#include "ExtensionPackets.h"
#include "Sha256.h"
#include "WindowTestSupport.h"

#include <QTest>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
const QString kReceiverLeft = QStringLiteral("Vastaanottaja katkaisi yhteyden. Tiedoston lähetys keskeytyi.");

QByteArray RequestFrame(qint64 offset, std::optional<QByteArray> digest, std::optional<QByteArray> token,
                        const QByteArray& name) {
  return Frame(pidExtRequest, EncodeRequest({offset, qint32(kMiB), std::move(digest), name, std::move(token)}));
}

// Whether the sending half waits for its receiver's return: the gauge as it
// was, the wait counted down in its status line, and another file may be
// chosen instead.
bool ShowsWaiting(const TForm1& sender) {
  return sender.ServerGauge.isVisible() && sender.EtsiBtn.isEnabled() && !sender.LahetaBtn.isEnabled() &&
         sender.ServerStatus.text().startsWith(QStringLiteral("Odotetaan vastaanottajan paluuta vielä "));
}

// A receiver that speaks the extension, announcing capabilities.
bool RegisterVilkkula(RawSocket& peer, quint16 port, const QByteArray& userName, quint32 capabilities,
                      int receiveBuffer = 0) {
  peer = RawSocket::ConnectTo(port, receiveBuffer);
  if (peer.ReadFrame() != Frame(pidRequestUserName)) return false;
  peer.Write(Frame(pidExtHello, EncodeHello({kExtensionVersion, capabilities})) +
             Frame(pidUserName, EncodeUserName(userName, "room")));
  return FrameId(peer.ReadFrame()) == pidExtHello && peer.ReadFrame() == Frame(pidAccepted);
}

// Takes the window's next connection and lets it in as a Vilkkula sender;
// false when none came.
bool AdmitVilkkulaSender(RawListener& listener, RawSocket& sender, int timeoutMs) {
  sender = listener.Accept(timeoutMs);
  if (!sender.IsOpen()) return false;
  sender.Write(Frame(pidRequestUserName));
  if (FrameId(sender.ReadFrame(2000)) != pidExtHello || FrameId(sender.ReadFrame(2000)) != pidUserName) return false;
  sender.Write(Frame(pidExtHello, EncodeHello({kExtensionVersion, kAllCapabilities})) + Frame(pidAccepted));
  return true;
}

}  // namespace

class WindowTestUnderAttack : public QObject {
  Q_OBJECT
 private slots:
  // A receiver that resets its connection while the file streams to it, at
  // once after the start or after some data, again and again: each time
  // the transfer ends as a break does, and the window lives on.
  void aReceiverResettingMidStreamLeavesTheWindowAlive() {
    QTemporaryDir folder;
    const QString source = WriteFile(folder, QStringLiteral("virta.bin"), Pattern(48 * kMiB));
    QVERIFY(!source.isEmpty());
    Window sending;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    Choose(sending, source);
    constexpr int kRounds = 24;
    for (int round = 0; round < kRounds; ++round) {
      RawSocket peer;
      QVERIFY(RegisterVilkkula(peer, port, "User1", kCapStreamed | kCapSha256, 16 * 1024));
      QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
      sending.Form.LahetaBtn.click();
      const QByteArray offer = peer.ReadFrame();
      QCOMPARE(FrameId(offer), qint32(pidExtOffer));
      peer.Write(Frame(pidExtRequest, EncodeRequest({0, qint32(kMiB), Sha256().Digest(), "virta.bin"})));
      QCOMPARE(FrameId(peer.ReadFrame()), qint32(pidExtStart));
      // Every other round some data first, so that the reset finds the
      // sender at every point of its pumping.
      if (round % 2 == 1) peer.Read(round * 4096);
      peer.Reset();
      QVERIFY(WaitFor([&] { return sending.Dialogs.Messages().size() == round + 1; }));
      QCOMPARE(sending.Dialogs.Messages().last(), kReceiverLeft);
      QVERIFY(WaitFor([&] { return sending.Form.Server1.ClientCount() == 0; }));
    }
    QVERIFY(sending.Form.Server1.Listen());
    QVERIFY(sending.Form.EtsiBtn.isEnabled());
  }

  // A sender that starts the download again on every connection and closes
  // at once: the receiving half's attempts end once its retry time has
  // passed without progress, after a few connections, and it says so.
  void reconnectingEndsWithoutProgress() {
    Window receiving;
    TForm1& form = receiving.Form;
    form.SetRetryTime(std::chrono::milliseconds(2500));
    RawListener listener;
    form.Edit2.setText(QString::number(listener.Port()));
    form.Edit3.setText(QStringLiteral("127.0.0.1"));
    form.KytkeClientBtn.click();
    QTemporaryDir folder;
    receiving.Dialogs.AnswerFile(folder.filePath(QStringLiteral("loputon.bin")));
    int connections = 0;
    QDeadlineTimer deadline(30000);
    // The offer's own box first, then the one that says the attempts ended.
    while (receiving.Dialogs.Messages().size() < 2 && !deadline.hasExpired()) {
      RawSocket sender;
      if (!AdmitVilkkulaSender(listener, sender, 100)) continue;
      ++connections;
      if (connections == 1) sender.Write(Frame(pidExtOffer, EncodeOffer({200000, "loputon.bin"})));
      const QByteArray request = sender.ReadFrame(2000);
      if (FrameId(request) != pidExtRequest) continue;
      const qint64 offset = DecodeRequest(FramePayload(request)).Offset;
      sender.Write(Frame(pidExtStart, EncodeStart({offset, 200000, 4096, true})) + Frame(pidExtData, "z"));
      QVERIFY(WaitFor([&] { return form.ClientGauge.isVisible(); }));
      sender.Close();
    }
    QVERIFY(WaitFor([&] { return receiving.Dialogs.Messages().size() == 2; }));
    QVERIFY2(receiving.Dialogs.Messages().last().startsWith(
                 QStringLiteral("Yhteys lähettäjään katkesi kesken latauksen, eikä lähettäjä palannut.")),
             qPrintable(receiving.Dialogs.Messages().join(QLatin1Char('|'))));
    QVERIFY2(connections <= 6, qPrintable(QString::number(connections)));
  }

  // While the window waits for its receiver's return, someone else under
  // the same user name asks to resume the file: at its start with the
  // SHA-256 of nothing or no digest, past it with a digest that is wrong,
  // or with a token of its own making. The window's user is asked (and says
  // no); nothing is sent, no box says anything, and the wait goes on: the
  // receiver that holds the token is served unasked.
  void onlyTheReceiverWithTheTokenResumesUnasked_data() {
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<bool>("withDigest");
    QTest::addColumn<bool>("withToken");
    QTest::newRow("at the start, the digest of nothing") << qint64(0) << true << false;
    QTest::newRow("at the start, no digest") << qint64(0) << false << false;
    QTest::newRow("1 MiB, a wrong digest") << kMiB << true << false;
    QTest::newRow("a token of its own") << qint64(0) << true << true;
  }

  void onlyTheReceiverWithTheTokenResumesUnasked() {
    QFETCH(qint64, offset);
    QFETCH(bool, withDigest);
    QFETCH(bool, withToken);
    QTemporaryDir folder;
    const QString source = WriteFile(folder, QStringLiteral("salainen.bin"), Pattern(16 * kMiB));
    Window sending;
    const quint16 port = StartSending(sending.Form);
    QVERIFY(port != 0);
    Choose(sending, source);

    RawSocket receiver;
    QVERIFY(RegisterVilkkula(receiver, port, "User1", kAllCapabilities, 16 * 1024));
    QVERIFY(WaitFor([&] { return sending.Form.LahetaBtn.isEnabled(); }));
    sending.Form.LahetaBtn.click();
    QCOMPARE(FrameId(receiver.ReadFrame()), qint32(pidExtOffer));
    receiver.Write(RequestFrame(0, Sha256().Digest(), std::nullopt, "salainen.bin"));
    QCOMPARE(FrameId(receiver.ReadFrame()), qint32(pidExtStart));
    const QByteArray tokenFrame = receiver.ReadFrame();
    QCOMPARE(FrameId(tokenFrame), qint32(pidExtResumeToken));
    const QByteArray token = FramePayload(tokenFrame);
    QCOMPARE(token.size(), kResumeTokenSize);
    receiver.Reset();
    QVERIFY(WaitFor([&] { return sending.Form.Server1.ClientCount() == 0; }));
    QVERIFY(ShowsWaiting(sending.Form));

    RawSocket stranger;
    QVERIFY(RegisterVilkkula(stranger, port, "User1", kAllCapabilities));
    sending.Dialogs.AnswerYesNo(false);
    QByteArray forgedToken = token;
    forgedToken[0] = char(~forgedToken[0]);
    stranger.Write(RequestFrame(offset, withDigest ? std::optional(Sha256().Digest()) : std::nullopt,
                                withToken ? std::optional(forgedToken) : std::nullopt, "salainen.bin"));
    QCOMPARE(stranger.ReadFrame(), Frame(pidExtRefuse, EncodeRefuse(RefuseReason::Declined)));
    QCOMPARE(sending.Dialogs.Questions().size(), 1);
    QVERIFY(sending.Dialogs.Messages().isEmpty());
    QVERIFY(sending.Dialogs.Errors().isEmpty());
    QVERIFY(ShowsWaiting(sending.Form));
    stranger.Close();
    QVERIFY(WaitFor([&] { return sending.Form.Server1.ClientCount() == 0; }));

    RawSocket back;
    QVERIFY(RegisterVilkkula(back, port, "User1", kAllCapabilities));
    back.Write(RequestFrame(0, Sha256().Digest(), token, "salainen.bin"));
    QCOMPARE(FrameId(back.ReadFrame()), qint32(pidExtStart));
    QCOMPARE(sending.Dialogs.Questions().size(), 1);
    QVERIFY(sending.Dialogs.Messages().isEmpty());
  }
};

QTEST_MAIN(WindowTestUnderAttack)
#include "WindowTestUnderAttack.moc"
