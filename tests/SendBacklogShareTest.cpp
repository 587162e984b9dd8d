// The send backlog that every streamed upload of a server shares: receivers
// that stop reading hold what they were handed, but never so much that a
// receiver that reads gets no more.

#include "ExtensionPackets.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"
#include "Upload.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTest>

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

// A server that serves one file from memory to whoever asks for it, each
// connection through its own upload. The system's buffers of the sleepers'
// sockets are small, so that what they leave unread stays with the server.
struct Sender {
  TSimpleTCPServerm Server;
  std::shared_ptr<ServedFile> File = std::make_shared<ServedFile>();
  std::map<const TSimpleTCPServerClient*, UploadPtr> Uploads;
  quint16 Port = 0;

  explicit Sender(const QByteArray& content) {
    File->Name = "jaettu.bin";
    File->Size = content.size();
    File->NewReader = [content]() -> std::unique_ptr<QIODevice> { return OpenBuffer(content); };
    Server.SetExtensionCapabilities(kAllCapabilities);
    Server.OnServerGetUserName = [this](TSimpleTCPServerClient& client, bool&, const QByteArray&,
                                        const QByteArray&) {
      if (client.UserName().startsWith("Nukkuja")) ShrinkSendBuffer(client.Socket());
      UploadPtr& upload = Uploads[&client];
      upload = NewUpload(Server, client);
      Upload* const up = upload.get();
      up->OnRequest = [this, up](const ExtRequest& request, bool) {
        up->CheckPrefix(request, File, [this, up, request](std::optional<Sha256> prefix, RefuseReason why) {
          if (prefix) {
            up->Start(request, File, *prefix);
          } else {
            up->Refuse(why);
          }
        });
      };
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

  // Every upload but reader's has handed over all the backlog lets it and
  // waits for room.
  bool StalledWait(int stalled) const {
    int waiting = 0;
    for (const auto& [client, upload] : Uploads) {
      if (upload->Sending() && client->WaitingForRoom()) ++waiting;
    }
    return waiting == stalled;
  }
};

// A receiver that speaks the extension and asks for the whole file.
bool AskForTheFile(RawSocket& peer, quint16 port, const QByteArray& name, int receiveBuffer) {
  peer = RawSocket::ConnectTo(port, receiveBuffer);
  if (peer.ReadFrame() != Frame(pidRequestUserName)) return false;
  peer.Write(Frame(pidExtHello, EncodeHello({kExtensionVersion, kAllCapabilities})) +
             Frame(pidUserName, EncodeUserName(name, "room")));
  if (IdOf(peer.ReadFrame()) != pidExtHello || peer.ReadFrame() != Frame(pidAccepted)) return false;
  peer.Write(Frame(pidExtRequest, EncodeRequest({0, qint32(kMiB), Sha256().Digest(), "jaettu.bin"})));
  return true;
}

}  // namespace

class SendBacklogShareTest : public QObject {
  Q_OBJECT
 private slots:
  // Receivers that read nothing take the backlog's room while they can;
  // one more that reads still gets the whole file.
  void stalledReceiversDoNotStarveAReadingOne_data() {
    QTest::addColumn<int>("stalled");
    QTest::newRow("a few") << 3;
    QTest::newRow("more than the backlog has packets") << 12;
    QTest::newRow("many") << 28;
  }

  void stalledReceiversDoNotStarveAReadingOne() {
    QFETCH(int, stalled);
    RaiseDescriptorLimit();
    const QByteArray content = Pattern(24 * kMiB, 21);
    Sender sender(content);
    QVERIFY(sender.Start());
    std::vector<RawSocket> sleepers(static_cast<size_t>(stalled));
    for (int i = 0; i < stalled; ++i) {
      QVERIFY(AskForTheFile(sleepers[size_t(i)], sender.Port, "Nukkuja" + QByteArray::number(i), kSmallSocketBuffer));
    }
    QVERIFY(WaitFor([&] { return sender.StalledWait(stalled); }));
    QVERIFY(sender.Server.UnsentBytes() > 0);

    RawSocket reader;
    QVERIFY(AskForTheFile(reader, sender.Port, "Lukija", 0));
    QCOMPARE(IdOf(reader.ReadFrame()), qint32(pidExtStart));
    QCOMPARE(IdOf(reader.ReadFrame()), qint32(pidExtResumeToken));
    QByteArray received;
    for (QByteArray frame = reader.ReadFrame(); IdOf(frame) == pidExtData; frame = reader.ReadFrame()) {
      received += frame.mid(8);
    }
    QCOMPARE(received.size(), content.size());
    QVERIFY(received == content);
    // Each stalled receiver holds at most what it was handed last.
    QVERIFY2(sender.Server.UnsentBytes() <= TCustomSimpleSocketm::kDefaultSendBacklogLimit + stalled * 64 * 1024,
             qPrintable(QString::number(sender.Server.UnsentBytes())));
  }
};

QTEST_MAIN(SendBacklogShareTest)
#include "SendBacklogShareTest.moc"
