#pragma once

// Helpers shared by the tests: waiting on the event loop, raw peers that
// speak bytes on the wire, and frame building.

#include "ComponentError.h"
#include "PacketFrame.h"
#include "ServerEndpoint.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>

#include <functional>
#include <memory>

namespace vilkkula::test {

// Generous: only a broken build ever waits this long.
inline constexpr int kWaitMs = 20000;

// The message of the ComponentError that action raises; empty when none.
template <class Action>
QString ErrorOf(Action&& action) {
  try {
    action();
  } catch (const ComponentError& error) {
    return error.Message();
  }
  return {};
}

// Bytes written as hexadecimal text; spaces are ignored.
inline QByteArray Hex(const char* text) { return QByteArray::fromHex(text); }

// Runs the event loop until condition holds or the time-out passes.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs);

// The port a listening socket was given (the tests listen on port 0).
quint16 BoundPort(int socket);

QByteArray Frame(qint32 id, const QByteArray& payload = {});
QByteArray FrameWithSize(qint32 size, qint32 id, const QByteArray& payload = {});

// A plain non-blocking TCP socket driven by the test itself, for checking
// exactly what an endpoint puts on the wire and for feeding it bytes.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : m_fd(fd) {}
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;

  // receiveBuffer, when given, keeps the system from taking much on this
  // side's behalf: what such a peer does not read stays with the sender.
  static RawSocket ConnectTo(quint16 port, int receiveBuffer = 0);
  // From a loopback address of its own (127.0.0.0/8), as a peer on another
  // host would come.
  static RawSocket ConnectFrom(const QByteArray& localAddress, quint16 port, int receiveBuffer = 0);

  bool IsOpen() const { return m_fd >= 0; }
  int Handle() const { return m_fd; }
  void Write(const QByteArray& bytes);
  // Exactly count bytes, pumping the event loop meanwhile; fewer on time-out.
  QByteArray Read(qsizetype count, int timeoutMs = kWaitMs);
  // The next whole frame, or an empty array on time-out.
  QByteArray ReadFrame(int timeoutMs = kWaitMs);
  // True once the peer has closed (or reset) the connection.
  bool WaitForClose(int timeoutMs = kWaitMs);
  // Whether the peer has closed by now, without waiting; what arrived is kept.
  bool HasClosed();
  // Whatever has arrived by now, without waiting.
  QByteArray ReadAvailable();
  void Close();
  // Closes with a reset instead of an orderly close.
  void Reset();

 private:
  int m_fd = -1;
  QByteArray m_pending;
  bool m_closed = false;
};

// A raw listening socket on a free loopback port.
class RawListener {
 public:
  RawListener();
  ~RawListener();
  quint16 Port() const { return m_port; }
  int Handle() const { return m_fd; }
  // The next connection, pumping the event loop while waiting.
  RawSocket Accept(int timeoutMs = kWaitMs);
  // Stops listening: connecting to the port is refused from now on.
  void Close();

 private:
  int m_fd = -1;
  quint16 m_port = 0;
};

// A forwarding proxy on a free loopback port, run by the test's own event
// loop: every connection to it is forwarded to the target port. It can flip
// one byte of what flows from the target, to show what catches damage in
// transit, and reset its connections after so many bytes from the target, to
// show what survives a broken link.
class TestProxy {
 public:
  explicit TestProxy(quint16 target);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  quint16 Port() const;
  // Inverts the byte at this offset of each connection's stream from the target.
  void FlipByteAt(qint64 offset);
  // Resets both sides of a connection once this many bytes came from the target.
  void ResetAfter(qint64 bytes);
  // Stops taking bytes from the target once this many came on a connection,
  // so that the target feels a peer that does not read; Release goes on.
  void HoldAfter(qint64 bytes);
  bool Holding() const;
  void Release();
  // Resets both sides of every connection now.
  void ResetAll();
  // Keeps a copy of every byte that passes, both ways, from now on.
  void Record();
  // What passed while recording, each direction of each connection in turn.
  QByteArray Recorded() const;
  // Connections taken so far, and those reset.
  int Connections() const;
  int Resets() const;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

// Starts the server listening on the port it was given (0 picks a free one)
// and reads back the port it got.
[[nodiscard]] bool Listen(TSimpleTCPServerm& server, quint16& port);

// Connects a raw peer, answers the server's request for a name and waits to
// be let in.
[[nodiscard]] bool Register(RawSocket& peer, quint16 port, const QByteArray& userName, int receiveBuffer = 0);
// The same from a loopback address of its own (RawSocket::ConnectFrom).
[[nodiscard]] bool RegisterFrom(RawSocket& peer, const QByteArray& localAddress, quint16 port,
                                const QByteArray& userName);

// A read-only memory stream holding bytes, for the send operations.
std::unique_ptr<QBuffer> OpenBuffer(const QByteArray& bytes);

// A file's contents; empty when it cannot be read.
QByteArray ReadFile(const QString& path);

// A socket buffer so small that the system takes little on a peer's behalf:
// for a peer's receive buffer (RawSocket::ConnectTo) and, with
// ShrinkSendBuffer, for an endpoint's own socket, so that what the peer
// leaves unread stays with the endpoint.
inline constexpr int kSmallSocketBuffer = 4096;
void ShrinkSendBuffer(int socket);

// A port on which nothing listens.
quint16 UnusedPort();

// Raises this process's soft limit on open descriptors to its hard limit,
// for tests that hold hundreds of connections (a soft limit of 1024 is common).
void RaiseDescriptorLimit();

}  // namespace vilkkula::test
