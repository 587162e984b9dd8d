// A file from one process to another on loopback as a plain stop-and-wait
// loop over blocking sockets, with the protocol's frames and rhythm: the
// sender offers the file (pidNewStream), the receiver accepts with its packet
// size (pidAcceptStream), then asks for each data packet in turn. The
// reference that cli-bench.sh sets vilkkula-cli beside.
//
//   stop-and-wait free-port
//       prints a loopback port that is free now
//   stop-and-wait send FILE PORT
//       listens on 127.0.0.1:PORT, says "listening" on standard output once
//       it does, and sends FILE to the first receiver
//   stop-and-wait receive PORT PACKET-SIZE FILE
//       receives into FILE, replacing it

#include "StopAndWait.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace vilkkula;
using namespace vilkkula::bench;

namespace {

// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

int Fail(const char* what) {
  std::perror(what);
  return 1;
}

int Send(const char* path, quint16 port) {
  const Descriptor file(::open(path, O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return Fail(path);
  const off_t size = ::lseek(file.Get(), 0, SEEK_END);
  ::lseek(file.Get(), 0, SEEK_SET);
  const Descriptor listener(ListenOnLoopback(port));
  if (listener.Get() < 0) return Fail("listen");
  std::printf("listening on port %u\n", unsigned(LocalPort(listener.Get())));
  std::fflush(stdout);

  const Descriptor peer(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (peer.Get() < 0) return Fail("accept");
  NoDelay(peer.Get());
  const QByteArray offer = EncodeFrame(MakePacket(4, pidNewStream, EncodeNewStream(qint32(size), {})));
  char acceptance[kFrameHeaderSize + 4];
  if (!WriteExactly(peer.Get(), offer.constData(), offer.size()) ||
      !ReadExactly(peer.Get(), acceptance, sizeof acceptance) || ReadInt32LE(acceptance + 4) != pidAcceptStream) {
    return Fail("offer");
  }
  const qint32 packetSize = ReadInt32LE(acceptance + kFrameHeaderSize);
  if (packetSize <= 0) return Fail("packet size");
  const bool served = ServeStream(peer.Get(), packetSize, [&](char* out, qint64 count) {
    return qint64(::read(file.Get(), out, size_t(count)));
  });
  return served ? 0 : Fail("send");
}

int Receive(quint16 port, qint32 packetSize, const char* path) {
  const Descriptor file(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.Get() < 0) return Fail(path);
  const Descriptor peer(ConnectToLoopback(port));
  if (peer.Get() < 0) return Fail("connect");
  char offer[kFrameHeaderSize + 4];
  if (!ReadExactly(peer.Get(), offer, sizeof offer) || ReadInt32LE(offer + 4) != pidNewStream) return Fail("offer");
  const qint32 size = ReadInt32LE(offer + kFrameHeaderSize);
  const QByteArray acceptance = EncodeFrame(MakePacket(4, pidAcceptStream, EncodeAcceptStream(packetSize)));
  if (!WriteExactly(peer.Get(), acceptance.constData(), acceptance.size())) return Fail("accept");
  const bool whole = ReceiveStream(peer.Get(), packetSize, size, [&](const char* bytes, qint64 count) {
    return ::write(file.Get(), bytes, size_t(count)) == ssize_t(count);
  });
  return whole ? 0 : Fail("receive");
}

int FreePort() {
  const Descriptor listener(ListenOnLoopback(0));
  if (listener.Get() < 0) return Fail("listen");
  std::printf("%u\n", unsigned(LocalPort(listener.Get())));
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: stop-and-wait free-port\n"
               "       stop-and-wait send FILE PORT\n"
               "       stop-and-wait receive PORT PACKET-SIZE FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "free-port" && argc == 2) return FreePort();
  if (mode == "send" && argc == 4) return Send(argv[2], quint16(std::atoi(argv[3])));
  if (mode == "receive" && argc == 5) {
    const int packetSize = std::atoi(argv[3]);
    return packetSize > 0 ? Receive(quint16(std::atoi(argv[2])), packetSize, argv[4]) : Usage();
  }
  return Usage();
}
