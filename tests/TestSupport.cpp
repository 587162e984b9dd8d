/*
 * Drives a TCP server from within the test's own thread, through plain non-blocking sockets and a
 * relay that can damage, stall or break a connection. Nothing here blocks in a system call for
 * long: a raw socket that must wait runs the Qt event loop for a moment and tries again, which
 * lets notifier-driven code such as the relay make progress. Bytes received but not yet asked for
 * stay in the socket's pending buffer, shared by the reading and close-detecting methods. The
 * relay's settings are shared by its links, while byte counts belong to one direction of one link.
 */
#include "TestSupport.h"

#include <QFile>

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <utility>

namespace vilkkula::test {

namespace {

sockaddr_in Loopback(quint16 port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

void PumpOnce() {
  QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  QCoreApplication::sendPostedEvents();
}

}  // namespace

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0, and one made true by the last round of events is still seen.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

// Gives the port in host byte order, which is how a caller learns the number the kernel picked
// after a bind to port 0. A failed lookup gives 0.
quint16 BoundPort(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// The size is written as given and not checked against the payload, so the two can disagree.
// Frame() is the variant that computes it.
QByteArray FrameWithSize(qint32 size, qint32 id, const QByteArray& payload) {
  QByteArray frame;
  AppendInt32LE(frame, size);
  AppendInt32LE(frame, id);
  frame.append(payload);
  return frame;
}

QByteArray Frame(qint32 id, const QByteArray& payload) {
  // The size field counts the header as well: a payload of 5 bytes gives kFrameHeaderSize + 5.
  // ReadFrame() subtracts the same amount.
  return FrameWithSize(qint32(payload.size() + kFrameHeaderSize), id, payload);
}

// --- RawSocket ---------------------------------------------------------------

RawSocket::~RawSocket() { Close(); }

// The source is left with descriptor -1, so its destructor closes nothing and the descriptor keeps
// a single owner.
RawSocket::RawSocket(RawSocket&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_pending(std::move(other.m_pending)), m_closed(other.m_closed) {}

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  // Without this test, assigning a socket to itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
    m_pending = std::move(other.m_pending);
    m_closed = other.m_closed;
  }
  return *this;
}

namespace {

// The descriptor is non-blocking, so connect may return while the connection is still being made.
// Write() allows for that by trying again on EAGAIN and ENOTCONN.
RawSocket Connect(quint16 port, int receiveBuffer, const QByteArray& localAddress) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Before the connect, so that the window offered is small from the start.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // Only the local address is fixed; the port stays 0, so the kernel picks one.
  if (!localAddress.isEmpty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, localAddress.constData(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  const sockaddr_in address = Loopback(port);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return RawSocket(fd);
}

}  // namespace

RawSocket RawSocket::ConnectTo(quint16 port, int receiveBuffer) { return Connect(port, receiveBuffer, {}); }

RawSocket RawSocket::ConnectFrom(const QByteArray& localAddress, quint16 port, int receiveBuffer) {
  return Connect(port, receiveBuffer, localAddress);
}

// Loops because send may take just part of the bytes. It ends when everything is handed to the
// kernel, when kWaitMs has passed, or on an error that waiting can't cure. MSG_NOSIGNAL turns a
// write to a closed connection into an error instead of a SIGPIPE that would end the process.
void RawSocket::Write(const QByteArray& bytes) {
  qsizetype written = 0;
  QDeadlineTimer deadline(kWaitMs);
  while (written < bytes.size() && !deadline.hasExpired()) {
    const ssize_t n = ::send(m_fd, bytes.constData() + written, size_t(bytes.size() - written), MSG_NOSIGNAL);
    if (n > 0) {
      written += n;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ENOTCONN) {
      return;
    } else {
      // The send buffer is full or the connection isn't up yet. A receiver served by this thread's
      // event loop can drain its end only if the loop runs here.
      PumpOnce();
    }
  }
}

// Takes the whole pending buffer along with what the kernel holds, and leaves the buffer empty.
// Callers that want to keep the bytes append the result back to m_pending, which preserves their
// order.
QByteArray RawSocket::ReadAvailable() {
  char buffer[65536];
  while (m_fd >= 0 && !m_closed) {
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      m_pending.append(buffer, n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      m_closed = true;
    } else {
      break;
    }
  }
  return std::exchange(m_pending, {});
}

// May return fewer than count bytes, on timeout or when the peer closes. Surplus stays pending:
// with 20 bytes there and a count of 8, 8 are returned and 12 wait for the next call.
QByteArray RawSocket::Read(qsizetype count, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (m_pending.size() < count && !deadline.hasExpired()) {
    m_pending.append(ReadAvailable());
    if (m_pending.size() >= count || m_closed) break;
    PumpOnce();
  }
  const QByteArray result = m_pending.left(count);
  m_pending.remove(0, result.size());
  return result;
}

// Header and payload each get the full timeout, so the call can last about twice timeoutMs. A
// payload cut short is returned as far as it came, and then differs from the expected frame when
// compared.
QByteArray RawSocket::ReadFrame(int timeoutMs) {
  QByteArray header = Read(kFrameHeaderSize, timeoutMs);
  if (header.size() < kFrameHeaderSize) {
    // An incomplete header goes back to the front, so a later call can still read the frame from
    // its start.
    m_pending.prepend(header);
    return {};
  }
  const qint32 size = ReadInt32LE(header.constData());
  const QByteArray payload = Read(size - kFrameHeaderSize, timeoutMs);
  return header + payload;
}

bool RawSocket::WaitForClose(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired()) {
    // Data that arrives before the close is kept, so it can still be read afterwards.
    m_pending.append(ReadAvailable());
    if (m_closed) return true;
    PumpOnce();
  }
  return false;
}

// Looks once, without running the event loop, and keeps what it reads for later calls.
bool RawSocket::HasClosed() {
  m_pending.append(ReadAvailable());
  return m_closed;
}

void RawSocket::Close() {
  if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

void RawSocket::Reset() {
  if (m_fd < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset, so the peer sees an
  // error instead of an orderly end.
  const linger hard{1, 0};
  ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

// --- RawListener -------------------------------------------------------------

RawListener::RawListener() {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port, which is read back once the socket is bound.
  const sockaddr_in address = Loopback(0);
  ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::listen(m_fd, 5);
  m_port = BoundPort(m_fd);
}

RawListener::~RawListener() { Close(); }

void RawListener::Close() {
  if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

// On timeout the result is a socket that isn't open.
RawSocket RawListener::Accept(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired()) {
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return RawSocket(fd);
    PumpOnce();
  }
  return RawSocket();
}

bool Listen(TSimpleTCPServerm& server, quint16& port) {
  server.SetListen(true);
  port = BoundPort(server.Socket());
  return server.Listen() && port != 0;
}

namespace {

// Whole frames are compared, so size, id and payload must match. The answer is sent only after the
// request has arrived.
bool AnswerAndWait(RawSocket& peer, const QByteArray& userName) {
  if (peer.ReadFrame() != Frame(pidRequestUserName)) return false;
  peer.Write(Frame(pidUserName, EncodeUserName(userName, "room")));
  return peer.ReadFrame() == Frame(pidAccepted);
}

}  // namespace

bool Register(RawSocket& peer, quint16 port, const QByteArray& userName, int receiveBuffer) {
  // The new connection is started first; the assignment then closes whatever peer held before.
  peer = RawSocket::ConnectTo(port, receiveBuffer);
  return AnswerAndWait(peer, userName);
}

bool RegisterFrom(RawSocket& peer, const QByteArray& localAddress, quint16 port, const QByteArray& userName) {
  peer = RawSocket::ConnectFrom(localAddress, port);
  return AnswerAndWait(peer, userName);
}

// --- TestProxy ---------------------------------------------------------------

class TestProxy::Impl {
 public:
  explicit Impl(quint16 target) : m_target(target) {
    // Fires from the event loop when a connection waits, so the relay stands still unless the loop
    // runs.
    m_accepted = std::make_unique<QSocketNotifier>(m_listener.Handle(), QSocketNotifier::Read);
    QObject::connect(m_accepted.get(), &QSocketNotifier::activated, [this] { Accept(); });
  }

  // One direction of a connection: what was read from one socket and waits
  // to be written to the other.
  struct Pipe {
    // Borrowed descriptors: the link's two RawSockets own and close them.
    int From = -1;
    int To = -1;
    QByteArray Waiting;
    // Counts bytes read from the source, not bytes delivered. The flip, hold and reset positions
    // are measured against it.
    qint64 Passed = 0;
    QByteArray Recorded;
    bool FromTarget = false;
    bool Closed = false;
    bool Held = false;
    std::unique_ptr<QSocketNotifier> Readable;
    std::unique_ptr<QSocketNotifier> Writable;
  };
  // Members are destroyed in reverse order, so the pipes' notifiers go before the sockets whose
  // descriptors they watch.
  struct Link {
    RawSocket Client;
    RawSocket Target;
    Pipe Up;    // client to target
    Pipe Down;  // target to client
    bool Dead = false;
  };

  void Accept() {
    // One notification may stand for several waiting connections, so they are taken until none is
    // left.
    for (RawSocket client = TakeConnection(); client.IsOpen(); client = TakeConnection()) {
      RawSocket target = RawSocket::ConnectTo(m_target);
      // The link gets its final place in the list before wiring, because the handlers keep
      // references to it and its pipes.
      Link& link = m_links.emplace_back();
      link.Client = std::move(client);
      link.Target = std::move(target);
      Wire(link, link.Up, link.Client.Handle(), link.Target.Handle(), false);
      Wire(link, link.Down, link.Target.Handle(), link.Client.Handle(), true);
      ++m_connections;
    }
  }

  RawSocket TakeConnection() {
    const int fd = ::accept4(m_listener.Handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return fd >= 0 ? RawSocket(fd) : RawSocket();
  }

  void Wire(Link& link, Pipe& pipe, int from, int to, bool fromTarget) {
    pipe.From = from;
    pipe.To = to;
    pipe.FromTarget = fromTarget;
    pipe.Readable = std::make_unique<QSocketNotifier>(from, QSocketNotifier::Read);
    pipe.Writable = std::make_unique<QSocketNotifier>(to, QSocketNotifier::Write);
    // An idle socket is nearly always writable, so this notifier would fire without pause. Flush()
    // enables it only while bytes wait.
    pipe.Writable->setEnabled(false);
    QObject::connect(pipe.Readable.get(), &QSocketNotifier::activated, [this, &link, &pipe] { Read(link, pipe); });
    QObject::connect(pipe.Writable.get(), &QSocketNotifier::activated, [this, &link, &pipe] { Flush(link, pipe); });
  }

  void Read(Link& link, Pipe& pipe) {
    char buffer[65536];
    const ssize_t n = ::recv(pipe.From, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      pipe.Closed = true;
      pipe.Readable->setEnabled(false);
      if (n < 0) {
        Kill(link);
        return;
      }
      // The end of one direction is passed on after its waiting bytes, while the other direction
      // carries on. An error instead breaks both.
      Flush(link, pipe);
      return;
    }
    QByteArray bytes(buffer, n);
    // Finds whether the chosen offset lies in this chunk. With 100 bytes passed, 50 just read and
    // an offset of 120, index 20 has its bits inverted.
    if (pipe.FromTarget && m_flipAt >= pipe.Passed && m_flipAt < pipe.Passed + n) {
      bytes[m_flipAt - pipe.Passed] = char(~bytes[m_flipAt - pipe.Passed]);
    }
    pipe.Passed += n;
    // Recorded after the flip but before the cut at a reset limit, so it can include bytes that
    // are not forwarded.
    if (m_recording) pipe.Recorded.append(bytes);
    pipe.Waiting.append(bytes);
    // The chunk that reaches the limit is still forwarded whole; what stops is further reading,
    // until Release().
    if (pipe.FromTarget && m_holdAfter > 0 && pipe.Passed >= m_holdAfter) {
      pipe.Held = true;
      pipe.Readable->setEnabled(false);
    }
    if (pipe.FromTarget && m_resetAfter > 0 && pipe.Passed >= m_resetAfter) {
      // What came up to the limit goes on first, then the link breaks.
      const qint64 over = pipe.Passed - m_resetAfter;
      // With a limit of 1000 and 1200 bytes passed, the last 200 are dropped and the rest is
      // offered to the client.
      pipe.Waiting.chop(over);
      Flush(link, pipe);
      ++m_resets;
      Kill(link);
      return;
    }
    // Reading pauses while much waits, so that the sender feels the pace.
    if (pipe.Waiting.size() > 1024 * 1024) pipe.Readable->setEnabled(false);
    Flush(link, pipe);
  }

  void Flush(Link& link, Pipe& pipe) {
    if (link.Dead) return;
    while (!pipe.Waiting.isEmpty()) {
      const ssize_t n = ::send(pipe.To, pipe.Waiting.constData(), size_t(pipe.Waiting.size()), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == ENOTCONN)) break;
      if (n < 0) {
        Kill(link);
        return;
      }
      pipe.Waiting.remove(0, n);
    }
    // Whatever the kernel didn't take is sent when the socket becomes writable again.
    pipe.Writable->setEnabled(!pipe.Waiting.isEmpty());
    // Undoes the pause made in Read() once the backlog is down to the limit, but must not restart
    // a direction that has ended or is held.
    if (pipe.Waiting.size() <= 1024 * 1024 && !pipe.Closed && !pipe.Held) pipe.Readable->setEnabled(true);
    // Shuts only the sending side, and only once nothing waits, so the receiver gets the last
    // bytes before the end of the stream.
    if (pipe.Closed && pipe.Waiting.isEmpty()) ::shutdown(pipe.To, SHUT_WR);
  }

  // Resets both sides and stops listening to them.
  void Kill(Link& link) {
    if (link.Dead) return;
    link.Dead = true;
    // The notifiers go before their descriptors, later: one of them may be
    // the caller.
    for (Pipe* pipe : {&link.Up, &link.Down}) {
      pipe->Readable->setEnabled(false);
      pipe->Writable->setEnabled(false);
      pipe->Readable.release()->deleteLater();
      pipe->Writable.release()->deleteLater();
    }
    link.Client.Reset();
    link.Target.Reset();
  }

  RawListener m_listener;
  // Declared after the listener, so it is destroyed first, while the descriptor it watches is
  // still open.
  std::unique_ptr<QSocketNotifier> m_accepted;
  const quint16 m_target;
  std::list<Link> m_links;  // stable addresses for the notifiers' handlers
  // -1 matches no offset, since counts start at 0. For the two limits below, 0 means off.
  qint64 m_flipAt = -1;
  qint64 m_resetAfter = 0;
  qint64 m_holdAfter = 0;
  bool m_recording = false;
  int m_connections = 0;
  int m_resets = 0;
};

TestProxy::TestProxy(quint16 target) : m_impl(std::make_unique<Impl>(target)) {}
TestProxy::~TestProxy() = default;
quint16 TestProxy::Port() const { return m_impl->m_listener.Port(); }
void TestProxy::FlipByteAt(qint64 offset) { m_impl->m_flipAt = offset; }
void TestProxy::ResetAfter(qint64 bytes) { m_impl->m_resetAfter = bytes; }
int TestProxy::Connections() const { return m_impl->m_connections; }
int TestProxy::Resets() const { return m_impl->m_resets; }
void TestProxy::HoldAfter(qint64 bytes) { m_impl->m_holdAfter = bytes; }
void TestProxy::Record() { m_impl->m_recording = true; }

// Grouped by link in order of acceptance, with each link's upward bytes before its downward ones,
// not in order of time. Broken links are included, as they stay in the list.
QByteArray TestProxy::Recorded() const {
  QByteArray all;
  for (const Impl::Link& link : m_impl->m_links) all += link.Up.Recorded + link.Down.Recorded;
  return all;
}

bool TestProxy::Holding() const {
  return std::any_of(m_impl->m_links.begin(), m_impl->m_links.end(),
                     [](const Impl::Link& link) { return !link.Dead && link.Down.Held; });
}

void TestProxy::Release() {
  // Cleared first, because the byte count is already past the limit and the next read would hold
  // the link again.
  m_impl->m_holdAfter = 0;
  for (Impl::Link& link : m_impl->m_links) {
    if (link.Dead || !link.Down.Held) continue;
    link.Down.Held = false;
    // Sends what still waits and turns reading back on, now that the hold is lifted.
    m_impl->Flush(link, link.Down);
  }
}

void TestProxy::ResetAll() {
  // Links already broken are skipped inside Kill(), and these resets don't add to the Resets()
  // count.
  for (Impl::Link& link : m_impl->m_links) m_impl->Kill(link);
}

std::unique_ptr<QBuffer> OpenBuffer(const QByteArray& bytes) {
  auto buffer = std::make_unique<QBuffer>();
  // The data must be set before opening, as QBuffer refuses to change it while open.
  buffer->setData(bytes);
  buffer->open(QIODevice::ReadOnly);
  return buffer;
}

quint16 UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Free on every address, as a server binds it: a peer bound to another
  // loopback address may hold the port there, also while in TIME_WAIT.
  sockaddr_in address = Loopback(0);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Read before the close, which gives up the binding.
  const quint16 port = BoundPort(fd);
  ::close(fd);  // bound but never listening: a connect to it is refused
  return port;
}

// With little room in the kernel, a sender soon meets a full buffer when its peer doesn't read.
void ShrinkSendBuffer(int socket) {
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &kSmallSocketBuffer, sizeof kSmallSocketBuffer);
}

// Raises the soft limit to the hard one, which a process may do without special rights. If the
// limits can't be read or are already equal, nothing changes.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A file that can't be opened gives the same empty result as an empty file.
QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace vilkkula::test
