#include "SocketLayer.h"

#include "WinSockErrors.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThreadPool>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace vilkkula {

namespace {

// What one read notification takes from the socket when the reader waits
// for no large remainder: small frames arrive many to a read.
constexpr qsizetype kReceiveChunk = 64 * 1024;
// A run of received bytes at least this large is handed over by giving up
// the inbox's buffer rather than by copying it.
constexpr qsizetype kTakeWithoutCopy = 64 * 1024;
// Small frames handed to a busy socket are gathered into chunks of about
// this size, not kept one by one.
constexpr qsizetype kSendChunk = 64 * 1024;

// Request and answer with frames larger than one segment: without this,
// Nagle's algorithm and delayed acknowledgements stall every packet.
void SetNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void SetKeepAlive(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &AsyncSocket::kKeepAliveIdleSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &AsyncSocket::kKeepAliveIntervalSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &AsyncSocket::kKeepAliveProbes, sizeof(int));
}

bool IsLoopback(quint32 addressNetworkOrder) { return (ntohl(addressNetworkOrder) >> 24) == 127; }

}  // namespace

// --- ByteQueue ---------------------------------------------------------------

void ByteQueue::Consume(qsizetype count) {
  m_head += count;
  if (m_head >= m_bytes.size()) {
    m_bytes.resize(0);  // keeps the allocation for the next bytes
    m_head = 0;
  }
}

char* ByteQueue::Reserve(qsizetype count) {
  if (m_head > 0 && m_head >= m_bytes.size() / 2) {
    m_bytes.remove(0, m_head);
    m_head = 0;
  }
  m_reservedFrom = m_bytes.size();
  m_bytes.resize(m_reservedFrom + count);
  return m_bytes.data() + m_reservedFrom;
}

void ByteQueue::Commit(qsizetype received) { m_bytes.resize(m_reservedFrom + received); }

void ByteQueue::Append(const char* data, qsizetype count) { std::memcpy(Reserve(count), data, size_t(count)); }

QByteArray ByteQueue::TakeFront(qsizetype skip, qsizetype count) {
  if (count >= kTakeWithoutCopy && skip + count == Size()) {
    // Removing from the front of a QByteArray moves no bytes.
    QByteArray taken = std::move(m_bytes);
    taken.remove(0, m_head + skip);
    Release();
    return taken;
  }
  QByteArray taken(Data() + skip, count);
  Consume(skip + count);
  return taken;
}

void ByteQueue::Release() {
  m_bytes = QByteArray();
  m_head = 0;
  m_reservedFrom = 0;
}

// --- SendQueue ---------------------------------------------------------------

void SendQueue::Append(const char* data, qsizetype count) {
  if (count <= 0) return;
  // Small pieces gather in a chunk of this queue's own, which grows as they
  // come: a peer that stopped reading holds what it was sent, not a
  // chunk's worth more.
  if (!m_tailOwned || m_chunks.back().size() + count > kSendChunk) {
    m_chunks.emplace_back(data, count);
    m_tailOwned = true;
  } else {
    m_chunks.back().append(data, count);
  }
  m_size += count;
}

void SendQueue::Append(const QByteArray& bytes, qsizetype from) {
  const qsizetype count = bytes.size() - from;
  if (count <= 0) return;
  if (!m_chunks.empty() && from != 0) {
    Append(bytes.constData() + from, count);  // only the front chunk starts part-way
    return;
  }
  if (count * 2 < bytes.size()) {
    // The rest of a frame the system took most of: kept by reference it
    // would hold the whole frame while the backlog counts only the rest.
    m_chunks.emplace_back(bytes.constData() + from, count);
    m_frontOffset = 0;
    m_tailOwned = true;
    m_size += count;
    return;
  }
  if (m_chunks.empty()) m_frontOffset = from;
  m_chunks.push_back(bytes);
  m_tailOwned = false;
  m_size += count;
}

void SendQueue::Consume(qsizetype count) {
  m_size -= count;
  while (count > 0) {
    const qsizetype front = FrontSize();
    if (count < front) {
      m_frontOffset += count;
      return;
    }
    count -= front;
    m_chunks.pop_front();
    m_frontOffset = 0;
  }
  if (m_chunks.empty()) m_tailOwned = false;
}

void SendQueue::Release() {
  m_chunks = {};
  m_frontOffset = 0;
  m_size = 0;
  m_tailOwned = false;
}

// --- SendBacklog -------------------------------------------------------------

qint64 SendBacklog::RoomFor(qint64 own) const {
  if (own > 0) return 0;
  const qint64 share = m_limit / (m_holders + 1);
  return std::max(kSmallestShare, std::min(share, m_limit - m_held));
}

void SendBacklog::Hold(qint64 count, bool firstBytes) {
  m_held += count;
  if (firstBytes && count > 0) ++m_holders;
}

void SendBacklog::Release(qint64 count, bool lastBytes) {
  m_held -= count;
  if (lastBytes && count > 0) --m_holders;
  if (!m_waiting || count <= 0) return;
  m_waiting = false;
  // Later, from the event loop: the socket that let bytes go is in the middle
  // of its own notification, and whoever waits may send on it.
  QMetaObject::invokeMethod(
      this,
      [this] {
        const std::function<void()> onRoom = m_onRoom;
        if (onRoom) onRoom();
      },
      Qt::QueuedConnection);
}

// --- AsyncSocket -------------------------------------------------------------

std::unique_ptr<AsyncSocket> AsyncSocket::Create(int& errorCode) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    errorCode = LastSocketError();
    return nullptr;
  }
  errorCode = wsa::NoError;
  return std::unique_ptr<AsyncSocket>(new AsyncSocket(fd, State::Open));
}

AsyncSocket::AsyncSocket(int fd, State state)
    : m_fd(fd),
      m_state(state),
      m_readLimit(kReceiveChunk),
      m_readNotifier(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)),
      m_writeNotifier(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write)) {
  m_readNotifier->setEnabled(false);
  m_writeNotifier->setEnabled(false);
  connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &AsyncSocket::OnReadable);
  connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &AsyncSocket::OnWritable);
}

AsyncSocket::~AsyncSocket() { ReleaseDescriptor(); }

void AsyncSocket::Select(Sink sink, int eventMask) {
  m_sink = eventMask != 0 ? std::move(sink) : Sink();
  m_eventMask = eventMask;
  UpdateNotifiers();
}

void AsyncSocket::UpdateNotifiers() {
  if (m_fd < 0) return;
  const bool notified = m_eventMask != 0 && m_sink;
  bool wantRead = false;
  bool wantWrite = false;
  switch (m_state) {
    case State::Listening:
      wantRead = notified && (m_eventMask & FD_ACCEPT) && m_accepting;
      break;
    case State::Connecting:
      wantWrite = notified && (m_eventMask & FD_CONNECT);
      break;
    case State::Connected:
      wantRead = notified && (m_eventMask & (FD_READ | FD_CLOSE)) && !m_readPaused;
      wantWrite = !m_outbox.IsEmpty();  // queued bytes leave whatever the mask
      break;
    case State::Open:
    case State::Closed:
      break;
  }
  m_readNotifier->setEnabled(wantRead);
  m_writeNotifier->setEnabled(wantWrite);
}

int AsyncSocket::Bind(quint16 port) {
  const int on = 1;
  // Lets a stopped server listen again at once on the same port.
  ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return LastSocketError();
  }
  return wsa::NoError;
}

bool AsyncSocket::PeerGone() const {
  if (m_fd < 0 || m_state == State::Closed) return true;
  pollfd probe{m_fd, POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void AsyncSocket::SetSendBacklog(std::shared_ptr<SendBacklog> backlog) { m_backlog = std::move(backlog); }

int AsyncSocket::Listen() {
  // A short queue drops connects in a burst, and each dropped one waits for
  // its SYN to be sent again, a second and more later.
  if (::listen(m_fd, SOMAXCONN) != 0) return LastSocketError();
  m_state = State::Listening;
  UpdateNotifiers();
  return wsa::NoError;
}

std::unique_ptr<AsyncSocket> AsyncSocket::Accept(quint32& peerAddress, int& errorCode) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    errorCode = LastSocketError();
    return nullptr;
  }
  SetNoDelay(fd);
  SetKeepAlive(fd);
  errorCode = wsa::NoError;
  peerAddress = peer.sin_addr.s_addr;
  std::unique_ptr<AsyncSocket> accepted(new AsyncSocket(fd, State::Connected));
  accepted->m_readLimit = m_readLimit;
  accepted->m_backlog = m_backlog;
  accepted->Select(m_sink, m_eventMask);
  return accepted;
}

void AsyncSocket::SetAccepting(bool accepting) {
  m_accepting = accepting;
  UpdateNotifiers();
}

int AsyncSocket::Connect(quint32 address, quint16 port) {
  SetNoDelay(m_fd);
  SetKeepAlive(m_fd);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = address;
  target.sin_port = htons(port);
  if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) {
    return LastSocketError();
  }
  // Even a connect that completed at once is reported by FD_CONNECT.
  m_state = State::Connecting;
  UpdateNotifiers();
  return wsa::NoError;
}

qint64 AsyncSocket::SendNow(const char* data, qint64 count, int& errorCode) {
  errorCode = wsa::NoError;
  if (!m_outbox.IsEmpty()) return 0;  // in order: after what waits
  const ssize_t sent = ::send(m_fd, data, size_t(count), MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    errorCode = LastSocketError();
    return -1;
  }
  m_sentTotal += sent;
  return sent;
}

// Room for pending more bytes to wait: the error when there is none.
int AsyncSocket::Keep(qint64 pending) {
  if (m_outbox.Size() + pending > kMaxPendingSend) return wsa::NoBufferSpace;
  if (m_backlog) m_backlog->Hold(pending, m_outbox.IsEmpty());
  return wsa::NoError;
}

qint64 AsyncSocket::Unacknowledged() const {
  int count = 0;
  return m_fd >= 0 && ::ioctl(m_fd, SIOCOUTQ, &count) == 0 ? count : 0;
}

int AsyncSocket::Send(const char* data, qint64 count) {
  if (!m_filter) return SendWire(data, count);
  if (m_fd < 0) return wsa::NotASocket;
  if (m_state != State::Connected) return 10057;  // "Socket is not connected"
  QByteArray wire;
  if (!m_filter->Outgoing(data, count, wire)) {
    FilterFailed(false);
    return wsa::ConnectionAborted;
  }
  return SendWire(wire);
}

int AsyncSocket::Send(const QByteArray& bytes) {
  if (!m_filter) return SendWire(bytes);
  return Send(bytes.constData(), bytes.size());
}

int AsyncSocket::SendWire(const char* data, qint64 count) {
  if (count <= 0) return wsa::NoError;
  if (m_fd < 0) return wsa::NotASocket;
  if (m_state != State::Connected) return 10057;  // "Socket is not connected"
  int error = wsa::NoError;
  const qint64 taken = SendNow(data, count, error);
  if (taken < 0) return error;
  if (taken == count) return wsa::NoError;
  if ((error = Keep(count - taken)) != wsa::NoError) return error;
  m_outbox.Append(data + taken, qsizetype(count - taken));
  UpdateNotifiers();
  return wsa::NoError;
}

int AsyncSocket::SendWire(const QByteArray& bytes) {
  if (bytes.isEmpty()) return wsa::NoError;
  if (m_fd < 0) return wsa::NotASocket;
  if (m_state != State::Connected) return 10057;  // "Socket is not connected"
  int error = wsa::NoError;
  const qint64 taken = SendNow(bytes.constData(), bytes.size(), error);
  if (taken < 0) return error;
  if (taken == bytes.size()) return wsa::NoError;
  if ((error = Keep(bytes.size() - taken)) != wsa::NoError) return error;
  m_outbox.Append(bytes, qsizetype(taken));
  UpdateNotifiers();
  return wsa::NoError;
}

void AsyncSocket::Sent(qint64 count) {
  m_sentTotal += count;
  // Chunks that have gone are given back at once: one may be a whole frame.
  m_outbox.Consume(qsizetype(count));
  if (m_backlog) m_backlog->Release(count, m_outbox.IsEmpty());
}

void AsyncSocket::DropOutbox() {
  if (m_backlog) m_backlog->Release(m_outbox.Size(), true);
  m_outbox.Release();
}

void AsyncSocket::ReceiveMore(qint64 wanted) {
  m_wanted = wanted;
  if (!m_readPaused) return;
  m_readPaused = false;
  if (!m_readNotifier->isEnabled()) UpdateNotifiers();
}

void AsyncSocket::PostReadAfterSending() {
  if (m_outbox.IsEmpty()) {
    PostRead();
  } else {
    m_readAfterSending = true;
  }
}

void AsyncSocket::PostRead() {
  if (m_readPosted) return;
  m_readPosted = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        m_readPosted = false;
        if (m_state == State::Connected && (m_eventMask & FD_READ)) Deliver(FD_READ, wsa::NoError);
      },
      Qt::QueuedConnection);
}

void AsyncSocket::OnReadable() {
  if (m_state == State::Listening) {
    Deliver(FD_ACCEPT, wsa::NoError);
    return;
  }
  if (m_state != State::Connected) return;
  if (m_readPaused) {
    UpdateNotifiers();  // a nested event loop: wait until the reader asks for more
    return;
  }
  const qint64 room = std::min<qint64>(std::max<qint64>(kReceiveChunk, m_wanted), m_readLimit - m_inbox.Size());
  if (room <= 0) {
    // The reader holds as much as it may: it must take from the inbox first.
    m_readPaused = true;
    UpdateNotifiers();
    return;
  }
  if (m_filter) {
    ReadFiltered(room);
    return;
  }
  char* space = m_inbox.Reserve(qsizetype(room));
  const ssize_t received = ::recv(m_fd, space, size_t(room), 0);
  const int error = received < 0 ? errno : 0;
  m_inbox.Commit(received > 0 ? received : 0);
  if (received > 0 && received < m_wanted) {
    // Part of a large remainder: read on as the rest arrives, without
    // waking the reader for every piece.
    m_wanted -= received;
    return;
  }
  if (received > 0) {
    m_wanted = 0;
    // Reading pauses until the reader asks for more. The notifier is turned
    // off only if it has not asked by the time the notification is handled:
    // usually it has, and switching the notifier costs more than the read.
    m_readPaused = true;
    const QPointer<AsyncSocket> alive(this);
    if (m_eventMask & FD_READ) Deliver(FD_READ, wsa::NoError);
    if (alive && m_readPaused) UpdateNotifiers();
    return;
  }
  if (received < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) return;
  // The peer closed (0) or reset the connection: nothing more will arrive.
  m_state = State::Closed;
  UpdateNotifiers();
  if (m_eventMask & FD_CLOSE) Deliver(FD_CLOSE, received == 0 ? wsa::NoError : WsaErrorFromErrno(error));
}

// As the plain read, with the bytes passing the filter on their way to the
// inbox; whatever the filter answers goes back on the wire at once.
void AsyncSocket::ReadFiltered(qint64 room) {
  if (m_wireIn.size() < room) m_wireIn.resize(room);
  const ssize_t received = ::recv(m_fd, m_wireIn.data(), size_t(room), 0);
  const int error = received < 0 ? errno : 0;
  if (received < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) return;
  if (received <= 0) {
    m_wireIn = QByteArray();
    m_filter->Ended();
    m_state = State::Closed;
    UpdateNotifiers();
    if (m_eventMask & FD_CLOSE) Deliver(FD_CLOSE, received == 0 ? wsa::NoError : WsaErrorFromErrno(error));
    return;
  }
  const qsizetype before = m_inbox.Size();
  QByteArray answer;
  if (!m_filter->Incoming(m_wireIn.constData(), received, m_inbox, answer)) {
    SendWire(answer);  // what tells the peer why, if anything
    FilterFailed(true);
    return;
  }
  if (const int sendError = SendWire(answer); sendError != wsa::NoError) {
    DropOutbox();
    m_state = State::Closed;
    UpdateNotifiers();
    Deliver(FD_WRITE, sendError);
    return;
  }
  const qint64 arrived = m_inbox.Size() - before;
  if (arrived < m_wanted || arrived == 0) {
    m_wanted -= arrived;
    return;
  }
  m_wanted = 0;
  m_readPaused = true;
  const QPointer<AsyncSocket> alive(this);
  if (m_eventMask & FD_READ) Deliver(FD_READ, wsa::NoError);
  if (alive && m_readPaused) UpdateNotifiers();
}

void AsyncSocket::SetFilter(std::unique_ptr<ByteFilter> filter) {
  m_filter = std::move(filter);
  if (m_state != State::Connected || m_fd < 0) return;
  QByteArray wire;
  bool ok = m_filter->Start(wire);
  // What arrived beyond the point the filter was set is already its input.
  const QByteArray pending(m_inbox.Data(), m_inbox.Size());
  m_inbox.Release();
  QByteArray answer;
  if (ok && !pending.isEmpty()) ok = m_filter->Incoming(pending.constData(), pending.size(), m_inbox, answer);
  if (!ok) {
    SendWire(wire + answer);
    FilterFailed(false);
    return;
  }
  wire += answer;
  if (SendWire(wire) != wsa::NoError) {
    FilterFailed(false);
    return;
  }
  // What the reader asked for was counted in bytes that were not its own.
  m_wanted = 0;
  PostRead();
}

void AsyncSocket::FilterFailed(bool deliverNow) {
  DropOutbox();
  m_state = State::Closed;
  UpdateNotifiers();
  if (deliverNow) {
    if (m_eventMask & FD_CLOSE) Deliver(FD_CLOSE, wsa::ConnectionAborted);
    return;
  }
  // From the event loop: whoever set the filter or sent is in the middle of
  // its own handling.
  QMetaObject::invokeMethod(
      this, [this] { if (m_eventMask & FD_CLOSE) Deliver(FD_CLOSE, wsa::ConnectionAborted); }, Qt::QueuedConnection);
}

void AsyncSocket::OnWritable() {
  if (m_state == State::Connecting) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    m_state = error == 0 ? State::Connected : State::Closed;
    UpdateNotifiers();
    Deliver(FD_CONNECT, error == 0 ? wsa::NoError : WsaErrorFromErrno(error));
    return;
  }
  bool progressed = false;
  while (!m_outbox.IsEmpty()) {
    const ssize_t sent = ::send(m_fd, m_outbox.FrontData(), size_t(m_outbox.FrontSize()), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      const int error = LastSocketError();
      DropOutbox();
      m_state = State::Closed;
      UpdateNotifiers();
      Deliver(FD_WRITE, error);
      return;
    }
    Sent(sent);
    progressed = true;
  }
  UpdateNotifiers();
  if (progressed && m_readAfterSending) {
    m_readAfterSending = false;
    PostRead();
  }
}

void AsyncSocket::Deliver(int event, int errorCode) {
  if (!m_sink) return;
  // The sink may close or free this socket: call a copy, touch nothing after.
  const Sink sink = m_sink;
  sink(m_fd, event, errorCode);
}

int AsyncSocket::ReleaseDescriptor() {
  if (m_fd < 0) return wsa::NotASocket;
  m_readNotifier->setEnabled(false);
  m_writeNotifier->setEnabled(false);
  m_sink = Sink();
  m_eventMask = 0;
  m_state = State::Closed;
  DropOutbox();
  const int fd = std::exchange(m_fd, kNoSocket);
  return ::close(fd) == 0 ? wsa::NoError : LastSocketError();
}

int AsyncSocket::HardClose() {
  if (m_fd >= 0) {
    ::shutdown(m_fd, SHUT_RDWR);
    const linger hard{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  return ReleaseDescriptor();
}

int AsyncSocket::Close() {
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
  return ReleaseDescriptor();
}

// --- HostLookup --------------------------------------------------------------

// Shared with the resolving thread, which only keeps it alive; `lookup` is
// read and cleared on the starting thread alone.
struct HostLookup::Link {
  HostLookup* lookup = nullptr;
};

std::unique_ptr<HostLookup> HostLookup::Start(const QByteArray& hostName, Done done) {
  std::unique_ptr<HostLookup> lookup(new HostLookup(std::move(done)));
  QObject* const home = QCoreApplication::instance();
  QThreadPool::globalInstance()->start([name = hostName, link = lookup->m_link, home] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    quint32 address = 0;
    int error = wsa::BadAddress;  // a name that does not resolve
    if (::getaddrinfo(name.constData(), nullptr, &hints, &found) == 0 && found) {
      address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
      error = wsa::NoError;
    }
    if (found) ::freeaddrinfo(found);
    QMetaObject::invokeMethod(
        home,
        [link, address, error] {
          if (link->lookup) link->lookup->Finish(address, error);
        },
        Qt::QueuedConnection);
  });
  return lookup;
}

HostLookup::HostLookup(Done done) : m_done(std::move(done)), m_link(std::make_shared<Link>()) {
  m_link->lookup = this;
}

HostLookup::~HostLookup() { m_link->lookup = nullptr; }

void HostLookup::Finish(quint32 address, int errorCode) {
  m_link->lookup = nullptr;
  // The callback may free this lookup: keep the function on the stack.
  const Done done = std::move(m_done);
  if (done) done(address, errorCode);
}

// --- Addresses ---------------------------------------------------------------

quint32 ParseDottedAddress(const QByteArray& text) { return ::inet_addr(text.constData()); }

QByteArray DottedAddress(quint32 addressNetworkOrder) {
  in_addr address{};
  address.s_addr = addressNetworkOrder;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return QByteArray(text);
}

QByteArray LocalHostName(int& errorCode) {
  char name[260] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    errorCode = LastSocketError();
    return {};
  }
  errorCode = wsa::NoError;
  return QByteArray(name);
}

QByteArray LocalIPv4Address(int& errorCode) {
  const QByteArray name = LocalHostName(errorCode);
  if (errorCode != wsa::NoError) return {};

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.constData(), nullptr, &hints, &found) != 0 || !found) return {};
  std::optional<quint32> chosen;
  for (const addrinfo* entry = found; entry && !chosen; entry = entry->ai_next) {
    const quint32 address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    if (!IsLoopback(address)) chosen = address;
  }
  ::freeaddrinfo(found);
  if (chosen) return DottedAddress(*chosen);

  // The name stands only for this machine's loopback (as Debian maps it to
  // 127.0.1.1), which no peer can reach: take a real interface instead.
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) == 0) {
    for (const ifaddrs* entry = interfaces; entry && !chosen; entry = entry->ifa_next) {
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
      if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
      const quint32 address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
      if (!IsLoopback(address)) chosen = address;
    }
    ::freeifaddrs(interfaces);
  }
  return chosen ? DottedAddress(*chosen) : QByteArray("127.0.0.1");
}

}  // namespace vilkkula
