#pragma once

// The protocol's stream transfer as a plain stop-and-wait loop over blocking
// loopback sockets: the receiver asks, the sender answers with one framed
// data packet. No event loop, no buffering beyond the kernel's: the floor any
// implementation of the protocol stands on.

#include "PacketFrame.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vilkkula::bench {

inline sockaddr_in LoopbackAddress(quint16 port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

inline void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A socket listening on 127.0.0.1:port (0: any free port); -1 on failure.
inline int ListenOnLoopback(quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    return -1;
  }
  return fd;
}

inline quint16 LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A connected socket with TCP_NODELAY; -1 on failure.
inline int ConnectToLoopback(quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  NoDelay(fd);
  return fd;
}

// False once the peer has closed or the connection failed.
inline bool ReadExactly(int fd, char* buffer, qint64 count) {
  while (count > 0) {
    const ssize_t n = ::recv(fd, buffer, size_t(count), 0);
    if (n <= 0) return false;
    buffer += n;
    count -= n;
  }
  return true;
}

inline bool WriteExactly(int fd, const char* buffer, qint64 count) {
  while (count > 0) {
    const ssize_t n = ::send(fd, buffer, size_t(count), MSG_NOSIGNAL);
    if (n <= 0) return false;
    buffer += n;
    count -= n;
  }
  return true;
}

// Sends the stream a data packet at a time: the first at once, each further
// one when the receiver asks with pidNextPacket, until it says anything else.
// fill(buffer, count) puts up to count next bytes of the stream in buffer and
// returns how many.
template <class Fill>
bool ServeStream(int fd, qint32 packetSize, Fill&& fill) {
  QByteArray frame(packetSize + kFrameHeaderSize, Qt::Uninitialized);
  char request[kFrameHeaderSize];
  do {
    const qint64 chunk = fill(frame.data() + kFrameHeaderSize, qint64(packetSize));
    if (chunk < 0) return false;
    WriteFrameHeader(frame.data(), qint32(chunk + kFrameHeaderSize), pidStreamData);
    if (!WriteExactly(fd, frame.constData(), chunk + kFrameHeaderSize)) return false;
  } while (ReadExactly(fd, request, kFrameHeaderSize) && ReadInt32LE(request + 4) == pidNextPacket);
  return true;
}

// Takes data packets of at most packetSize bytes until size bytes are in,
// answering each with pidNextPacket and the last with pidStreamReceived.
// store(bytes, count) takes each packet's bytes and says whether it could.
template <class Store>
bool ReceiveStream(int fd, qint32 packetSize, qint64 size, Store&& store) {
  QByteArray payload(packetSize, Qt::Uninitialized);
  qint64 received = 0;
  char header[kFrameHeaderSize];
  while (received < size && ReadExactly(fd, header, kFrameHeaderSize)) {
    const qint32 count = ReadInt32LE(header) - kFrameHeaderSize;
    if (count < 0 || count > packetSize || !ReadExactly(fd, payload.data(), count) || !store(payload.constData(), count)) {
      return false;
    }
    received += count;
    char answer[kFrameHeaderSize];
    WriteFrameHeader(answer, kFrameHeaderSize, received < size ? pidNextPacket : pidStreamReceived);
    if (!WriteExactly(fd, answer, kFrameHeaderSize)) return false;
  }
  return received == size;
}

}  // namespace vilkkula::bench
