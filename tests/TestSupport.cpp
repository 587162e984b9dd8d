#include "TestSupport.h"

#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

quint16 BoundPort(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

QByteArray FrameWithSize(qint32 size, qint32 id, const QByteArray& payload) {
  QByteArray frame;
  AppendInt32LE(frame, size);
  AppendInt32LE(frame, id);
  frame.append(payload);
  return frame;
}

QByteArray Frame(qint32 id, const QByteArray& payload) {
  return FrameWithSize(qint32(payload.size() + kFrameHeaderSize), id, payload);
}

// --- RawSocket ---------------------------------------------------------------

RawSocket::~RawSocket() { Close(); }

RawSocket::RawSocket(RawSocket&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_pending(std::move(other.m_pending)), m_closed(other.m_closed) {}

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
    m_pending = std::move(other.m_pending);
    m_closed = other.m_closed;
  }
  return *this;
}

namespace {

RawSocket Connect(quint16 port, int receiveBuffer, const QByteArray& localAddress) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Before the connect, so that the window offered is small from the start.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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
      PumpOnce();
    }
  }
}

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

QByteArray RawSocket::ReadFrame(int timeoutMs) {
  QByteArray header = Read(kFrameHeaderSize, timeoutMs);
  if (header.size() < kFrameHeaderSize) {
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
    m_pending.append(ReadAvailable());
    if (m_closed) return true;
    PumpOnce();
  }
  return false;
}

bool RawSocket::HasClosed() {
  m_pending.append(ReadAvailable());
  return m_closed;
}

void RawSocket::Close() {
  if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

void RawSocket::Reset() {
  if (m_fd < 0) return;
  const linger hard{1, 0};
  ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

// --- RawListener -------------------------------------------------------------

RawListener::RawListener() {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(0);
  ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::listen(m_fd, 5);
  m_port = BoundPort(m_fd);
}

RawListener::~RawListener() {
  if (m_fd >= 0) ::close(m_fd);
}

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

bool AnswerAndWait(RawSocket& peer, const QByteArray& userName) {
  if (peer.ReadFrame() != Frame(pidRequestUserName)) return false;
  peer.Write(Frame(pidUserName, EncodeUserName(userName, "room")));
  return peer.ReadFrame() == Frame(pidAccepted);
}

}  // namespace

bool Register(RawSocket& peer, quint16 port, const QByteArray& userName, int receiveBuffer) {
  peer = RawSocket::ConnectTo(port, receiveBuffer);
  return AnswerAndWait(peer, userName);
}

bool RegisterFrom(RawSocket& peer, const QByteArray& localAddress, quint16 port, const QByteArray& userName) {
  peer = RawSocket::ConnectFrom(localAddress, port);
  return AnswerAndWait(peer, userName);
}

std::unique_ptr<QBuffer> OpenBuffer(const QByteArray& bytes) {
  auto buffer = std::make_unique<QBuffer>();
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
  const quint16 port = BoundPort(fd);
  ::close(fd);  // bound but never listening: a connect to it is refused
  return port;
}

void ShrinkSendBuffer(int socket) {
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &kSmallSocketBuffer, sizeof kSmallSocketBuffer);
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace vilkkula::test
