/*
 * Opens blocking TCP connections over loopback and moves length-prefixed frames across them. Frame
 * builds the bytes that WriteAll sends, and ReadFrame takes such bytes apart with two ReadAll
 * calls, header first. The receive timeout set in Connect acts inside those reads, so a silent
 * peer ends in -1.
 */
#include "RawPeer.h"

#include "PacketFrame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vilkkula {

namespace {
// Lengths on the wire count the 8-byte header too: a full 4 MiB payload reads as 4194312.
constexpr qint64 kMaxFrame = 8 + 4 * 1024 * 1024;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

bool WriteAll(int fd, const QByteArray& bytes) {
  qsizetype at = 0;
  while (at < bytes.size()) {
    // May take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a broken connection into
    // an error instead of SIGPIPE.
    const ssize_t sent = ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += sent;
  }
  return true;
}

bool ReadAll(int fd, char* out, qint64 count) {
  while (count > 0) {
    const ssize_t got = ::recv(fd, out, size_t(count), 0);
    if (got <= 0) return false;
    out += got;
    count -= got;
  }
  return true;
}

qint32 ReadFrame(int fd, QByteArray& payload) {
  char header[8];
  if (!ReadAll(fd, header, 8)) return -1;
  const qint32 size = ReadInt32LE(header);
  // Checked before the resize: 8 means an empty payload, 7 would give -1 bytes.
  if (size < 8 || size > kMaxFrame) return -1;
  payload.resize(size - 8);
  if (!ReadAll(fd, payload.data(), size - 8)) return -1;
  return ReadInt32LE(header + 4);
}

QByteArray Frame(qint32 id, const QByteArray& payload) {
  QByteArray frame;
  AppendInt32LE(frame, qint32(8 + payload.size()));
  AppendInt32LE(frame, id);
  return frame + payload;
}

Fd Connect(const std::string& from, quint16 port, ConnectOptions options) {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Set before connecting, since TCP settles its window scale in the handshake.
  if (options.ReceiveBuffer > 0) {
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUF, &options.ReceiveBuffer, sizeof options.ReceiveBuffer);
  }
  const timeval wait{options.ReceiveTimeoutSeconds, 0};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // The port stays 0, so bind fixes the source address and the kernel picks the port.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    return Fd();
  }
  return socket;
}

quint16 FreePort() {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace vilkkula
