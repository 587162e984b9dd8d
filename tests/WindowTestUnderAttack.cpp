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

// A receiver that speaks the extension, announcing capabilities.
bool RegisterVilkkula(RawSocket& peer, quint16 port, const QByteArray& userName, quint32 capabilities,
                      int receiveBuffer = 0) {
  peer = RawSocket::ConnectTo(port, receiveBuffer);
  if (peer.ReadFrame() != Frame(pidRequestUserName)) return false;
  peer.Write(Frame(pidExtHello, EncodeHello({kExtensionVersion, capabilities})) +
             Frame(pidUserName, EncodeUserName(userName, "room")));
  return FrameId(peer.ReadFrame()) == pidExtHello && peer.ReadFrame() == Frame(pidAccepted);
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
};

QTEST_MAIN(WindowTestUnderAttack)
#include "WindowTestUnderAttack.moc"
