// Private connections between two Vilkkula endpoints: CPace against the
// published vectors for ristretto255 with SHA-512, the exchange's messages
// and their strict reading, and the channel itself between real endpoints
// on loopback: registration and packets through TLS, a wrong code, a
// remembered pair without a code, a changed key refused.

#include "CPace.h"
#include "ClientEndpoint.h"
#include "ExtensionPackets.h"
#include "PairStore.h"
#include "PrivateChannel.h"
#include "PrivatePackets.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// The published CPace test vectors (draft-irtf-cfrg-cpace,
// testvectors.json) for ristretto255 with SHA-512.
const QByteArray kCode = "Password";
// Inputs fixed by the vectors. Both ends of an exchange must be given the same code, channel and
// session id, or their keys differ, so the tests below vary just the code.
const QByteArray kChannel = Hex("6f630b425f726573706f6e6465720b415f696e69746961746f72");
const QByteArray kSessionId = Hex("7e4b4791d6a8ef019b936c79fb7f2c57");

// One side of a private connection: an endpoint's privacy and what it heard.
struct Side {
  // Store comes from the folder and is shared with Party, so a test can look into the very store
  // that the channels use. The callbacks capture this, so a Side has to stay where it was built.
  explicit Side(bool sender, const QString& folder, QByteArray name, QByteArray code)
      : Store(std::make_shared<PairStore>(folder)), Code(std::move(code)) {
    Party.Sender = sender;
    Party.Name = std::move(name);
    Party.Pairs = Store;
    // Reads Code at the time of the call, not at construction, so a test can clear or change the
    // code between two connections of the same Side.
    Party.Code = [this] { return Code; };
    Party.OnOutcome = [this](const PrivateOutcome& outcome) { Outcomes << outcome; };
  }
  // Runs from OnExtensionAgreed. Each connection gets a channel of its own, but all of a Side's
  // channels work from the one Party, so their outcomes gather in the same list.
  void MakePrivate(TSimpleTCPServerClient& connection) {
    if (connection.Agreed(kCapPrivate)) connection.SetByteFilter(std::make_unique<PrivateChannel>(Party, "127.0.0.1"));
  }
  std::shared_ptr<PairStore> Store;
  QByteArray Code;
  PrivateParty Party;
  // Grows with each report and is not cleared between connections. The count therefore tells how
  // many connections have been settled, which is what Up(n) relies on.
  QList<PrivateOutcome> Outcomes;
};

// A sender and a receiver endpoint, both making their connection private.
struct Pair {
  // Must stay the first member: the constructor builds both stores from Folders.path(), and
  // members are initialised in the order of their declaration. It is also destroyed last, so the
  // directory outlives the stores.
  QTemporaryDir Folders;
  Side Sender;
  Side Receiver;
  TSimpleTCPServerm Server;
  TSimpleTCPClientm Client;
  // Payloads of packets with unknown ids, in order of arrival and without their ids.
  QList<QByteArray> AtServer;
  QList<QByteArray> AtClient;
  // These flags stay set once raised. A test that reconnects has to lower those it waits for, or
  // the wait ends at once on the first connection's result.
  bool Registered = false;
  bool Accepted = false;
  bool Gone = false;

  Pair(QByteArray senderCode, QByteArray receiverCode)
      : Sender(true, Folders.path() + "/sender", "sender", std::move(senderCode)),
        Receiver(false, Folders.path() + "/receiver", "receiver", std::move(receiverCode)) {
    // MakePrivate installs the channel just where kCapPrivate was agreed, so both endpoints have
    // to offer it.
    Server.SetExtensionCapabilities(kCapStreamed | kCapPrivate);
    Client.SetExtensionCapabilities(kCapStreamed | kCapPrivate);
    Server.OnExtensionAgreed = [this](TSimpleTCPServerClient& c) { Sender.MakePrivate(c); };
    Client.OnExtensionAgreed = [this](TSimpleTCPServerClient& c) { Receiver.MakePrivate(c); };
    // Notes the registration and leaves the bool as it came, so the handler itself turns nobody
    // away.
    Server.OnServerGetUserName = [this](TSimpleTCPServerClient&, bool&, const QByteArray&, const QByteArray&) {
      Registered = true;
    };
    Server.OnUnknownPacketID = [this](TSimpleTCPServerClient&, QBuffer& data, qint32) { AtServer << data.readAll(); };
    // Refused exchanges are expected in these tests, so errors at the server are swallowed; the
    // tests judge by the outcomes instead.
    Server.OnError = [](TCustomSimpleSocketm&, int, int, const QString&) {};
    Client.OnServerAccept = [this](TCustomSimpleSocketm&) { Accepted = true; };
    Client.OnUnknownPacketID = [this](QBuffer& data, qint32) { AtClient << data.readAll(); };
    Client.OnDisconnected = [this](TCustomSimpleSocketm&) { Gone = true; };
    // A refused connection may end as an error or as a disconnection, depending on what the client
    // sees first, so both raise Gone.
    Client.OnError = [this](TCustomSimpleSocketm&, int, int, const QString&) { Gone = true; };
  }

  // Returns false if the server cannot listen. True says nothing of how the connection attempt
  // went: the caller waits for the flags and outcomes with WaitFor.
  bool Connect() {
    quint16 port = 0;
    if (!Listen(Server, port)) return false;
    Client.SetHost("127.0.0.1");
    Client.SetPort(port);
    Client.SetUserName("User1");
    Client.SetRoom("Room1");
    Client.SetConnected(true);
    return true;
  }
  // At least one outcome on each side. It stays true after the first connection, so a test that
  // reconnects must use Up(2) or compare the counts.
  bool Settled() const { return !Sender.Outcomes.isEmpty() && !Receiver.Outcomes.isEmpty(); }
  // Both sides have told how connection n went. The sender's first packets
  // reach the receiver before the sender has read the receiver's Finished,
  // so being accepted does not yet mean the sender has settled.
  bool Up(qsizetype n) const { return Sender.Outcomes.size() >= n && Receiver.Outcomes.size() >= n; }
};

// Needs at least one outcome, since QList::last() may not be called on an empty list. Wait for
// Settled or Up first.
PrivateOutcome::Kind Last(const Side& side) { return side.Outcomes.last().What; }

}  // namespace

// Checks private connections from the inside out: first the CPace arithmetic against fixed
// vectors, then the encoding and strict decoding of the messages, and last whole connections. The
// endpoint tests each build a fresh Pair, connect it and wait until the sides have reported
// outcomes, and some then disconnect, change a code or delete stored files and connect again. The
// final test leaves the sockets out and carries the bytes between two channels by hand, so that it
// can tell which flight holds what.
class PrivateTest : public QObject {
  Q_OBJECT
 private slots:
  // --- CPace ------------------------------------------------------------------

  void lengthsArePrefixed() {
    QCOMPARE(cpace::PrependLength(""), Hex("00"));
    QCOMPARE(cpace::PrependLength("1234"), Hex("0431323334"));
    QByteArray counting;
    for (int i = 0; i < 128; ++i) counting.append(char(i));
    // Seven bits of the length go into each byte, lowest first, and the high bit says that more
    // follow. 128 has zero in its low seven bits, giving 80, then 01; the third byte, 00, is
    // already the first byte of the data.
    QCOMPARE(cpace::PrependLength(counting).left(3), Hex("800100"));
    // 127 is the largest length that fits in one byte, so the data begins at the second.
    QCOMPARE(cpace::PrependLength(counting.left(127)).left(2), Hex("7f00"));
    // Each part carries its own length, the empty one too, as 00. Moving a byte from one part to
    // the next thus changes the result, and different lists cannot give the same bytes.
    QCOMPARE(cpace::PrefixFreeConcat({"1234", "5", "", "6789"}), Hex("04313233340135000436373839"));
  }

  void exchangeMatchesTheVectors() {
    QCOMPARE(cpace::Generator(kCode, kChannel, kSessionId),
             Hex("a6fc82c3b8968fbb2e06fee81ca858586dea50d248f0c7ca6a18b0902a30b36b"));
    // The secret scalars are passed in so that the elements come out the same on each run and can
    // be compared with the vectors.
    const QByteArray ya = Hex("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08");
    const QByteArray yb = Hex("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d");
    const cpace::Exchange a(kCode, kChannel, kSessionId, ya);
    const cpace::Exchange b(kCode, kChannel, kSessionId, yb);
    QCOMPARE(a.Element(), Hex("d40fb265a7abeaee7939d91a585fe59f7053f982c296ec413c624c669308f87a"));
    QCOMPARE(b.Element(), Hex("08bcf6e9777a9c313a3db6daa510f2d398403319c2341bd506a92e672eb7e307"));
    // Each side multiplies the other's element by its own scalar and reaches the same point.
    // value_or turns a failed multiplication into an empty value, which fails the comparison.
    QCOMPARE(cpace::Multiply(ya, b.Element()).value_or(""),
             Hex("e22b1ef7788f661478f3cddd4c600774fc0f41e6b711569190ff88fa0e607e09"));
    QCOMPARE(cpace::Multiply(yb, a.Element()).value_or(""),
             Hex("e22b1ef7788f661478f3cddd4c600774fc0f41e6b711569190ff88fa0e607e09"));
    const QByteArray isk = Hex(
        "4c5469a16b2364c4b944ebc1a79e51d1674ad47db26e8718154f59faebfaa52d8346f30aa58377117eb20d527f2cbc5c76381f7fd372e89d"
        "f8239f87f2e02ed1");
    // Each side passes its own associated data before the other's, and the flag tells which side
    // it is. Despite the swapped arguments both must derive the same key.
    QCOMPARE(a.Key(true, "ADa", b.Element(), "ADb").value_or(""), isk);
    QCOMPARE(b.Key(false, "ADb", a.Element(), "ADa").value_or(""), isk);
  }

  void invalidElementsEndTheExchange() {
    const QByteArray s = Hex("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
    // The control: this scalar works with a valid element, so the failures that follow come from
    // the elements. The next one differs from this in its first byte alone, 2b for 2c.
    QCOMPARE(cpace::Multiply(s, Hex("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c")).value_or(""),
             Hex("7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e"));
    QVERIFY(!cpace::Multiply(s, Hex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c")));
    // Thirty-two zero bytes are the valid encoding of the group's neutral element. Multiplying it
    // gives the same result for any scalar, so a key made from it would not depend on the code; it
    // has to be refused.
    QVERIFY(!cpace::Multiply(s, QByteArray(32, '\0')));
    // One byte short of an element.
    QVERIFY(!cpace::Multiply(s, QByteArray(31, '\1')));
    const cpace::Exchange a(kCode, kChannel, kSessionId);
    // Key must pass the failure on as an empty optional instead of deriving a key from it.
    QVERIFY(!a.Key(true, "", QByteArray(32, '\0'), ""));
  }

  void differentCodesGiveDifferentKeys() {
    const cpace::Exchange a("123456", kChannel, kSessionId);
    const cpace::Exchange b("123457", kChannel, kSessionId);
    const cpace::Exchange c("123456", kChannel, kSessionId);
    // Neither side gets an error from a wrong code here, just a key that the other does not have.
    // The mismatch has to be found by a later step of the exchange.
    QVERIFY(a.Key(true, "", b.Element(), "") != b.Key(false, "", a.Element(), ""));
    QCOMPARE(a.Key(true, "", c.Element(), ""), c.Key(false, "", a.Element(), ""));
  }

  // --- Messages -----------------------------------------------------------------

  void messagesRoundTrip() {
    const PrivateStart start{QByteArray(16, 's'), QByteArray(32, 'e'), QByteArray(32, 'k'), "sender"};
    const QByteArray encodedStart = EncodePrivateStart(start);
    // Four bytes of flags, the 16-byte field, two fields of 32, one byte for the name's length and
    // six for "sender": 91 in all. The name's length byte thus stands at offset 84, which the
    // strict-reading rows use.
    QCOMPARE(encodedStart.size(), 4 + 16 + 32 + 32 + 1 + 6);
    const std::optional<PrivateStart> decodedStart = DecodePrivateStart(encodedStart);
    QVERIFY(decodedStart);
    QCOMPARE(decodedStart->Name, QByteArray("sender"));
    QCOMPARE(decodedStart->Element, start.Element);

    const PrivateAnswer code{PrivateMode::Code, QByteArray(32, 'k'), "receiver", QByteArray(32, 'e')};
    const std::optional<PrivateAnswer> decodedCode = DecodePrivateAnswer(EncodePrivateAnswer(code));
    QVERIFY(decodedCode && decodedCode->Mode == PrivateMode::Code && decodedCode->Element == code.Element);
    const PrivateAnswer pair{PrivateMode::Pair, QByteArray(32, 'k'), "receiver", {}};
    // A pair answer carries no element: 4 + 32 + 1 + 8 = 45 bytes, where a code answer with the
    // same name takes 32 more.
    QCOMPARE(EncodePrivateAnswer(pair).size(), 4 + 32 + 1 + 8);
    QVERIFY(DecodePrivateAnswer(EncodePrivateAnswer(pair)));
    // The reason comes back as a plain number, not as the enumeration; PeerReason is compared the
    // same way in the endpoint tests.
    QCOMPARE(DecodePrivateRefuse(EncodePrivateRefuse(PrivateRefusal::ChangedKey)), std::optional<qint32>(1));
  }

  void messagesAreReadStrictly_data() {
    QTest::addColumn<bool>("start");
    QTest::addColumn<QByteArray>("payload");
    // Two valid messages. Each row below spoils one thing in them, so that a decoder that skips
    // that one check lets the row through.
    const QByteArray start = EncodePrivateStart({QByteArray(16, 's'), QByteArray(32, 'e'), QByteArray(32, 'k'), "name"});
    const QByteArray answer = EncodePrivateAnswer({PrivateMode::Code, QByteArray(32, 'k'), "name", QByteArray(32, 'e')});
    QTest::newRow("start: empty") << true << QByteArray();
    QTest::newRow("start: one byte short") << true << start.chopped(1);
    QTest::newRow("start: one byte more") << true << start + 'x';
    // The length 4 is given because the literal holds zero bytes, at which a plain C string would
    // end.
    QTest::newRow("start: unknown flag") << true << QByteArray("\x01\0\0\0", 4) + start.mid(4);
    // left(84) keeps all that stands before the name's length byte. The length says 5 and four
    // bytes follow.
    QTest::newRow("start: name longer than said") << true << start.left(84) + char(5) + "name";
    QTest::newRow("start: empty name") << true << start.left(84) + char(0);
    QTest::newRow("start: control character") << true << start.left(84) + char(4) + "na\nm";
    QTest::newRow("start: not UTF-8") << true << start.left(84) + char(4) + "na\xffm";
    // The length byte and the name agree here, so nothing but the limit on names can refuse it: 64
    // bytes are too many.
    QTest::newRow("start: name too long") << true << start.left(84) + char(64) + QByteArray(64, 'n');
    QTest::newRow("answer: unknown mode") << false << QByteArray("\x03\0\0\0", 4) + answer.mid(4);
    // The element comes last in a code answer, so cutting 32 bytes removes exactly that.
    QTest::newRow("answer: code without element") << false << answer.chopped(32);
    // The mode says pair, but the rest is still a code answer, so 32 bytes are left over after the
    // name.
    QTest::newRow("answer: pair with element") << false << QByteArray("\x02\0\0\0", 4) + answer.mid(4);
    QTest::newRow("answer: one byte short") << false << answer.chopped(1);
    QTest::newRow("answer: too short for a mode") << false << QByteArray("\x01\0", 2);
  }

  void messagesAreReadStrictly() {
    QFETCH(bool, start);
    QFETCH(QByteArray, payload);
    if (start) {
      QVERIFY(!DecodePrivateStart(payload));
    } else {
      QVERIFY(!DecodePrivateAnswer(payload));
    }
  }

  // --- Between endpoints ----------------------------------------------------------

  void packetsTravelInsideTlsAfterTheCode() {
    Pair pair("123456", "123456");
    QVERIFY(pair.Connect());
    // Registered alone would be too early: the registration arrives in clear before the exchange,
    // while the acceptance comes through TLS.
    QVERIFY(WaitFor([&] { return pair.Registered && pair.Accepted && pair.Up(1); }));
    QVERIFY(pair.Settled());
    QCOMPARE(Last(pair.Sender), PrivateOutcome::Kind::Private);
    QCOMPARE(Last(pair.Receiver), PrivateOutcome::Kind::Private);
    QVERIFY(pair.Sender.Outcomes.last().WithCode);
    QCOMPARE(pair.Sender.Outcomes.last().PeerName, QByteArray("receiver"));
    QCOMPARE(pair.Receiver.Outcomes.last().PeerName, QByteArray("sender"));

    QBuffer toClient;
    toClient.setData(QByteArray(100000, 'c'));
    toClient.open(QIODevice::ReadOnly);
    // A TLS record holds at most 16384 bytes of data, so this packet has to be spread over at
    // least seven of them.
    pair.Server.SendPacketToClient(pair.Server.Clients(0), 0x564B0F00, 100000, &toClient, true);
    QBuffer toServer;
    toServer.setData("to the sender");
    toServer.open(QIODevice::ReadOnly);
    pair.Client.SendPacketToServer(0x564B0F00, 13, &toServer, true);
    // Extension ids nobody knows are dropped: use a plain unknown id instead.
    QBuffer again;
    again.setData("hello");
    again.open(QIODevice::ReadOnly);
    pair.Client.SendPacketToServer(5000, 5, &again, true);
    // This packet was sent after the dropped one, so its arrival shows that the stream was still
    // read correctly past it.
    QVERIFY(WaitFor([&] { return pair.AtServer.contains("hello"); }));

    // Both remember each other now, readable by their user alone.
    const std::optional<RememberedPeer> atSender = pair.Sender.Store->FindByName("receiver");
    const std::optional<RememberedPeer> atReceiver = pair.Receiver.Store->FindByName("sender");
    QVERIFY(atSender && atReceiver);
    // The shared secret and the other's key id are what let the next connection do without a code.
    QCOMPARE(atSender->Secret, atReceiver->Secret);
    QCOMPARE(atSender->KeyId, pair.Receiver.Store->OwnKeyId());
    // Masks out reading and writing by the owner; whatever remains is a permission too many. Mode
    // 0600 leaves nothing, while 0640 would leave ReadGroup and fail.
    QCOMPARE(QFileInfo(pair.Sender.Store->Folder() + "/pairs").permissions() & ~(QFile::ReadOwner | QFile::WriteOwner |
                                                                                 QFile::ReadUser | QFile::WriteUser),
             QFile::Permissions());
  }

  void aWrongCodeEndsItOnBothSides() {
    Pair pair("123456", "654321");
    QVERIFY(pair.Connect());
    // Waits for Gone as well, since the outcomes alone do not show that the connection has been
    // closed.
    QVERIFY(WaitFor([&] { return pair.Settled() && pair.Gone; }));
    QCOMPARE(Last(pair.Sender), PrivateOutcome::Kind::WrongCode);
    QCOMPARE(Last(pair.Receiver), PrivateOutcome::Kind::WrongCode);
    // The registration came in clear, before the exchange; the answer to it
    // waited for TLS and never left.
    QVERIFY(!pair.Accepted);
    // A failed exchange must leave no pair behind on either side, or the next connection could
    // pass without the right code.
    QVERIFY(pair.Sender.Store->Peers().empty());
    QVERIFY(pair.Receiver.Store->Peers().empty());
  }

  void aReceiverWithoutACodeRefuses() {
    Pair pair("123456", "");
    QVERIFY(pair.Connect());
    QVERIFY(WaitFor([&] { return pair.Settled(); }));
    QCOMPARE(Last(pair.Receiver), PrivateOutcome::Kind::NoCode);
    QCOMPARE(Last(pair.Sender), PrivateOutcome::Kind::PeerRefused);
    // The sender learns the reason from the refusal it was sent, so its own outcome is PeerRefused
    // and the cause stands in PeerReason.
    QCOMPARE(pair.Sender.Outcomes.last().PeerReason, qint32(PrivateRefusal::NoCode));
  }

  void aRememberedPairNeedsNoCode() {
    Pair pair("123456", "123456");
    QVERIFY(pair.Connect());
    QVERIFY(WaitFor([&] { return pair.Accepted && pair.Up(1); }));
    pair.Client.SetConnected(false);
    pair.Accepted = false;
    pair.Registered = false;
    // The receiver now has no code and the sender a different one, so the second connection can
    // succeed through the remembered pair alone.
    pair.Receiver.Code.clear();
    pair.Sender.Code = "999999";
    pair.Client.SetConnected(true);
    QVERIFY(WaitFor([&] { return pair.Accepted && pair.Registered && pair.Up(2); }));
    // Exactly two: the reconnection gave one outcome and no failed attempt before it.
    QCOMPARE(pair.Receiver.Outcomes.size(), 2);
    QCOMPARE(Last(pair.Receiver), PrivateOutcome::Kind::Private);
    QVERIFY(!pair.Receiver.Outcomes.last().WithCode);
    QVERIFY(!pair.Sender.Outcomes.last().WithCode);
  }

  void aSendersChangedKeyIsRefused() {
    Pair pair("123456", "123456");
    QVERIFY(pair.Connect());
    QVERIFY(WaitFor([&] { return pair.Accepted && pair.Up(1); }));
    pair.Client.SetConnected(false);
    pair.Accepted = false;
    // A reinstalled sender: the same name, a new key. The right code does
    // not help.
    QVERIFY(QFile::remove(pair.Sender.Store->Folder() + "/key"));
    QVERIFY(QFile::remove(pair.Sender.Store->Folder() + "/pairs"));
    pair.Client.SetConnected(true);
    QVERIFY(WaitFor([&] { return pair.Receiver.Outcomes.size() == 2 && pair.Sender.Outcomes.size() == 2; }));
    // The receiver still has the name "sender" stored with the old key. It refuses on that ground
    // even though both codes are 123456.
    QCOMPARE(Last(pair.Receiver), PrivateOutcome::Kind::ChangedKey);
    QCOMPARE(Last(pair.Sender), PrivateOutcome::Kind::PeerRefused);
    QCOMPARE(pair.Sender.Outcomes.last().PeerReason, qint32(PrivateRefusal::ChangedKey));
    QVERIFY(!pair.Accepted);
  }

  void aReceiverWithAnotherKeyNeedsTheCode() {
    // Receivers on one computer share its name: one the sender does not
    // know by its key pairs anew with the code, and one without it is
    // refused.
    Pair pair("123456", "123456");
    QVERIFY(pair.Connect());
    QVERIFY(WaitFor([&] { return pair.Accepted && pair.Up(1); }));
    pair.Client.SetConnected(false);
    pair.Accepted = false;
    // This time the receiver loses its key and its pairs. It no longer knows the sender, so
    // nothing looks changed to it and it goes by the code.
    QVERIFY(QFile::remove(pair.Receiver.Store->Folder() + "/key"));
    QVERIFY(QFile::remove(pair.Receiver.Store->Folder() + "/pairs"));
    pair.Client.SetConnected(true);
    QVERIFY(WaitFor([&] { return pair.Accepted && pair.Up(2); }));
    QVERIFY(pair.Sender.Outcomes.last().WithCode);
    // The old and the new receiver are both kept: they share a name but differ in key, and the new
    // one does not replace the other.
    QCOMPARE(pair.Sender.Store->Peers().size(), size_t(2));

    // Claiming a pair the sender does not remember is refused.
    pair.Client.SetConnected(false);
    pair.Accepted = false;
    // Just the pairs go; the sender's key stays. The receiver therefore recognises it and claims
    // the pair, which the sender can no longer confirm.
    QVERIFY(QFile::remove(pair.Sender.Store->Folder() + "/pairs"));
    pair.Client.SetConnected(true);
    QVERIFY(WaitFor([&] { return pair.Receiver.Outcomes.size() == 3 && pair.Sender.Outcomes.size() == 3; }));
    QCOMPARE(Last(pair.Sender), PrivateOutcome::Kind::NotPaired);
    QCOMPARE(Last(pair.Receiver), PrivateOutcome::Kind::PeerRefused);
    QVERIFY(!pair.Accepted);
  }

  // Flight by flight between two channels: the sender's first bytes go with
  // its TLS Finished, so a private connection takes one round trip more than
  // one in clear, not two; with a wrong code none of them can be read, and
  // a byte fed in pieces is read all the same.
  void theSendersFirstBytesFollowItsFinished_data() {
    QTest::addColumn<QByteArray>("receiverCode");
    // How many bytes are fed at a time; 0 stands for a whole flight.
    QTest::addColumn<int>("piece");
    QTest::newRow("the code, whole flights") << QByteArray("123456") << 0;
    QTest::newRow("the code, a byte at a time") << QByteArray("123456") << 1;
    QTest::newRow("the code, 7 bytes at a time") << QByteArray("123456") << 7;
    QTest::newRow("a wrong code") << QByteArray("654321") << 0;
  }
  void theSendersFirstBytesFollowItsFinished() {
    QFETCH(QByteArray, receiverCode);
    QFETCH(int, piece);
    Side sender(true, {}, "sender", "123456");
    Side receiver(false, {}, "receiver", receiverCode);
    // Without stores nothing is remembered or looked up, so each row has to go through the code.
    sender.Party.Pairs = nullptr;
    receiver.Party.Pairs = nullptr;
    PrivateChannel atSender(sender.Party, "127.0.0.1");
    PrivateChannel atReceiver(receiver.Party, "127.0.0.1");
    ByteQueue toSender;
    ByteQueue toReceiver;
    // Fed whole or in pieces, as TCP may cut them; false once a side ends.
    const auto feed = [piece](PrivateChannel& channel, const QByteArray& bytes, ByteQueue& plain, QByteArray& wire) {
      // For piece 0 the step is the whole input. The lower bound of 1 keeps the step from being
      // zero when the input is empty; the loop then does not run and the feed succeeds. With steps
      // of 7, twenty bytes go in as 7, 7 and 6.
      const qsizetype step = piece > 0 ? piece : std::max<qsizetype>(1, bytes.size());
      for (qsizetype at = 0; at < bytes.size(); at += step) {
        if (!channel.Incoming(bytes.constData() + at, std::min(step, bytes.size() - at), plain, wire)) return false;
      }
      return true;
    };

    QByteArray start;
    QVERIFY(atSender.Start(start));
    const QByteArray first = "the sender's first bytes";
    QByteArray held;
    // Data offered before the exchange is done is accepted and kept back by the channel, not
    // refused.
    QVERIFY(atSender.Outgoing(first.constData(), first.size(), held));
    QVERIFY(held.isEmpty());  // nothing in clear

    QByteArray answer;
    QVERIFY(atReceiver.Start(answer));
    // The reply is appended to what Start wrote, so both travel to the sender as one flight.
    QVERIFY(feed(atReceiver, start, toReceiver, answer));
    QByteArray flight;
    const bool senderGoesOn = feed(atSender, answer, toSender, flight);
    // The sender is the first to find out about a wrong code, as soon as it reads the answer. What
    // it wrote before ending is still fed to the receiver below.
    QCOMPARE(senderGoesOn, receiverCode == "123456");
    QVERIFY(!flight.contains(first));
    QByteArray finished;
    const bool receiverGoesOn = feed(atReceiver, flight, toReceiver, finished);
    if (receiverCode != "123456") {
      QVERIFY(!receiverGoesOn);
      // None of the held bytes may come out as plain data when the codes differ.
      QVERIFY(toReceiver.IsEmpty());
      QCOMPARE(Last(sender), PrivateOutcome::Kind::WrongCode);
      QCOMPARE(Last(receiver), PrivateOutcome::Kind::WrongCode);
      return;
    }
    QVERIFY(receiverGoesOn);
    // The receiver has them now, before its Finished has left.
    QCOMPARE(QByteArray(toReceiver.Data(), toReceiver.Size()), first);
    QCOMPARE(Last(receiver), PrivateOutcome::Kind::Private);
    // The sender has not yet read the receiver's Finished, so it cannot report success, although
    // its data has already arrived.
    QVERIFY(sender.Outcomes.isEmpty());

    QByteArray none;
    QVERIFY(feed(atSender, finished, toSender, none));
    QCOMPARE(Last(sender), PrivateOutcome::Kind::Private);
    const QByteArray back = "and the receiver's";
    QByteArray sealed;
    // The other direction: what the receiver seals must open at the sender, which shows that the
    // channel works both ways once settled.
    QVERIFY(atReceiver.Outgoing(back.constData(), back.size(), sealed));
    QVERIFY(feed(atSender, sealed, toSender, none));
    QCOMPARE(QByteArray(toSender.Data(), toSender.Size()), back);
  }
};

QTEST_MAIN(PrivateTest)
#include "PrivateTest.moc"
