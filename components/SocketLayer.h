#pragma once

// The sockets layer the endpoints stand on: non-blocking POSIX IPv4 sockets
// whose read, accept, connect and close notifications are delivered, one at a
// time and in order, through Qt's event loop.

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace vilkkula {

// Notification events, with the values Windows Sockets gives them.
enum SocketEvent : int {
  FD_READ = 1,
  FD_WRITE = 2,  // only ever carries the error of a deferred send
  FD_ACCEPT = 8,
  FD_CONNECT = 16,
  FD_CLOSE = 32,
};

inline constexpr int kNoSocket = -1;

// Bytes received on a connection and not yet taken: appended at the back,
// consumed from the front, without moving memory on every frame.
class ReceiveBuffer {
 public:
  qsizetype Size() const { return m_bytes.size() - m_head; }
  const char* Data() const { return m_bytes.constData() + m_head; }
  void Consume(qsizetype count);

  // Room for up to count bytes at the back; Commit says how many arrived.
  char* Reserve(qsizetype count);
  void Commit(qsizetype received);

 private:
  QByteArray m_bytes;
  qsizetype m_head = 0;
  qsizetype m_reservedFrom = 0;
};

class AsyncSocket final : public QObject {
 public:
  // (socket, event, error code); error code 0 when there is none.
  using Sink = std::function<void(int socket, int event, int errorCode)>;

  // The most bytes a connection keeps for sending once the socket has taken
  // what it can; a send beyond it fails with "No buffer space available".
  static constexpr qint64 kMaxPendingSend = 16 * 1024 * 1024;

  // socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); null and errorCode on failure.
  static std::unique_ptr<AsyncSocket> Create(int& errorCode);
  ~AsyncSocket() override;

  int Handle() const { return m_fd; }

  // Directs the notifications named in eventMask to sink; mask 0 stops them.
  void Select(Sink sink, int eventMask);

  // Binds to every local IPv4 address on port; 0 or an error code.
  int Bind(quint16 port);
  int Listen(int backlog);
  // The next pending connection, which keeps this socket's notification
  // setting; null when none could be taken (errorCode tells why).
  std::unique_ptr<AsyncSocket> Accept(quint32& peerAddress, int& errorCode);
  // Starts connecting to an IPv4 address (network byte order); the outcome
  // arrives as FD_CONNECT. 0, or the error code of an immediate failure.
  int Connect(quint32 address, quint16 port);

  // Hands a whole buffer over: what the socket does not take now is kept and
  // sent, in order, as it becomes writable. 0, or an error code.
  int Send(const char* data, qint64 count);

  // Received bytes. Delivering FD_READ pauses reading until ReceiveMore, so
  // the buffer never holds more than its reader asked for.
  ReceiveBuffer& Inbox() { return m_inbox; }
  void ReceiveMore();
  // Queues one further FD_READ, for bytes already in the inbox.
  void PostRead();

  // Shutdown both ways, linger on with time 0, close: resets the connection.
  // The descriptor is released either way; 0 or the error of close.
  int HardClose();
  // Plain close, used for a listening socket.
  int Close();

 private:
  enum class State { Open, Listening, Connecting, Connected, Closed };

  AsyncSocket(int fd, State state);
  void UpdateNotifiers();
  void OnReadable();
  void OnWritable();
  void Deliver(int event, int errorCode);
  int ReleaseDescriptor();

  int m_fd;
  State m_state;
  Sink m_sink;
  int m_eventMask = 0;
  bool m_readPaused = false;
  bool m_readPosted = false;
  std::unique_ptr<QSocketNotifier> m_readNotifier;
  std::unique_ptr<QSocketNotifier> m_writeNotifier;
  ReceiveBuffer m_inbox;
  QByteArray m_outbox;
};

// Resolves a host name to its first IPv4 address without blocking the event
// loop. The answer comes back on the thread that started the lookup; a lookup
// destroyed before it finishes never answers.
class HostLookup {
 public:
  // addressNetworkOrder is valid when errorCode is 0.
  using Done = std::function<void(quint32 addressNetworkOrder, int errorCode)>;

  static std::unique_ptr<HostLookup> Start(const QByteArray& hostName, Done done);
  ~HostLookup();

  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

 private:
  struct Link;
  explicit HostLookup(Done done);
  void Finish(quint32 address, int errorCode);

  Done m_done;
  std::shared_ptr<Link> m_link;
};

// Dotted text (inet_addr); INADDR_NONE for text that is no dotted address.
quint32 ParseDottedAddress(const QByteArray& text);
QByteArray DottedAddress(quint32 addressNetworkOrder);

// The machine's host name; empty, with errorCode set, on failure.
QByteArray LocalHostName(int& errorCode);
// An IPv4 address of this machine that a peer can connect to: the first
// non-loopback address the host name resolves to, else the first interface
// that is up and not loopback, else 127.0.0.1. Empty when the host name
// cannot be read or resolved.
QByteArray LocalIPv4Address(int& errorCode);

}  // namespace vilkkula
