// A server endpoint and a client endpoint in one process, each connected on
// loopback to a peer that the input plays: it sends either endpoint any
// packets in any order, split anywhere, passes on what the two send each
// other, and calls the applications' operations in between (offer, send,
// stop, resume). After every step nothing has crashed (the sanitizers) and
// what the endpoints hold stays bounded; after the input, the client
// reported complete only a stream whose agreed size had arrived, and the
// server took a stream for sent whole only when every byte of it had gone
// out, in order, and nothing else.
//
// Input, read front to back: a byte of settings, then steps of an opcode
// and its operands (Script below); what runs short reads as zeros.

#include "FuzzCheck.h"

#include "ClientEndpoint.h"
#include "ComponentError.h"
#include "PacketFrame.h"
#include "ServerEndpoint.h"
#include "StopAndWait.h"

#include <QAbstractEventDispatcher>
#include <QBuffer>
#include <QCoreApplication>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

using namespace vilkkula;
using vilkkula::bench::LocalPort;
using vilkkula::bench::LoopbackAddress;
using vilkkula::bench::NoDelay;
using vilkkula::fuzz::Expect;

namespace {

constexpr int kMaxSteps = 48;
constexpr int kMaxSettleRounds = 2000;
constexpr qsizetype kMaxPayload = 96;
constexpr qsizetype kMaxContent = 48 * 1024;
constexpr qint32 kLargestAsked = 32 * 1024;  // the packet size the client application asks for at most

// Identifiers worth trying most: the endpoints' own, the resume packets', and
// a few that nobody knows.
constexpr qint32 kIds[] = {pidDisconnectAll, pidDisconnectYou, pidKickYouOut,   pidNotLetIn,     pidRequestUserName,
                           pidUserName,      pidNameInUse,     pidAccepted,     pidNewStream,    pidStreamReceived,
                           pidAcceptStream,  pidDenyStream,    pidNextPacket,   pidStopReceiving, pidStopSending,
                           pidLaggedOut,     pidStreamData,    pidMessage,      1001,            1002,
                           1003,             1004,             1005,            -1,              18};

// Reads the input front to back; past its end every read gives zeros.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool AtEnd() const { return m_at >= m_size; }
  quint8 Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  // Every read below takes its parts in order, one statement each: the
  // operands of one expression are read in no set order.
  quint16 Word() {
    const quint16 low = Byte();
    return quint16(low | Byte() << 8);
  }
  qint32 Int() {
    const quint32 low = Word();
    return qint32(low | quint32(Word()) << 16);
  }
  // A count below limit, then that many bytes.
  QByteArray Counted(qsizetype limit) { return Bytes(Byte() % limit); }
  QByteArray Bytes(qsizetype count) {
    const qsizetype taken = std::min<qsizetype>(count, qsizetype(m_size - std::min(m_at, m_size)));
    QByteArray bytes(reinterpret_cast<const char*>(m_data + m_at), taken);
    m_at += size_t(taken);
    return bytes;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

QByteArray FrameOf(qint32 id, const QByteArray& payload) {
  TSimplePacket packet = MakePacket(qint32(payload.size()), id, payload);
  return EncodeFrame(packet);
}

// A raw non-blocking TCP socket of the harness; closed with a reset, so that
// no port is left waiting.
class Peer {
 public:
  Peer() = default;
  // Without delay: a small write held back for an acknowledgement would
  // reach the endpoint only after the input has ended.
  explicit Peer(int fd) : m_fd(fd) { NoDelay(m_fd); }
  ~Peer() {
    if (m_fd < 0) return;
    const linger hard{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(m_fd);
  }
  Peer(Peer&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Peer& operator=(Peer&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }

  static Peer ConnectTo(quint16 port) {
    Peer peer(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_in address = LoopbackAddress(port);
    ::connect(peer.m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return peer;
  }

  bool IsOpen() const { return m_fd >= 0; }
  // Whatever the socket takes now; the rest is dropped, as a peer may.
  void Write(const QByteArray& bytes) {
    if (m_fd >= 0) ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
  }
  // Appends what has arrived to into; true when anything did.
  bool ReadInto(QByteArray& into) {
    bool any = false;
    char buffer[65536];
    for (ssize_t count; m_fd >= 0 && (count = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0;) {
      into.append(buffer, count);
      any = true;
    }
    return any;
  }

 private:
  int m_fd = -1;
};

// What lives as long as the process, as libFuzzer calls the target again and
// again: Qt's application object, and the listening socket the client
// connects to.
struct Process {
  // Qt keeps a reference to these for the application object's life.
  int Argc = 1;
  char Name[10] = "endpoints";
  char* Argv[2] = {Name, nullptr};
  // Never destroyed: Qt cannot take its application object down from the
  // exit handlers libFuzzer ends in. Reachable to the end, so no leak.
  QCoreApplication* Application = nullptr;
  int Listener = -1;
  quint16 ListenerPort = 0;
};

Process& TheProcess() {
  static Process process;
  return process;
}

// A stream the server is given to send, and what went out of it.
struct Sending {
  QByteArray Expected;       // the bytes a whole transfer sends, in order
  qsizetype Mark = 0;        // where, in what the server sent, the transfer began
  bool TakenForWhole = false;  // SentWholeStream() held when the peer said it had everything
};

class Harness {
 public:
  // False when the endpoints could not be set up; the input is skipped.
  bool SetUp(quint8 settings);
  void Run(Script& script);
  // Properties of everything that happened.
  void CheckAfterwards();

 private:
  void Step(Script& script);
  void Inject(Peer& peer, Script& script);
  void InjectRaw(Peer& peer, Script& script);
  void Relay(QByteArray& from, qsizetype& relayed, Peer& to, Script& script);
  void SendStream(Script& script);
  QByteArray PayloadFor(qint32 id, Script& script);
  // Handles events and reads both peers until nothing more happens.
  void Settle();
  void CheckBounds();
  TSimpleTCPServerClient* Connection() { return m_server.ClientCount() > 0 ? &m_server.Clients(0) : nullptr; }

  TSimpleTCPServerm m_server;
  TSimpleTCPClientm m_client;
  Peer m_serverPeer;  // plays the client towards the server
  Peer m_clientPeer;  // plays the server towards the client
  QByteArray m_fromServer;
  QByteArray m_fromClient;
  qsizetype m_relayedFromServer = 0;
  qsizetype m_relayedFromClient = 0;
  int m_applicationSends = 0;

  // The receiving application, as vilkkula-cli's: it takes what arrives
  // only while a transfer it agreed to runs.
  bool m_acceptOffers = true;
  qint32 m_askedPacketSize = 4096;
  bool m_agreed = false;
  qint64 m_agreedSize = 0;
  qint64 m_arrived = 0;

  std::vector<std::unique_ptr<QBuffer>> m_streams;
  std::vector<Sending> m_sendings;
};

bool Harness::SetUp(quint8 settings) {
  m_acceptOffers = (settings & 1) != 0;
  m_askedPacketSize = 1 << (4 + (settings >> 1) % 12);  // 16 bytes to 32 KiB
  const bool letIn = (settings & 0x80) == 0;

  m_server.SetErrorReport([](TCustomSimpleSocketm&, const QString&) {});
  m_server.OnError = [](TCustomSimpleSocketm&, int, int, const QString&) {};
  m_server.OnServerGetUserName = [letIn](TSimpleTCPServerClient&, bool& dontLetIn, const QByteArray&,
                                         const QByteArray&) { dontLetIn = !letIn; };
  m_server.OnClientReceivedStream = [this](TSimpleTCPServerClient& client) {
    if (!m_sendings.empty() && client.SendStream() == m_streams.back().get() && client.SentWholeStream()) {
      m_sendings.back().TakenForWhole = true;
    }
  };

  m_client.SetErrorReport([](TCustomSimpleSocketm&, const QString&) {});
  m_client.OnError = [](TCustomSimpleSocketm&, int, int, const QString&) {};
  m_client.OnNewStreamComing = [this](qint32 size, const QByteArray&, bool& accept, qint32& packetSize) {
    if (!m_acceptOffers || size < 0) return;
    accept = true;
    packetSize = m_askedPacketSize;
    m_agreed = true;
    m_agreedSize = size;
    m_arrived = 0;
  };
  m_client.OnPacketCome = [this](QBuffer&, qint32 dataSize) {
    if (!m_agreed) return;  // not taken: no transfer was agreed
    m_arrived += dataSize;
    if (m_agreedSize > 0) Expect(m_client.BytesReceived() == m_arrived, "the client counts what arrived");
  };
  m_client.OnStreamReceived = [this](qint64, const QByteArray&) {
    if (!m_agreed) return;  // data nobody agreed to completes at once, and is not taken
    Expect(m_arrived >= m_agreedSize, "a stream is complete only once its agreed size has arrived");
    m_agreed = false;
  };
  m_client.OnServerStopSendingStream = [this](TCustomSimpleSocketm&) { m_agreed = false; };
  m_client.OnDisconnected = [this](TCustomSimpleSocketm&) { m_agreed = false; };

  m_server.SetListen(true);
  const quint16 port = LocalPort(m_server.Socket());
  if (!m_server.Listen() || port == 0) return false;
  m_serverPeer = Peer::ConnectTo(port);

  // A connect an earlier input left waiting is no business of this one.
  Process& process = TheProcess();
  for (int fd; (fd = ::accept4(process.Listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    const Peer stale(fd);  // closed at once
  }
  m_client.SetHost("127.0.0.1");
  m_client.SetPort(process.ListenerPort);
  m_client.SetUserName("User1");
  m_client.SetRoom("Room1");
  m_client.SetConnected(true);
  for (int round = 0; round < kMaxSettleRounds && !m_clientPeer.IsOpen(); ++round) {
    QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
    const int fd = ::accept4(process.Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) m_clientPeer = Peer(fd);
  }
  Settle();
  return m_clientPeer.IsOpen() && m_client.Connected() && m_server.ClientCount() == 1;
}

void Harness::Run(Script& script) {
  for (int step = 0; step < kMaxSteps && !script.AtEnd(); ++step) {
    Step(script);
    Settle();
    CheckBounds();
  }
}

void Harness::Step(Script& script) {
  try {
    switch (script.Byte() % 13) {
      case 0:
        Inject(m_serverPeer, script);
        break;
      case 1:
        Inject(m_clientPeer, script);
        break;
      case 2:
        InjectRaw(m_serverPeer, script);
        break;
      case 3:
        InjectRaw(m_clientPeer, script);
        break;
      case 4:
        Relay(m_fromServer, m_relayedFromServer, m_clientPeer, script);
        break;
      case 5:
        Relay(m_fromClient, m_relayedFromClient, m_serverPeer, script);
        break;
      case 6:
        if (TSimpleTCPServerClient* const connection = Connection()) {
          const qint32 size = qint32(script.Word());
          m_server.OfferStream(*connection, size, script.Counted(16));
          ++m_applicationSends;
        }
        break;
      case 7:
        SendStream(script);
        break;
      case 8:
        if (TSimpleTCPServerClient* const connection = Connection()) {
          if (script.Byte() % 2) {
            connection->RequestStopSending();
          } else {
            m_server.StopSending(*connection);
          }
        }
        break;
      case 9:
        m_client.RequestStopReceiving();
        break;
      case 10: {
        // A resume agreed by the application's own packets.
        const qint32 size = qint32(script.Word());
        m_client.PrepareToReceive(size);
        m_agreed = true;
        m_agreedSize = size;
        m_arrived = 0;
        break;
      }
      case 11: {
        const qint32 id = 1001 + script.Byte() % 5;
        auto payload = std::make_unique<QBuffer>();
        payload->setData(script.Counted(16));
        payload->open(QIODevice::ReadOnly);
        const qint32 size = qint32(payload->size());
        if (script.Byte() % 2) {
          m_client.SendDataToServer(id, size, std::move(payload));
        } else if (TSimpleTCPServerClient* const connection = Connection()) {
          m_server.SendDataToClient(*connection, id, size, std::move(payload));
        }
        ++m_applicationSends;
        break;
      }
      default:
        m_server.DisconnectAll();
        ++m_applicationSends;
        break;
    }
  } catch (const ComponentError&) {
    // Misuse the operations refuse: "Client is already receiving a stream." and the like.
  }
}

QByteArray Harness::PayloadFor(qint32 id, Script& script) {
  // Mostly a payload of the packet's own shape, so that the handling goes past reading it.
  if (script.Byte() % 4 == 0) return script.Counted(kMaxPayload);
  switch (id) {
    case pidUserName: {
      const QByteArray userName = script.Counted(8);
      return EncodeUserName(userName, script.Counted(8));
    }
    case pidNewStream: {
      const qint32 size = qint32(script.Word()) - 16;
      return EncodeNewStream(size, script.Counted(8));
    }
    case pidAcceptStream:
      return EncodeAcceptStream(script.Int());
    case pidStreamData:
      return script.Bytes(script.Word() % kLargestAsked);
    default:
      return script.Counted(16);
  }
}

void Harness::Inject(Peer& peer, Script& script) {
  const quint8 pick = script.Byte();
  const qint32 id = pick < std::size(kIds) * 8 ? kIds[pick % std::size(kIds)] : script.Int();
  const QByteArray frame = FrameOf(id, PayloadFor(id, script));
  // Split anywhere, with the endpoint handling the first part alone.
  const qsizetype split = script.Word() % (frame.size() + 1);
  peer.Write(frame.left(split));
  Settle();
  peer.Write(frame.mid(split));
}

void Harness::InjectRaw(Peer& peer, Script& script) { peer.Write(script.Counted(kMaxPayload)); }

void Harness::Relay(QByteArray& from, qsizetype& relayed, Peer& to, Script& script) {
  const qsizetype count = std::min<qsizetype>(from.size() - relayed, (script.Word() + 1) * 16);
  to.Write(from.mid(relayed, count));
  relayed += count;
}

void Harness::SendStream(Script& script) {
  TSimpleTCPServerClient* const connection = Connection();
  if (!connection) return;
  QByteArray content(script.Word() % kMaxContent, Qt::Uninitialized);
  for (qsizetype i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 253);
  const qint32 offset = qint32(script.Word() % (content.size() + 1));
  const qint32 size = qint32(script.Word()) - 8;
  auto stream = std::make_unique<QBuffer>();
  stream->setData(content);
  stream->open(QIODevice::ReadOnly);
  stream->seek(offset);
  if (connection->TransferState() == 1) {
    // Refused ("Client is already receiving a stream."): the running transfer goes on.
    m_server.SendStream(*connection, stream.get(), size);
    return;
  }
  // Everything sent before has been read: the transfer's bytes come after.
  m_sendings.push_back({content.mid(offset).left(std::max(size, 0)), m_fromServer.size(), false});
  m_streams.push_back(std::move(stream));
  try {
    m_server.SendStream(*connection, m_streams.back().get(), size);
  } catch (const StreamSendError&) {
    m_sendings.back().Expected.clear();  // the stream failed at once: nothing of it goes
    throw;
  }
}

void Harness::Settle() {
  int quiet = 0;
  for (int round = 0; round < kMaxSettleRounds && quiet < 3; ++round) {
    bool busy = QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
    busy = m_serverPeer.ReadInto(m_fromServer) || busy;
    busy = m_clientPeer.ReadInto(m_fromClient) || busy;
    quiet = busy || m_server.UnsentBytes() > 0 ? 0 : quiet + 1;
  }
}

void Harness::CheckBounds() {
  Expect(m_server.UnsentBytes() <= m_server.SendBacklogLimit() + TCustomSimpleSocketm::kMaxDataChunk +
                                       TCustomSimpleSocketm::kMaxUnsentReplies,
         "what the server holds unsent stays bounded");
  Expect(m_server.ClientCount() <= 1, "the server lists no connection that was not made");
  for (int index = 0; index < m_server.ClientCount(); ++index) {
    Expect(m_server.Clients(index).PacketQueue().Count() <= m_applicationSends,
           "the server holds back only what the application sent");
  }
  Expect(m_client.PacketQueue().Count() <= m_applicationSends, "the client holds back only what the application sent");
}

// The data packets the server sent, in order, after each transfer began: a
// prefix of that transfer's bytes, and all of them when the transfer was
// taken for whole.
void Harness::CheckAfterwards() {
  Settle();
  std::vector<QByteArray> sent(m_sendings.size());
  for (qsizetype at = 0; m_fromServer.size() - at >= kFrameHeaderSize;) {
    const qint32 size = ReadInt32LE(m_fromServer.constData() + at);
    Expect(size >= kFrameHeaderSize, "the server sends whole frames");
    if (m_fromServer.size() - at < size) break;
    if (ReadInt32LE(m_fromServer.constData() + at + 4) == pidStreamData) {
      qsizetype transfer = qsizetype(m_sendings.size());
      while (transfer > 0 && m_sendings[size_t(transfer - 1)].Mark > at) --transfer;
      Expect(transfer > 0, "no data goes out before a stream was given to send");
      sent[size_t(transfer - 1)].append(m_fromServer.mid(at + kFrameHeaderSize, size - kFrameHeaderSize));
    }
    at += size;
  }
  for (size_t i = 0; i < m_sendings.size(); ++i) {
    Expect(m_sendings[i].Expected.startsWith(sent[i]), "the server sends a stream's bytes in order, and no others");
    if (m_sendings[i].TakenForWhole) {
      Expect(sent[i].size() == m_sendings[i].Expected.size(), "a stream taken for sent whole went out whole");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Process& process = TheProcess();
  process.Application = std::make_unique<QCoreApplication>(process.Argc, process.Argv).release();
  process.Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(0);
  ::bind(process.Listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::listen(process.Listener, 16);
  process.ListenerPort = LocalPort(process.Listener);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  Harness harness;
  if (!harness.SetUp(script.Byte())) return 0;
  harness.Run(script);
  harness.CheckAfterwards();
  return 0;
}
