// What peers can make a sender of several files do: receivers that stop
// reading hold only their share of the send backlog, so that a receiver
// that reads still gets the whole tree; a storm of resume requests costs
// one read of the file at a time, and an honest resume is served beside it.

#include "ExtensionPackets.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"
#include "TreePackets.h"
#include "TreeTestSupport.h"
#include "TreeUpload.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <map>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

qint32 IdOf(const QByteArray& frame) { return frame.size() < 8 ? -1 : ReadInt32LE(frame.constData() + 4); }

QByteArray Pattern(qsizetype size, quint32 seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  QRandomGenerator(seed).fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
  return bytes;
}

// A server that serves one tree to whoever asks for it, each connection
// through its own upload. The system's buffers of the sleepers' sockets are
// small, so that what they leave unread stays with the server.
struct TreeSender {
  TSimpleTCPServerm Server;
  std::shared_ptr<const ServedTree> Tree;
  std::map<const TSimpleTCPServerClient*, TreeUploadPtr> Uploads;
  quint16 Port = 0;

  explicit TreeSender(std::shared_ptr<const ServedTree> tree) : Tree(std::move(tree)) {
    Server.SetExtensionCapabilities(kAllCapabilities);
    Server.OnServerGetUserName = [this](TSimpleTCPServerClient& client, bool&, const QByteArray&,
                                        const QByteArray&) {
      if (client.UserName().startsWith("Nukkuja")) ShrinkSendBuffer(client.Socket());
      TreeUploadPtr& upload = Uploads[&client];
      upload = NewTreeUpload(Server, client);
      upload->Serve(Tree);
    };
    Server.OnUnknownPacketID = [this](TSimpleTCPServerClient& client, QBuffer& data, qint32 id) {
      if (const auto found = Uploads.find(&client); found != Uploads.end()) found->second->HandlePacket(id, data.data());
    };
    Server.OnClientDisconnected = [this](TSimpleTCPServerm&, TSimpleTCPServerClient& client) {
      if (const auto found = Uploads.find(&client); found != Uploads.end()) {
        found->second->ConnectionLost();
        Uploads.erase(found);
      }
    };
  }

  bool Start() { return Listen(Server, Port); }

  // That many uploads have handed over all the backlog lets them and wait
  // for room.
  bool StalledWait(int stalled) const {
    int waiting = 0;
    for (const auto& [client, upload] : Uploads) {
      if (upload->Sending() && client->WaitingForRoom()) ++waiting;
    }
    return waiting == stalled;
  }
};

// Registers a receiver that speaks the extension.
bool Greet(RawSocket& peer, const QByteArray& name) {
  if (peer.ReadFrame() != Frame(pidRequestUserName)) return false;
  peer.Write(Frame(pidExtHello, EncodeHello({kExtensionVersion, kAllCapabilities})) +
             Frame(pidUserName, EncodeUserName(name, "room")));
  return IdOf(peer.ReadFrame()) == pidExtHello && peer.ReadFrame() == Frame(pidAccepted);
}

// A receiver that asks for the whole tree.
bool AskForTheTree(RawSocket& peer, quint16 port, const ServedTree& tree, const QByteArray& name, int receiveBuffer) {
  peer = RawSocket::ConnectTo(port, receiveBuffer);
  if (!Greet(peer, name)) return false;
  peer.Write(Frame(pidExtTreeRequest, EncodeTreeRequest({tree.Digest, 0, 0, qint32(kMiB), std::nullopt})));
  return true;
}

// The index of the tree's only file.
quint32 TheFile(const ServedTree& tree) {
  const std::vector<TreeEntry>& entries = tree.Manifest.Entries;
  return quint32(std::find_if(entries.begin(), entries.end(), [](const TreeEntry& entry) { return entry.IsFile(); }) -
                 entries.begin());
}

}  // namespace

class TreeUploadLimitsTest : public QObject {
  Q_OBJECT
 private slots:
  // An address has one check running in the whole tree, whichever files it
  // asks for; another address is not held up by it; a check let go of
  // while it waits is never answered, and the others still are, rightly.
  void oneCheckAtATimeFromAnAddressInTheWholeTree() {
    const std::vector<QByteArray> files{Pattern(9 * kMiB, 31), Pattern(6 * kMiB, 32), Pattern(5 * kMiB, 33)};
    TreePrefixChecks checks([&files](quint32 index) -> std::unique_ptr<QIODevice> { return OpenBuffer(files[index]); });
    struct Asked {
      quint32 Index;
      qint64 Offset;
      quint32 Address;
    };
    const std::vector<Asked> asked{{0, 8 * kMiB + 1, 1}, {1, 5 * kMiB, 1}, {2, 4 * kMiB + 7, 1}, {1, 3 * kMiB, 2}};
    std::map<size_t, std::optional<Sha256>> answers;
    std::vector<std::unique_ptr<TreePrefixChecks::Ticket>> tickets;
    for (size_t i = 0; i < asked.size(); ++i) {
      tickets.push_back(checks.Check(asked[i].Index, asked[i].Offset, asked[i].Address,
                                     [&answers, i](std::optional<Sha256> state, const QString&) { answers[i] = state; }));
    }
    QCOMPARE(checks.Running(), 2);  // the first of address 1 and the one of address 2
    QCOMPARE(checks.Waiting(), 2);
    tickets[1].reset();
    QCOMPARE(checks.Waiting(), 1);
    QVERIFY(WaitFor([&] { return answers.size() == 3; }));
    QCOMPARE(checks.Running() + checks.Waiting(), 0);
    QVERIFY(!answers.count(1));
    for (const size_t i : {size_t(0), size_t(2), size_t(3)}) {
      QVERIFY(answers[i]);
      QCOMPARE(answers[i]->Digest(), Sha256::Of(files[asked[i].Index].left(asked[i].Offset)));
    }
  }

  // Receivers of a tree that read nothing take the backlog's room while
  // they can; one more that reads still gets every file.
  void stalledTreeReceiversDoNotStarveAReadingOne_data() {
    QTest::addColumn<int>("stalled");
    QTest::newRow("a few") << 3;
    QTest::newRow("more than the backlog has packets") << 12;
    QTest::newRow("many") << 28;
  }

  void stalledTreeReceiversDoNotStarveAReadingOne() {
    QFETCH(int, stalled);
    RaiseDescriptorLimit();
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray large = Pattern(24 * kMiB, 21);
    const QByteArray small = Pattern(32 * 1024, 22);
    const QString top = folder.filePath(QStringLiteral("puu"));
    QVERIFY(Put(top + QStringLiteral("/iso.bin"), large));
    QVERIFY(Put(top + QStringLiteral("/pieni.bin"), small));
    TreeScan scan = ScanTree({top});
    QVERIFY2(scan.Error.isEmpty(), qPrintable(scan.Error));
    TreeSender sender(ServedTree::Make(std::move(scan)));
    QVERIFY(sender.Start());
    std::vector<RawSocket> sleepers(static_cast<size_t>(stalled));
    for (int i = 0; i < stalled; ++i) {
      QVERIFY(AskForTheTree(sleepers[size_t(i)], sender.Port, *sender.Tree, "Nukkuja" + QByteArray::number(i),
                            kSmallSocketBuffer));
    }
    QVERIFY(WaitFor([&] { return sender.StalledWait(stalled); }));
    QVERIFY(sender.Server.UnsentBytes() > 0);

    RawSocket reader;
    QVERIFY(AskForTheTree(reader, sender.Port, *sender.Tree, "Lukija", 0));
    QCOMPARE(IdOf(reader.ReadFrame()), qint32(pidExtTreeStart));
    QByteArray streamed;
    QByteArray frame = reader.ReadFrame();
    bool smallArrived = false;
    for (; IdOf(frame) != pidExtTreeEnd && !frame.isEmpty(); frame = reader.ReadFrame()) {
      if (IdOf(frame) == pidExtData) streamed += frame.mid(8);
      if (IdOf(frame) == pidExtTreeFiles) smallArrived = frame.contains(small);
    }
    QCOMPARE(IdOf(frame), qint32(pidExtTreeEnd));
    // The small file goes whole in a packet of its own kind, or streamed
    // beside the large one when the share is smaller than it.
    QVERIFY(smallArrived ? streamed == large : streamed == large + small || streamed == small + large);
    // Each stalled receiver holds at most what it was handed last.
    QVERIFY2(sender.Server.UnsentBytes() <= TCustomSimpleSocketm::kDefaultSendBacklogLimit + stalled * 64 * 1024,
             qPrintable(QString::number(sender.Server.UnsentBytes())));
  }

  // Connections from a few addresses ask to resume the tree's large file
  // with prefixes it does not have; some leave at once. A receiver with
  // the right prefix is served beside them, and the file was read about
  // once for all of them, not once each.
  void anHonestTreeResumeIsServedBesideAStorm() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray large = Pattern(48 * kMiB, 23);
    const QString top = folder.filePath(QStringLiteral("puu"));
    QVERIFY(Put(top + QStringLiteral("/iso.bin"), large));
    TreeScan scan = ScanTree({top});
    QVERIFY2(scan.Error.isEmpty(), qPrintable(scan.Error));
    TreeSender sender(ServedTree::Make(std::move(scan)));
    QVERIFY(sender.Start());
    const quint32 index = TheFile(*sender.Tree);
    const qint64 offset = 40 * kMiB + 12345;

    constexpr int kStormers = 12;
    std::vector<RawSocket> stormers;
    for (int i = 0; i < kStormers; ++i) {
      RawSocket stormer = RawSocket::ConnectFrom("127.0.0." + QByteArray::number(2 + i % 3), sender.Port);
      QVERIFY(Greet(stormer, "Myrsky" + QByteArray::number(i)));
      stormer.Write(Frame(pidExtTreeRequest, EncodeTreeRequest({sender.Tree->Digest, index, offset, qint32(kMiB),
                                                                Sha256::Of(Pattern(64, quint32(i)))})));
      stormers.push_back(std::move(stormer));
    }
    RawSocket honest = RawSocket::ConnectTo(sender.Port);
    QVERIFY(Greet(honest, "Rehellinen"));
    honest.Write(Frame(pidExtTreeRequest, EncodeTreeRequest({sender.Tree->Digest, index, offset, qint32(kMiB),
                                                             Sha256::Of(large.left(offset))})));
    // Half of the storm leaves without waiting for its answer.
    for (int i = 0; i < kStormers; i += 2) stormers[size_t(i)].Reset();

    QCOMPARE(IdOf(honest.ReadFrame()), qint32(pidExtTreeStart));
    QByteArray streamed;
    QByteArray frame = honest.ReadFrame();
    for (; IdOf(frame) != pidExtTreeEnd && !frame.isEmpty(); frame = honest.ReadFrame()) {
      if (IdOf(frame) == pidExtData) streamed += frame.mid(8);
    }
    QCOMPARE(IdOf(frame), qint32(pidExtTreeEnd));
    QVERIFY(streamed == large.mid(offset));

    for (int i = 1; i < kStormers; i += 2) {
      QCOMPARE(stormers[size_t(i)].ReadFrame(), Frame(pidExtRefuse, EncodeRefuse(RefuseReason::Changed)));
    }
    QVERIFY(WaitFor([&] { return sender.Tree->Checks->Running() + sender.Tree->Checks->Waiting() == 0; }));
    // One read up to the offset, and after it each pass from the state
    // kept nearest the offset.
    const TreePrefixChecks& checks = *sender.Tree->Checks;
    QVERIFY2(checks.BytesHashed() <= offset + qint64(checks.PassesStarted()) * HashCheckpoints::kFirstInterval,
             qPrintable(QString::number(checks.BytesHashed())));
    QVERIFY2(checks.BytesHashed() < 2 * offset, qPrintable(QString::number(checks.BytesHashed())));
  }
};

QTEST_MAIN(TreeUploadLimitsTest)
#include "TreeUploadLimitsTest.moc"
