// How two Vilkkula endpoints learn that both speak the extension, and that a
// peer speaking only the plain protocol sees nothing of it but one packet it
// drops; and the byte layouts of the extension's packets.

#include "ClientEndpoint.h"
#include "ExtensionPackets.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"

#include <QTest>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// The name and room are the ones Configure gives the client, so a client's registration can be
// compared with this frame byte for byte. Change both together.
QByteArray RegistrationFrame() { return Frame(pidUserName, EncodeUserName("User1", "Room1")); }
QByteArray Hello(quint32 capabilities, qint32 version = kExtensionVersion) {
  return Frame(pidExtHello, EncodeHello({version, capabilities}));
}

// Sets who the client is and where it goes, but does not connect. Callers set the capabilities and
// their handlers around it.
void Configure(TSimpleTCPClientm& client, quint16 port) {
  client.SetHost("127.0.0.1");
  client.SetPort(port);
  client.SetUserName("User1");
  client.SetRoom("Room1");
}

// A client connected to a raw server that has asked it to register.
struct ClientWithRawServer {
  RawListener Listener;
  TSimpleTCPClientm Client;
  RawSocket Server;

  bool Connect(quint32 capabilities) {
    Configure(Client, Listener.Port());
    // Set before connecting, so that the announcement on this connection carries them.
    Client.SetExtensionCapabilities(capabilities);
    Client.SetConnected(true);
    Server = Listener.Accept();
    // Both ends must be up before the request to register is written, as that request sets off
    // everything the tests read next.
    if (!Server.IsOpen() || !WaitFor([&] { return Client.Connected(); })) return false;
    Server.Write(Frame(pidRequestUserName));
    return true;
  }
};

// A server with a raw peer connected and asked to register.
struct ServerWithRawClient {
  TSimpleTCPServerm Server;
  RawSocket Peer;
  QList<qint32> Unknown;

  bool Connect(quint32 capabilities) {
    Server.SetExtensionCapabilities(capabilities);
    // The handler holds this struct's address, so the struct has to stay where it was made and
    // must not be copied or moved after Connect.
    Server.OnUnknownPacketID = [this](TSimpleTCPServerClient&, QBuffer&, qint32 id) { Unknown << id; };
    quint16 port = 0;
    if (!Listen(Server, port)) return false;
    Peer = RawSocket::ConnectTo(port);
    // Reading the request here takes it out of the stream, so the next ReadFrame in a test gets
    // the server's answer to what the test wrote. It also shows that the server has the
    // connection, which Connection() needs.
    return Peer.IsOpen() && Peer.ReadFrame() == Frame(pidRequestUserName);
  }
  TSimpleTCPServerClient& Connection() const { return Server.Clients(0); }
};

// One byte repeated, so that in an expected layout the digest's place and length stand out from
// the fields around it.
QByteArray Digest(char fill) { return QByteArray(kDigestSize, fill); }

}  // namespace

class ExtensionAgreementTest : public QObject {
  Q_OBJECT
 private slots:
  // --- A client ---------------------------------------------------------------

  void clientAnnouncesItselfJustBeforeItRegistersOnce() {
    ClientWithRawServer pair;
    QVERIFY(pair.Connect(kAllCapabilities));
    // The order of these two reads is the check: an announcement sent after the registration would
    // fail the first comparison.
    QCOMPARE(pair.Server.ReadFrame(), Hello(kAllCapabilities));
    QCOMPARE(pair.Server.ReadFrame(), RegistrationFrame());
    // Asked again on the same connection, it registers again without a
    // second announcement.
    pair.Server.Write(Frame(pidRequestUserName));
    // A second announcement would be read here in place of the registration.
    QCOMPARE(pair.Server.ReadFrame(), RegistrationFrame());
    QCOMPARE(pair.Client.AgreedCapabilities(), 0u);  // the server has not answered
  }

  void clientWithoutTheExtensionSendsThePlainRegistration() {
    ClientWithRawServer pair;
    QVERIFY(pair.Connect(0));
    // An announcement would have come first, so reading the registration at once shows that none
    // was sent.
    QCOMPARE(pair.Server.ReadFrame(), RegistrationFrame());
  }

  void clientTakesWhatBothHave_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<quint32>("agreed");
    QTest::newRow("server has all") << Hello(kAllCapabilities) << quint32(kCapStreamed | kCapSha256);
    QTest::newRow("server without digests") << Hello(kCapStreamed) << quint32(kCapStreamed);
    // Bits the client did not announce fall away: 0xFFFFFFFF cut down to the client's two leaves
    // those two. A version number of 7 does not prevent the agreement.
    QTest::newRow("bits from later versions") << Hello(0xFFFFFFFFu, 7) << quint32(kCapStreamed | kCapSha256);
    // The announcement is two 4-byte fields. The four bytes after them are ignored, which leaves
    // room for later fields.
    QTest::newRow("a later field appended") << Frame(pidExtHello, EncodeHello({2, kCapStreamed}) + "more")
                                            << quint32(kCapStreamed);
    // Three bytes do not fill even the version field. That counts as no agreement, not as an error
    // that ends the connection: the client must still be accepted afterwards.
    QTest::newRow("too short to read") << Frame(pidExtHello, "abc") << 0u;
    // Version 0 agrees on nothing, whatever capability bits come with it.
    QTest::newRow("version 0") << Hello(kAllCapabilities, 0) << 0u;
  }

  void clientTakesWhatBothHave() {
    QFETCH(QByteArray, answer);
    QFETCH(quint32, agreed);
    ClientWithRawServer pair;
    QList<qint32> unknown;
    pair.Client.OnUnknownPacketID = [&](QBuffer&, qint32 id) { unknown << id; };
    QVERIFY(pair.Connect(kCapStreamed | kCapSha256));
    QCOMPARE(pair.Server.ReadFrame(), Hello(kCapStreamed | kCapSha256));
    pair.Server.Write(answer);
    // Written after the answer, so that once the client reports being accepted it has also dealt
    // with the answer. Without that wait the rows expecting 0 would pass before the answer was
    // read.
    pair.Server.Write(Frame(pidAccepted));
    bool accepted = false;
    pair.Client.OnServerAccept = [&](TCustomSimpleSocketm&) { accepted = true; };
    QVERIFY(WaitFor([&] { return accepted; }));
    QCOMPARE(pair.Client.AgreedCapabilities(), agreed);
    QVERIFY(unknown.isEmpty());  // the announcement is the endpoint's own business
  }

  void agreementEndsWithTheConnection() {
    ClientWithRawServer pair;
    QVERIFY(pair.Connect(kAllCapabilities));
    pair.Server.Write(Hello(kAllCapabilities));
    QVERIFY(WaitFor([&] { return pair.Client.AgreedCapabilities() != 0; }));
    pair.Client.SetConnected(false);
    // The agreement belongs to the connection, not to the client object, so a later peer is not
    // taken to have what the earlier one had.
    QCOMPARE(pair.Client.AgreedCapabilities(), 0u);
    // A new connection announces itself again.
    pair.Client.SetConnected(true);
    RawSocket again = pair.Listener.Accept();
    QVERIFY(again.IsOpen());
    QVERIFY(WaitFor([&] { return pair.Client.Connected(); }));
    again.Write(Frame(pidRequestUserName));
    // That an announcement has been made is also remembered per connection. If it outlived the
    // first one, the registration would be read here.
    QCOMPARE(again.ReadFrame(), Hello(kAllCapabilities));
  }

  // --- A server ---------------------------------------------------------------

  void serverAnswersAnAnnouncementBeforeItLetsTheClientIn() {
    ServerWithRawClient pair;
    QVERIFY(pair.Connect(kCapStreamed | kCapSha256));
    bool agreedAtRegistration = false;
    // Notes whether the agreement already holds when the application hears of the client, since
    // that is where it may start using the extension.
    pair.Server.OnServerGetUserName = [&](TSimpleTCPServerClient& client, bool&, const QByteArray&,
                                          const QByteArray&) { agreedAtRegistration = client.Agreed(kCapStreamed); };
    pair.Peer.Write(Hello(kAllCapabilities) + RegistrationFrame());
    QCOMPARE(pair.Peer.ReadFrame(), Hello(kCapStreamed | kCapSha256));
    QCOMPARE(pair.Peer.ReadFrame(), Frame(pidAccepted));
    QVERIFY(agreedAtRegistration);
    QCOMPARE(pair.Connection().AgreedCapabilities(), quint32(kCapStreamed | kCapSha256));
    // Only the first announcement counts, and none reaches the application.
    pair.Peer.Write(Hello(kCapStreamed) + Frame(1001, "after"));
    QVERIFY(WaitFor([&] { return !pair.Unknown.isEmpty(); }));
    // Packet 1001 follows the second announcement in the same stream, so once it is reported the
    // announcement has been handled. A list holding only 1001 shows that it was not passed on,
    // with no need to wait a fixed time.
    QCOMPARE(pair.Unknown, QList<qint32>{1001});
    // Had the second announcement counted, only kCapStreamed would be left.
    QCOMPARE(pair.Connection().AgreedCapabilities(), quint32(kCapStreamed | kCapSha256));
    QVERIFY(pair.Peer.ReadAvailable().isEmpty());
  }

  void serverSendsAPlainPeerNothingOfTheExtension() {
    ServerWithRawClient pair;
    QVERIFY(pair.Connect(kAllCapabilities));
    pair.Peer.Write(RegistrationFrame());
    // Although the server has every capability on, its first packet after the registration is the
    // plain acceptance. It speaks of the extension only when announced to.
    QCOMPARE(pair.Peer.ReadFrame(), Frame(pidAccepted));
    QCOMPARE(pair.Connection().AgreedCapabilities(), 0u);
    QVERIFY(pair.Peer.ReadAvailable().isEmpty());
  }

  void serverWithoutTheExtensionTreatsAnAnnouncementAsAnyOtherPacket() {
    ServerWithRawClient pair;
    QVERIFY(pair.Connect(0));
    // Before registering it is dropped; after, it is the application's.
    pair.Peer.Write(Hello(kAllCapabilities) + RegistrationFrame() + Hello(kAllCapabilities));
    QCOMPARE(pair.Peer.ReadFrame(), Frame(pidAccepted));
    QVERIFY(WaitFor([&] { return !pair.Unknown.isEmpty(); }));
    // Two announcements went out, one on each side of the registration. Exactly one entry means
    // that the earlier was dropped and the later passed on.
    QCOMPARE(pair.Unknown, QList<qint32>{pidExtHello});
    QCOMPARE(pair.Connection().AgreedCapabilities(), 0u);
  }

  // --- Both -------------------------------------------------------------------

  void twoEndpointsAgreeOnWhatBothHave() {
    TSimpleTCPServerm server;
    server.SetExtensionCapabilities(kCapStreamed | kCapSha256);
    quint16 port = 0;
    QVERIFY(Listen(server, port));
    TSimpleTCPClientm client;
    Configure(client, port);
    client.SetExtensionCapabilities(kAllCapabilities);
    bool accepted = false;
    client.OnServerAccept = [&](TCustomSimpleSocketm&) { accepted = true; };
    client.SetConnected(true);
    // The server answers the announcement before it accepts, so by now both ends have settled what
    // they agreed on.
    QVERIFY(WaitFor([&] { return accepted; }));
    QCOMPARE(client.AgreedCapabilities(), quint32(kCapStreamed | kCapSha256));
    QCOMPARE(server.Clients(0).AgreedCapabilities(), quint32(kCapStreamed | kCapSha256));
  }

  // A transfer of the extension that begins after a long check of the
  // receiver's prefix has not been idle all that time: the sender's silence
  // limit counts from its beginning.
  void anExtensionTransferThatBeginsIsNotIdle() {
    ServerWithRawClient pair;
    QVERIFY(pair.Connect(kAllCapabilities));
    TSimpleTCPServerClient& connection = pair.Connection();
    constexpr std::chrono::milliseconds kIdle{200};
    // Lets the connection stay silent past the limit first, as a long prefix check would.
    QVERIFY(WaitFor([&] { return connection.SinceTransfer() >= kIdle; }));
    connection.SetExtensionTransfer(true);
    QVERIFY(connection.SinceTransfer() < kIdle);
    // The clock keeps running during the transfer: with no packets moving, the limit is reached
    // again. Ending the transfer then restarts it as well.
    QVERIFY(WaitFor([&] { return connection.SinceTransfer() >= kIdle; }));
    connection.SetExtensionTransfer(false);
    QVERIFY(connection.SinceTransfer() < kIdle);
  }

  // --- Byte layouts -------------------------------------------------------------

  void packetsHaveTheirLayouts_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("hello") << EncodeHello({1, 7}) << Hex("01000000 07000000");
    // Numbers are little-endian. 5 GiB is 0x140000000, giving 00000040 01000000 over eight bytes.
    // Four bytes of flags follow, then the name, which has no length or terminator and runs to the
    // end of the payload.
    QTest::newRow("offer of 5 GiB") << EncodeOffer({5LL << 30, "a.bin"}) << Hex("0000004001000000 00000000 612E62696E");
    QTest::newRow("request from 0") << EncodeRequest({0, 1 << 20, std::nullopt, "a"})
                                    << Hex("0000000000000000 00001000 00000000 61");
    // Flag 1 says that a digest stands between the flags and the name. 4096 is 0x1000, written
    // 00100000 in four bytes.
    QTest::newRow("request with digest") << EncodeRequest({4096, 4096, Digest('\x11'), "b"})
                                         << Hex("0010000000000000 00100000 01000000") + Digest('\x11') + "b";
    QTest::newRow("start") << EncodeStart({4096, 1LL << 33, 1 << 20})
                           << Hex("0010000000000000 0000000002000000 00001000 00000000");
    QTest::newRow("start, prefix checked") << EncodeStart({4096, 1LL << 33, 1 << 20, true})
                                           << Hex("0010000000000000 0000000002000000 00001000 01000000");
    // Flags 03000000 are 1 for the digest and 2 for the token. The 16-byte token comes after the
    // digest and before the name.
    QTest::newRow("request with digest and token")
        << EncodeRequest({4096, 4096, Digest('\x11'), "b", QByteArray(16, '\x33')})
        << Hex("0010000000000000 00100000 03000000") + Digest('\x11') + QByteArray(16, '\x33') + "b";
    QTest::newRow("refuse") << EncodeRefuse(RefuseReason::Changed) << Hex("02000000");
    QTest::newRow("end without digest") << EncodeEnd({}) << Hex("00000000");
    QTest::newRow("end with digest") << EncodeEnd({Digest('\x22')}) << Hex("01000000") + Digest('\x22');
    QTest::newRow("result") << EncodeResult({TransferOutcome::Mismatch, Digest('\x33')})
                            << Hex("01000000 01000000") + Digest('\x33');
    QTest::newRow("stop") << EncodeStop(StopReason::WriteFailed) << Hex("02000000");
  }

  void packetsHaveTheirLayouts() {
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, expected);
    QCOMPARE(payload.toHex(' '), expected.toHex(' '));
  }

  void readersGiveBackWhatWasWritten() {
    // 123456789012 and, below, 2^40 + 1 do not fit in 32 bits, so a reader or writer that cut an
    // offset or a size short would fail here.
    const ExtRequest request = DecodeRequest(EncodeRequest({123456789012LL, 65536, Digest('\x5A'), "nimi.txt"}));
    QCOMPARE(request.Offset, 123456789012LL);
    QCOMPARE(request.MaxChunk, 65536);
    QCOMPARE(request.PrefixDigest, std::optional<QByteArray>(Digest('\x5A')));
    QCOMPARE(request.Name, QByteArray("nimi.txt"));
    const ExtOffer offer = DecodeOffer(EncodeOffer({(1LL << 40) + 1, ""}));
    QCOMPARE(offer.Size, (1LL << 40) + 1);
    QVERIFY(offer.Name.isEmpty());
    const ExtStart start = DecodeStart(EncodeStart({1, 2, 3}));
    // Three different values, so that fields read in the wrong order would show.
    QCOMPARE((std::tuple{start.Offset, start.Size, start.Chunk}), (std::tuple{1LL, 2LL, 3}));
    const ExtResult result = DecodeResult(EncodeResult({TransferOutcome::Complete, std::nullopt}));
    QCOMPARE(result.Outcome, TransferOutcome::Complete);
    QVERIFY(!result.FileDigest);
  }

  void shortPayloadsAreRefused_data() {
    QTest::addColumn<int>("which");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("offer without flags") << 0 << Hex("0000004001000000");
    // The flags promise a digest, but only two of its bytes follow. Taking them as the name
    // instead would hide the damage.
    QTest::newRow("request cut in its digest") << 1 << Hex("0010000000000000 00100000 01000000 1111");
    QTest::newRow("start cut short") << 2 << Hex("0010000000000000 00");
    QTest::newRow("end flagging a missing digest") << 3 << Hex("01000000");
    QTest::newRow("empty result") << 4 << QByteArray();
  }

  void shortPayloadsAreRefused() {
    QFETCH(int, which);
    QFETCH(QByteArray, payload);
    // The order must match the numbers in the "which" column: 0 is the offer, 4 the result.
    const std::function<void()> readers[] = {
        [&] { DecodeOffer(payload); }, [&] { DecodeRequest(payload); }, [&] { DecodeStart(payload); },
        [&] { DecodeEnd(payload); },   [&] { DecodeResult(payload); },
    };
    QCOMPARE(ErrorOf(readers[which]), QStringLiteral("Stream read error"));
  }
};

// Makes a QCoreApplication only: the endpoints need an event loop but no display.
QTEST_GUILESS_MAIN(ExtensionAgreementTest)
#include "ExtensionAgreementTest.moc"
