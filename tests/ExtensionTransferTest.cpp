// Moving a file with the extension between a real server and a real client:
// the upload and the download that both programs build on. Whole files
// verified or not, resumes that are checked against the file, damage in
// transit, stops from either side, failures of the file, and a sender that
// breaks the rules.

#include "ClientEndpoint.h"
#include "Download.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"
#include "Upload.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTest>

#include <memory>
#include <optional>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// The same seed gives the same bytes, so a test can build the content again instead of keeping it.
// Sizes are rounded up to whole words and then cut: 5 bytes take (5 + 3) / 4 = 2 words, of which
// the first 5 bytes are used.
QByteArray Pattern(qsizetype size, quint32 seed = 11) {
  QList<quint32> words((size + 3) / 4);
  QRandomGenerator(seed).fillRange(words.data(), words.size());
  return QByteArray(reinterpret_cast<const char*>(words.constData()), size);
}

// Returns the running hash rather than a finished digest, because Download::Request takes it as
// the account of what the receiver already has.
Sha256 HashOf(const QByteArray& bytes) {
  Sha256 hash;
  hash.Add(bytes);
  return hash;
}

// A file served from memory; reading it can be made to fail from an offset on.
class MemoryFile final : public QIODevice {
 public:
  // A negative failFrom means that reads do not fail. The device opens itself, so whoever asks for
  // a reader gets one ready to use.
  MemoryFile(QByteArray content, qint64 failFrom) : m_content(std::move(content)), m_failFrom(failFrom) {
    open(QIODevice::ReadOnly);
  }
  // QIODevice's own version gives 0 for a device that is not sequential, which would make the file
  // look empty.
  qint64 size() const override { return m_content.size(); }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    // Tests where the read would end, not where it begins: one that crosses failFrom fails whole
    // and gives none of the bytes before it.
    if (m_failFrom >= 0 && pos() + maxSize > m_failFrom) {
      setErrorString(QStringLiteral("Input/output error"));
      return -1;
    }
    // At the end of the content this is 0, and nothing is copied.
    const qint64 count = std::min(maxSize, m_content.size() - pos());
    std::memcpy(data, m_content.constData() + pos(), size_t(count));
    return count;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray m_content;
  qint64 m_failFrom;
};

std::shared_ptr<ServedFile> Serve(const QByteArray& content, const QByteArray& name = "tiedosto.bin",
                                  qint64 failFrom = -1) {
  auto file = std::make_shared<ServedFile>();
  file->Name = name;
  file->Size = content.size();
  // Each call makes a new device with its own position, so checking a prefix and streaming do not
  // disturb each other. The function keeps its own copy of the content, so the caller's may go.
  file->NewReader = [content, failFrom] { return std::make_unique<MemoryFile>(content, failFrom); };
  return file;
}

// A server and a client that agreed on the extension, one upload and one
// download between them. The sender serves what it offered or the file it
// was given to serve, checked; the receiver takes every offer from the start.
struct Transfer {
  TSimpleTCPServerm Server;
  TSimpleTCPClientm Client;
  std::unique_ptr<Upload> Up;
  std::unique_ptr<Download> Down;
  std::shared_ptr<ServedFile> File;
  // Only what the Writer was given. The part a resuming receiver already had is not in it, unless
  // an earlier transfer in the same test wrote it.
  QByteArray Written;
  // Empty until OnEnded has run. A test that makes a second transfer must reset both ends first,
  // or Ended() is true at once.
  std::optional<Upload::End> SenderEnd;
  std::optional<Download::End> ReceiverEnd;
  // One entry per request: true when it answered an offer, false when the receiver asked on its
  // own.
  QList<bool> RequestsAnsweredOffer;

  std::unique_ptr<TestProxy> Proxy;  // between the two when asked for

  bool Connect(quint32 senderCapabilities = kAllCapabilities, quint32 receiverCapabilities = kAllCapabilities,
               bool viaProxy = false) {
    Server.SetExtensionCapabilities(senderCapabilities);
    Client.SetExtensionCapabilities(receiverCapabilities);
    quint16 port = 0;
    if (!Listen(Server, port)) return false;
    if (viaProxy) {
      Proxy = std::make_unique<TestProxy>(port);
      // From here on the port is the proxy's, so the client connects to it and the proxy to the
      // server.
      port = Proxy->Port();
    }
    bool registered = false;
    Server.OnServerGetUserName = [&](TSimpleTCPServerClient& client, bool&, const QByteArray&, const QByteArray&) {
      // The upload is made at registration, since it needs the server's object for this connection
      // and the agreement is settled by then. Tests may use Up only after Connect has returned
      // true.
      Up = std::make_unique<Upload>(Server, client);
      Up->OnRequest = [this](const ExtRequest& request, bool answersOffer) { Answer(request, answersOffer); };
      Up->OnEnded = [this](Upload::End end) { SenderEnd = end; };
      registered = true;
    };
    Server.OnUnknownPacketID = [this](TSimpleTCPServerClient&, QBuffer& data, qint32 id) {
      // The endpoints hand the extension's transfer packets to the application as unknown ones, so
      // both sides must pass them on here or no transfer would move.
      if (Up) Up->HandlePacket(id, data.data());
    };
    Server.OnClientDisconnected = [this](TSimpleTCPServerm&, TSimpleTCPServerClient&) {
      if (Up) Up->ConnectionLost();
    };
    Down = std::make_unique<Download>(Client);
    // An empty hash says that the receiver has nothing yet, which asks for the file from its first
    // byte.
    Down->OnOffer = [this](const ExtOffer& offer) { Down->Request(offer.Name, Sha256(), Writer()); };
    Down->OnEnded = [this](Download::End end) { ReceiverEnd = end; };
    Client.OnUnknownPacketID = [this](QBuffer& data, qint32 id) { Down->HandlePacket(id, data.data()); };
    Client.OnDisconnected = [this](TCustomSimpleSocketm&) { Down->ConnectionLost(); };
    Client.SetHost("127.0.0.1");
    Client.SetPort(port);
    Client.SetUserName("User1");
    Client.SetRoom("Room1");
    Client.SetConnected(true);
    return WaitFor([&] { return registered && Client.Connected(); });
  }

  Download::Writer Writer() {
    return [this](const QByteArray& bytes) {
      Written.append(bytes);
      // An empty string means that the write succeeded. Any other text is the reason it failed,
      // and stops the transfer.
      return QString();
    };
  }

  void Answer(const ExtRequest& request, bool answersOffer) {
    RequestsAnsweredOffer << answersOffer;
    if (!File || request.Name != File->Name) {
      Up->Refuse(RefuseReason::NotOffered);
      return;
    }
    // The result is either the hash state at the requested offset or the reason to refuse. Start
    // goes on from that state, so the final digest covers the whole file and not only the part
    // sent now. The request is captured by copy, so the callback does not depend on the reference
    // given to Answer.
    Up->CheckPrefix(request, File, [this, request](std::optional<Sha256> prefix, RefuseReason why) {
      if (prefix) {
        Up->Start(request, File, *prefix);
      } else {
        Up->Refuse(why);
      }
    });
  }

  // The two sides end on different packets, so one may have ended while the other has not. Tests
  // wait for both before reading either value.
  bool Ended() const { return SenderEnd && ReceiverEnd; }
};

}  // namespace

class ExtensionTransferTest : public QObject {
  Q_OBJECT
 private slots:
  void wholeFileArrives_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<quint32>("receiverCapabilities");
    // The ends are enum values carried as int, which the test table can hold without registering a
    // type.
    QTest::addColumn<int>("receiverEnd");
    const int verified = int(Download::End::Verified);
    QTest::newRow("empty") << 0LL << kAllCapabilities << verified;
    QTest::newRow("one byte") << 1LL << kAllCapabilities << verified;
    // The sizes lie around the packet limit: exactly one full packet, and three full ones followed
    // by a short one of 17 bytes.
    QTest::newRow("one packet") << qint64(Upload::kChunk) << kAllCapabilities << verified;
    QTest::newRow("packets and a piece") << 3LL * Upload::kChunk + 17 << kAllCapabilities << verified;
    // A receiver without kCapSha256 ends as Complete instead of Verified. The sender still counts
    // the file as delivered.
    QTest::newRow("not verified") << 2LL * Upload::kChunk + 5 << quint32(kCapStreamed)
                                  << int(Download::End::Complete);
  }

  void wholeFileArrives() {
    QFETCH(qint64, size);
    QFETCH(quint32, receiverCapabilities);
    QFETCH(int, receiverEnd);
    Transfer transfer;
    QVERIFY(transfer.Connect(kAllCapabilities, receiverCapabilities));
    const QByteArray content = Pattern(size);
    transfer.File = Serve(content);
    transfer.Up->Offer(transfer.File);
    QVERIFY(WaitFor([&] { return transfer.Ended(); }));
    QCOMPARE(int(*transfer.ReceiverEnd), receiverEnd);
    QCOMPARE(*transfer.SenderEnd, Upload::End::Delivered);
    QCOMPARE(transfer.Written.size(), content.size());
    QVERIFY(transfer.Written == content);
    QCOMPARE(transfer.RequestsAnsweredOffer, QList<bool>{true});
    // The length is counted whether or not the receiver checks digests, so it holds in each row.
    QCOMPARE(transfer.Down->Hash().Length(), size);
    // A receiver that never checks only counts what arrives.
    if (receiverCapabilities & kCapSha256) QCOMPARE(transfer.Down->Hash().Digest(), Sha256::Of(content));
  }

  // The receiver continues from what it has; the sender checks that against
  // the file, reading at most from the last hash state it kept.
  void resumeIsCheckedAgainstTheFile_data() {
    QTest::addColumn<qint64>("have");
    QTest::addColumn<qint64>("damagedAt");  // in what the receiver has; -1 for none
    QTest::addColumn<int>("receiverEnd");
    QTest::addColumn<int>("refusal");
    // Must stay the size of the content made in the test below, as the rows "all of it" and "more
    // than the file" are reckoned from it.
    const qint64 size = 9LL * 1024 * 1024 + 123;
    const int verified = int(Download::End::Verified);
    const int refused = int(Download::End::Refused);
    QTest::newRow("a few bytes") << 5LL << -1LL << verified << 0;
    QTest::newRow("past a hash state") << 5LL * 1024 * 1024 + 7 << -1LL << verified << 0;
    // Nothing is left to send, yet the transfer runs to its end and is verified with no byte
    // written.
    QTest::newRow("all of it") << size << -1LL << verified << 0;
    QTest::newRow("first byte differs") << 4096LL << 0LL << refused << int(RefuseReason::Changed);
    // The damage is in the last byte the receiver has, at 6 MiB - 1, so a check that stopped at an
    // earlier hash state would miss it.
    QTest::newRow("last byte differs") << 6LL * 1024 * 1024 << 6LL * 1024 * 1024 - 1 << refused
                                       << int(RefuseReason::Changed);
    QTest::newRow("more than the file") << size + 1 << -1LL << refused << int(RefuseReason::TooLong);
  }

  void resumeIsCheckedAgainstTheFile() {
    QFETCH(qint64, have);
    QFETCH(qint64, damagedAt);
    QFETCH(int, receiverEnd);
    QFETCH(int, refusal);
    Transfer transfer;
    QVERIFY(transfer.Connect());
    const QByteArray content = Pattern(9LL * 1024 * 1024 + 123);
    transfer.File = Serve(content);
    QByteArray partial = content.left(have);
    // left() gives no more than the content holds, so for size + 1 the one byte beyond it is added
    // here.
    if (have > content.size()) partial.append(QByteArray(have - content.size(), 'x'));
    // Turning every bit over makes sure that the byte differs, whatever the pattern had there.
    if (damagedAt >= 0) partial[damagedAt] = char(~partial[damagedAt]);

    // Asks without waiting for an offer, which is why the request is recorded as false below.
    transfer.Down->Request(transfer.File->Name, HashOf(partial), transfer.Writer());
    QVERIFY(WaitFor([&] { return transfer.ReceiverEnd.has_value(); }));
    QCOMPARE(int(*transfer.ReceiverEnd), receiverEnd);
    QCOMPARE(transfer.RequestsAnsweredOffer, QList<bool>{false});
    if (receiverEnd == int(Download::End::Refused)) {
      QCOMPARE(int(transfer.Down->Refusal()), refusal);
      // A refusal comes before any data, so what the receiver has is left as it was.
      QVERIFY(transfer.Written.isEmpty());
      return;
    }
    QVERIFY(WaitFor([&] { return transfer.SenderEnd.has_value(); }));
    QCOMPARE(*transfer.SenderEnd, Upload::End::Delivered);
    // Only the missing part was sent: a byte too many or too few at the seam would break this.
    QVERIFY(partial + transfer.Written == content);
  }

  void aSecondResumeReadsOnlyFromTheLastHashState() {
    Transfer transfer;
    QVERIFY(transfer.Connect());
    const QByteArray content = Pattern(20 * 1024 * 1024);
    transfer.File = Serve(content);
    transfer.Up->Offer(transfer.File);
    QVERIFY(WaitFor([&] { return transfer.Ended(); }));
    // The whole pass left a state every few MiB.
    QCOMPARE(transfer.File->Checkpoints.Count(), int(content.size() / HashCheckpoints::kFirstInterval));
    const qint64 have = 17 * 1024 * 1024 + 3;
    // The state a resume at 17 MiB + 3 would begin from is asked for directly. It stands at 16
    // MiB, so only 1 MiB + 3 bytes would be read again instead of the 17 MiB from the start.
    QCOMPARE(transfer.File->Checkpoints.Before(have).Length(), 16LL * 1024 * 1024);
  }

  void damageInTransitIsCaught() {
    Transfer transfer;
    QVERIFY(transfer.Connect(kAllCapabilities, kAllCapabilities, true));
    // Far into the data, in the stream from the sender.
    transfer.Proxy->FlipByteAt(3 * 1024 * 1024 + 12345);
    const QByteArray content = Pattern(6 * 1024 * 1024);
    transfer.File = Serve(content);
    transfer.Up->Offer(transfer.File);
    QVERIFY(WaitFor([&] { return transfer.Ended(); }));
    QCOMPARE(*transfer.ReceiverEnd, Download::End::Mismatch);
    QCOMPARE(*transfer.SenderEnd, Upload::End::Mismatch);
    // The digest is compared only at the end, when the data has already been written. A mismatch
    // therefore leaves a file of the right size with wrong content.
    QCOMPARE(transfer.Written.size(), content.size());
    QVERIFY(transfer.Written != content);
  }

  void receiverStopsWhileTheFileStreams() {
    Transfer transfer;
    QVERIFY(transfer.Connect());
    // Large enough that the sender is still in the middle of the file when the stop reaches it,
    // which the check of Position() below confirms.
    const QByteArray content = Pattern(64 * 1024 * 1024);
    transfer.File = Serve(content);
    qint64 writtenAtStop = -1;
    transfer.Down->OnData = [&](qint64) {
      // The -1 lets this happen once. The size at that moment is kept so that anything written
      // later would show.
      if (writtenAtStop < 0 && transfer.Written.size() >= 2 * Upload::kChunk) {
        writtenAtStop = transfer.Written.size();
        transfer.Down->Stop();
      }
    };
    transfer.Up->Offer(transfer.File);
    QVERIFY(WaitFor([&] { return transfer.Ended(); }));
    QCOMPARE(*transfer.ReceiverEnd, Download::End::StoppedHere);
    QCOMPARE(*transfer.SenderEnd, Upload::End::StoppedByReceiver);
    QVERIFY(transfer.Up->Position() < content.size());
    // Nothing that was still under way is written after the stop, and the
    // next request is answered as new once the stop has been answered.
    QCOMPARE(transfer.Written.size(), writtenAtStop);
    transfer.SenderEnd.reset();
    transfer.ReceiverEnd.reset();
    transfer.Down->OnData = {};
    // The hash of what was written before the stop makes this a resume. Written is not cleared, so
    // the rest is appended and the two parts together must equal the file.
    transfer.Down->Request(transfer.File->Name, HashOf(transfer.Written), transfer.Writer());
    QVERIFY(WaitFor([&] { return transfer.Ended(); }));
    QCOMPARE(*transfer.ReceiverEnd, Download::End::Verified);
    QVERIFY(transfer.Written == content);
  }

  // A receiver that stops reading holds the stream up: the sender reads no
  // further from its file than the connection takes, and holds at most its
  // backlog, however large the file.
  void aStalledReceiverBoundsWhatTheSenderHolds() {
    Transfer transfer;
    QVERIFY(transfer.Connect(kAllCapabilities, kAllCapabilities, true));
    transfer.Proxy->HoldAfter(4 * Upload::kChunk);
    const QByteArray content = Pattern(128 * 1024 * 1024);
    transfer.File = Serve(content);
    transfer.Up->Offer(transfer.File);
    TSimpleTCPServerClient& connection = *transfer.Up->Connection();
    // Waits for both conditions: the proxy has stopped passing data on, and the sender's own queue
    // has filled behind it. Measured earlier, the queue would prove nothing.
    QVERIFY(WaitFor([&] { return transfer.Proxy->Holding() && connection.WaitingForRoom(); }));
    const qint64 backlog = TCustomSimpleSocketm::kDefaultSendBacklogLimit;
    // One packet over the limit is allowed for, as the one that reaches the limit may be queued
    // whole.
    QVERIFY2(connection.PendingSend() <= backlog + Upload::kChunk, qPrintable(QString::number(connection.PendingSend())));
    // What the kernel's buffers on the way hold besides: a few MiB on loopback.
    QVERIFY2(transfer.Up->Position() < 4 * Upload::kChunk + backlog + 16 * 1024 * 1024,
             qPrintable(QString::number(transfer.Up->Position())));
    transfer.Proxy->Release();
    QVERIFY(WaitFor([&] { return transfer.Ended(); }));
    QCOMPARE(*transfer.ReceiverEnd, Download::End::Verified);
    // The pause must lose or repeat nothing: after the release the file still arrives whole.
    QVERIFY(transfer.Written == content);
  }

  // The receiver's connection resets while the data streams, on a server
  // with no error handler, which raises its socket errors: whatever the
  // upload's own turns of the event loop meet ends the transfer as a break,
  // and nothing escapes them.
  void aResetWhileStreamingEndsTheTransferAndNothingEscapes() {
    for (int round = 0; round < 16; ++round) {
      Transfer transfer;
      QVERIFY(transfer.Connect(kAllCapabilities, kAllCapabilities, true));
      QVERIFY(!transfer.Server.OnError);
      // The break moves by 8 KiB a round, from 4096 bytes to 15 * 8192 + 4096 = 126976, so that it
      // meets the upload at different steps. Each round has a new Transfer, so nothing carries
      // over.
      transfer.Proxy->ResetAfter(round * 8192 + 4096);
      transfer.File = Serve(Pattern(32 * 1024 * 1024));
      transfer.Up->Offer(transfer.File);
      QVERIFY(WaitFor([&] { return transfer.SenderEnd.has_value(); }));
      QCOMPARE(*transfer.SenderEnd, Upload::End::ConnectionLost);
    }
  }

  void senderStopsWhileTheFileStreams() {
    Transfer transfer;
    QVERIFY(transfer.Connect());
    transfer.File = Serve(Pattern(64 * 1024 * 1024));
    transfer.Down->OnData = [&](qint64) {
      // Runs for each piece of data that arrives, so Stop may be called again while earlier
      // packets are still coming in.
      if (transfer.Written.size() >= Upload::kChunk) transfer.Up->Stop();
    };
    transfer.Up->Offer(transfer.File);
    QVERIFY(WaitFor([&] { return transfer.Ended(); }));
    QCOMPARE(*transfer.SenderEnd, Upload::End::StoppedHere);
    QCOMPARE(*transfer.ReceiverEnd, Download::End::StoppedBySender);
  }

  void aFileThatCannotBeReadStopsBothSides() {
    Transfer transfer;
    QVERIFY(transfer.Connect());
    transfer.File = Serve(Pattern(8 * 1024 * 1024), "rikki.bin", 5 * 1024 * 1024);
    transfer.Up->Offer(transfer.File);
    QVERIFY(WaitFor([&] { return transfer.Ended(); }));
    QCOMPARE(*transfer.SenderEnd, Upload::End::ReadFailed);
    QCOMPARE(*transfer.ReceiverEnd, Download::End::SenderCannotRead);
    // All that lies before the bad offset is delivered. The exact figure needs a failing offset
    // that no read straddles, since MemoryFile fails such a read whole.
    QCOMPARE(transfer.Written.size(), 5LL * 1024 * 1024);
  }

  void aWriteThatFailsStopsBothSides() {
    Transfer transfer;
    QVERIFY(transfer.Connect());
    transfer.File = Serve(Pattern(8 * 1024 * 1024));
    // Replaces the handler that Connect installed, so it has to come after Connect and before the
    // offer.
    transfer.Down->OnOffer = [&](const ExtOffer& offer) {
      transfer.Down->Request(offer.Name, Sha256(), [](const QByteArray&) { return QStringLiteral("No space left on device"); });
    };
    transfer.Up->Offer(transfer.File);
    QVERIFY(WaitFor([&] { return transfer.Ended(); }));
    QCOMPARE(*transfer.ReceiverEnd, Download::End::WriteFailed);
    QCOMPARE(transfer.Down->Detail(), QStringLiteral("No space left on device"));
    // The sender learns only that the receiver stopped. The reason stays on the receiver's side,
    // in Detail().
    QCOMPARE(*transfer.SenderEnd, Upload::End::StoppedByReceiver);
  }

  void requestForAnotherFileIsRefused() {
    Transfer transfer;
    QVERIFY(transfer.Connect());
    transfer.File = Serve(Pattern(1000));
    // The name differs from the "tiedosto.bin" that Serve gives by default, so Answer refuses
    // before any prefix is checked.
    transfer.Down->Request("muu.bin", Sha256(), transfer.Writer());
    QVERIFY(WaitFor([&] { return transfer.ReceiverEnd.has_value(); }));
    QCOMPARE(*transfer.ReceiverEnd, Download::End::Refused);
    QCOMPARE(transfer.Down->Refusal(), RefuseReason::NotOffered);
  }

  void declinedOfferIsTold() {
    Transfer transfer;
    QVERIFY(transfer.Connect());
    transfer.File = Serve(Pattern(1000));
    bool declined = false;
    transfer.Up->OnDeclined = [&] { declined = true; };
    transfer.Down->OnOffer = [&](const ExtOffer&) { transfer.Down->Decline(); };
    transfer.Up->Offer(transfer.File);
    QVERIFY(WaitFor([&] { return declined; }));
    // A declined offer leaves the upload idle again, not waiting for a request.
    QVERIFY(!transfer.Up->Busy());
  }
};

QTEST_GUILESS_MAIN(ExtensionTransferTest)
#include "ExtensionTransferTest.moc"
