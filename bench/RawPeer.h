#pragma once

// A peer on a bare blocking socket, for benchmarks that need many of them
// cheaply: framed packets written and read by hand, no event loop.

#include <QByteArray>

#include <string>
#include <utility>

namespace vilkkula {

// A socket that is closed when it goes; movable, so many fit in a vector.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Fd();
};

bool WriteAll(int fd, const QByteArray& bytes);
bool ReadAll(int fd, char* out, qint64 count);
// The next frame's id and payload; id -1 on failure or a frame above 4 MiB.
qint32 ReadFrame(int fd, QByteArray& payload);
QByteArray Frame(qint32 id, const QByteArray& payload = {});

struct ConnectOptions {
  int ReceiveTimeoutSeconds = 120;
  int ReceiveBuffer = 0;  // bytes; 0 keeps the system's
};
// A connection from the loopback address `from` to 127.0.0.1:port; fd -1 on failure.
Fd Connect(const std::string& from, quint16 port, ConnectOptions options = {});
// A port on 127.0.0.1 that was free a moment ago.
quint16 FreePort();

}  // namespace vilkkula
