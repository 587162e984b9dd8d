#pragma once

// The sockets layer the endpoints stand on: non-blocking POSIX IPv4 sockets
// whose read, accept, connect and close notifications are delivered, one at a
// time and in order, through Qt's event loop.

#include <QByteArray>
#include <QObject>

#include <deque>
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

// Bytes waiting on a connection, received or still to send: appended at the
// back, consumed from the front, without moving memory on every frame.
class ByteQueue {
 public:
  qsizetype Size() const { return m_bytes.size() - m_head; }
  bool IsEmpty() const { return Size() == 0; }
  const char* Data() const { return m_bytes.constData() + m_head; }
  void Consume(qsizetype count);

  // Room for up to count bytes at the back; Commit says how many arrived.
  char* Reserve(qsizetype count);
  void Commit(qsizetype received);
  void Append(const char* data, qsizetype count);
  // Takes count bytes that follow skip bytes at the front, consuming both.
  // A large run that ends the queue is handed over without a copy: the
  // queue gives up its buffer to it.
  QByteArray TakeFront(qsizetype skip, qsizetype count);
  // Empties the queue and gives its memory back.
  void Release();

 private:
  QByteArray m_bytes;
  qsizetype m_head = 0;
  qsizetype m_reservedFrom = 0;
};

// What the sockets of one endpoint hold, together, of bytes handed to them
// that the system has not taken yet. Each socket adds what it keeps and takes
// off what leaves; the endpoint asks for room before it reads a data packet
// from a stream, so peers that do not read cost at most the limit, however
// many they are.
class SendBacklog final : public QObject {
 public:
  explicit SendBacklog(qint64 limit) : m_limit(limit) {}

  qint64 Limit() const { return m_limit; }
  void SetLimit(qint64 limit) { m_limit = limit; }
  qint64 Held() const { return m_held; }
  // Room for count more bytes. While nothing is held there is always room,
  // so that a frame larger than the limit still goes, alone.
  bool HasRoomFor(qint64 count) const { return m_held == 0 || m_held + count <= m_limit; }
  // The largest frame a socket that holds own bytes unsent may be handed
  // now, for senders that choose their frames' size. None while it holds
  // any: it gets more once they have left. Otherwise its share of the free
  // room beside the sockets that hold some, and never less than
  // kSmallestShare: peers that stopped reading, holding the whole limit
  // between them, cannot starve one that reads. Each socket then holds at
  // most one frame, and all together at most the limit and one
  // kSmallestShare each.
  static constexpr qint64 kSmallestShare = 4 * 1024;
  qint64 RoomFor(qint64 own) const;

  // onRoom runs, from the event loop, after held bytes have left while
  // someone waits for room; WaitForRoom says that someone waits.
  void SetOnRoom(std::function<void()> onRoom) { m_onRoom = std::move(onRoom); }
  void WaitForRoom() { m_waiting = true; }

  // firstBytes: the socket held nothing before; lastBytes: it holds
  // nothing now.
  void Hold(qint64 count, bool firstBytes);
  void Release(qint64 count, bool lastBytes);

 private:
  qint64 m_limit;
  qint64 m_held = 0;
  int m_holders = 0;  // sockets that hold bytes
  bool m_waiting = false;
  std::function<void()> m_onRoom;
};

// Bytes handed to a socket that the system has not taken yet, in order. A
// frame handed over as a QByteArray is kept by reference, not copied: large
// data frames cost no copy however little the system takes at once.
class SendQueue {
 public:
  qint64 Size() const { return m_size; }
  bool IsEmpty() const { return m_size == 0; }
  void Append(const char* data, qsizetype count);
  void Append(const QByteArray& bytes, qsizetype from);
  // The front run of bytes, for one send call.
  const char* FrontData() const { return m_chunks.front().constData() + m_frontOffset; }
  qsizetype FrontSize() const { return m_chunks.front().size() - m_frontOffset; }
  void Consume(qsizetype count);
  void Release();

 private:
  std::deque<QByteArray> m_chunks;
  qsizetype m_frontOffset = 0;
  qint64 m_size = 0;
  bool m_tailOwned = false;  // the last chunk is a copy of this queue's own
};

// Something every byte of a connection passes through from a point on, in
// both directions: what the program sends and what arrives. A layer above
// uses it to carry the rest of a connection inside another protocol; the
// endpoints above the socket see only the program's bytes.
class ByteFilter {
 public:
  virtual ~ByteFilter() = default;
  // Bytes for the wire from the moment the filter is set; false ends the
  // connection.
  virtual bool Start(QByteArray& wire) = 0;
  // The program's bytes: what goes on the wire instead is appended to wire.
  virtual bool Outgoing(const char* data, qint64 count, QByteArray& wire) = 0;
  // Bytes from the wire: the program's bytes among them go to plain, and
  // what must be answered on the wire to wire. False: the connection is
  // broken and ends.
  virtual bool Incoming(const char* data, qint64 count, ByteQueue& plain, QByteArray& wire) = 0;
  // The peer closed or reset the connection.
  virtual void Ended() {}
};

class AsyncSocket final : public QObject {
 public:
  // (socket, event, error code); error code 0 when there is none.
  using Sink = std::function<void(int socket, int event, int errorCode)>;

  // The most bytes a connection keeps for sending once the socket has taken
  // what it can; a send beyond it fails with "No buffer space available".
  static constexpr qint64 kMaxPendingSend = 16 * 1024 * 1024;

  // TCP keep-alive on every connection, so that a peer whose machine or
  // network went away silently is noticed: the first probe after a minute
  // of silence, then one every 10 seconds, and the connection is reset after
  // 6 unanswered ones (about two minutes in all).
  static constexpr int kKeepAliveIdleSeconds = 60;
  static constexpr int kKeepAliveIntervalSeconds = 10;
  static constexpr int kKeepAliveProbes = 6;

  // socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); null and errorCode on failure.
  static std::unique_ptr<AsyncSocket> Create(int& errorCode);
  ~AsyncSocket() override;

  int Handle() const { return m_fd; }
  // The peer closed or reset the connection, or it failed, whether or not
  // its notification has been delivered yet.
  bool PeerGone() const;

  // Directs the notifications named in eventMask to sink; mask 0 stops them.
  void Select(Sink sink, int eventMask);
  // Counts what this socket keeps unsent into backlog; accepted sockets
  // share their listening socket's.
  void SetSendBacklog(std::shared_ptr<SendBacklog> backlog);

  // Binds to every local IPv4 address on port; 0 or an error code.
  int Bind(quint16 port);
  // Listens with the longest queue of pending connections the system allows.
  int Listen();
  // The next pending connection, which keeps this socket's notification
  // setting, read limit and send backlog; null when none could be taken
  // (errorCode tells why).
  std::unique_ptr<AsyncSocket> Accept(quint32& peerAddress, int& errorCode);
  // Stops and restarts accept notifications, while no connection can be
  // taken for want of descriptors.
  void SetAccepting(bool accepting);
  // Starts connecting to an IPv4 address (network byte order); the outcome
  // arrives as FD_CONNECT. 0, or the error code of an immediate failure.
  int Connect(quint32 address, quint16 port);

  // Hands a whole buffer over: what the socket does not take now is kept and
  // sent, in order, as it becomes writable. 0, or an error code.
  int Send(const char* data, qint64 count);
  // As above; what is not taken now is kept by reference to bytes.
  int Send(const QByteArray& bytes);
  // Bytes handed over and not yet taken by the system.
  qint64 PendingSend() const { return m_outbox.Size(); }
  // Bytes the system has taken that the peer has not acknowledged yet.
  qint64 Unacknowledged() const;
  // Every byte the system has taken since the socket was made: a frame whose
  // last byte lies at or below this has left.
  qint64 SentTotal() const { return m_sentTotal; }

  // Received bytes. Delivering FD_READ pauses reading until ReceiveMore, so
  // the inbox never holds more than its reader asked for, nor more than the
  // read limit.
  ByteQueue& Inbox() { return m_inbox; }
  void SetReadLimit(qint64 limit) { m_readLimit = limit; }
  // wanted: the bytes that would complete what the reader waits for. A large
  // remainder is received whole, in as few calls as the system allows and
  // no further, so that the frame ends the inbox and is taken without a
  // copy; otherwise up to a small chunk is read ahead.
  void ReceiveMore(qint64 wanted = 0);
  // Queues one further FD_READ, for bytes already in the inbox.
  void PostRead();
  // Queues one further FD_READ once some of the pending send has left.
  void PostReadAfterSending();

  // Every byte from now on passes through filter, both ways; received bytes
  // not yet taken from the inbox are the first it is given. A filter that
  // fails ends the connection as if the peer had reset it.
  void SetFilter(std::unique_ptr<ByteFilter> filter);
  bool Filtered() const { return bool(m_filter); }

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
  // Sends what it can of bytes at once: how many went, or -1 with errorCode.
  qint64 SendNow(const char* data, qint64 count, int& errorCode);
  int Keep(qint64 pending);
  void Sent(qint64 count);
  void DropOutbox();
  int ReleaseDescriptor();
  // Sends bytes for the wire, bypassing the filter.
  int SendWire(const char* data, qint64 count);
  int SendWire(const QByteArray& bytes);
  // One read through the filter: the bytes received, or -1 and errno.
  void ReadFiltered(qint64 room);
  // The filter failed: the connection ends as if reset.
  void FilterFailed(bool deliverNow);

  int m_fd;
  State m_state;
  Sink m_sink;
  int m_eventMask = 0;
  bool m_accepting = true;
  bool m_readPaused = false;
  bool m_readPosted = false;
  bool m_readAfterSending = false;
  qint64 m_readLimit;
  qint64 m_wanted = 0;
  qint64 m_sentTotal = 0;
  std::unique_ptr<QSocketNotifier> m_readNotifier;
  std::unique_ptr<QSocketNotifier> m_writeNotifier;
  std::shared_ptr<SendBacklog> m_backlog;
  ByteQueue m_inbox;
  SendQueue m_outbox;
  std::unique_ptr<ByteFilter> m_filter;
  QByteArray m_wireIn;  // the buffer a filtered read receives into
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
