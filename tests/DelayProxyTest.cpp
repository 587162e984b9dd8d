// The latency benchmark's relay (bench/DelayProxy.cpp), run as its own
// process between raw sockets on loopback: bytes arrive whole and in order
// both ways, an end of stream is passed on after the bytes before it,
// --reset-every breaks each connection after that many bytes, and a target
// that refuses makes the path refuse too. No timing is checked: the delays
// only have to keep order.

#include "TestSupport.h"

#include <QProcess>
#include <QtTest>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

using namespace vilkkula::test;

namespace {

// A delay-proxy running until the test ends.
class DelayProxy {
 public:
  explicit DelayProxy(const QStringList& arguments) {
    m_process.start(QStringLiteral(DELAY_PROXY), arguments);
    if (!m_process.waitForStarted(kWaitMs)) return;
    QDeadlineTimer deadline(kWaitMs);
    while (!m_process.canReadLine() && m_process.waitForReadyRead(int(deadline.remainingTime()))) {
    }
    const QList<QByteArray> words = m_process.readLine().trimmed().split(' ');
    if (words.size() == 2 && words[0] == "listening") m_port = quint16(words[1].toUInt());
  }
  ~DelayProxy() {
    m_process.terminate();
    if (!m_process.waitForFinished(kWaitMs)) m_process.kill();
    m_process.waitForFinished();
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  quint16 Port() const { return m_port; }

 private:
  QProcess m_process;
  quint16 m_port = 0;
};

// Bytes that differ from position to position, unlike any repeated block.
QByteArray Pattern(qsizetype size, quint32 seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  quint32 state = seed;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = char(state >> 24);
  }
  return bytes;
}

// One way of a connection: what is to go from one socket, and what has come
// out of the other.
struct Flow {
  int From;
  int To;
  QByteArray Bytes;
  qsizetype Sent = 0;
  QByteArray Received;
  bool Done() const { return Received.size() >= Bytes.size(); }
};

// Sends and takes both flows at once, as far as they go: a side that only
// sent, with the relay holding little, would stall.
bool Exchange(Flow& one, Flow& other) {
  QDeadlineTimer deadline(kWaitMs);
  char buffer[65536];
  while (!(one.Done() && other.Done())) {
    if (deadline.hasExpired()) return false;
    pollfd waits[4];
    nfds_t count = 0;
    for (const Flow* flow : {&one, &other}) {
      if (flow->Sent < flow->Bytes.size()) waits[count++] = {flow->From, POLLOUT, 0};
      if (!flow->Done()) waits[count++] = {flow->To, POLLIN, 0};
    }
    if (::poll(waits, count, 100) < 0 && errno != EINTR) return false;
    for (Flow* flow : {&one, &other}) {
      if (flow->Sent < flow->Bytes.size()) {
        const ssize_t n = ::send(flow->From, flow->Bytes.constData() + flow->Sent,
                                 size_t(std::min<qsizetype>(flow->Bytes.size() - flow->Sent, 32768)),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) flow->Sent += n;
      }
      const ssize_t n = ::recv(flow->To, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        flow->Received.append(buffer, n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (!flow->Done()) return false;  // ended early
      }
    }
  }
  return true;
}

// What arrives on a socket until it ends, and how it ended: 0 for an
// orderly end of stream, else the error (ECONNRESET for a reset); ETIMEDOUT
// when it did not end in time.
struct Ending {
  QByteArray Bytes;
  int Error = ETIMEDOUT;
};

Ending ReadToEnd(int fd) {
  Ending ending;
  QDeadlineTimer deadline(kWaitMs);
  char buffer[65536];
  while (!deadline.hasExpired()) {
    pollfd wait{fd, POLLIN, 0};
    ::poll(&wait, 1, 100);
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      ending.Bytes.append(buffer, n);
    } else if (n == 0) {
      ending.Error = 0;
      return ending;
    } else if (errno != EAGAIN && errno != EINTR) {
      ending.Error = errno;
      return ending;
    }
  }
  return ending;
}

bool SendAll(int fd, const QByteArray& bytes) {
  qsizetype sent = 0;
  QDeadlineTimer deadline(kWaitMs);
  while (sent < bytes.size() && !deadline.hasExpired()) {
    pollfd wait{fd, POLLOUT, 0};
    ::poll(&wait, 1, 100);
    const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += n;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ENOTCONN) {
      return false;
    }
  }
  return sent == bytes.size();
}

}  // namespace

class DelayProxyTest : public QObject {
  Q_OBJECT

 private slots:
  // A buffer that holds a small part of what goes, and is no power of two,
  // so that the ring wraps at odd places and the relay has to stop reading
  // and go on again many times; the delay and the rate make it keep bytes
  // back by time as well.
  void BytesArriveWholeAndInOrderBothWays() {
    RawListener target;
    DelayProxy proxy({"--target", QString::number(target.Port()), "--rtt", "1", "--rate", "200M", "--buffer", "100003"});
    QVERIFY(proxy.Port() != 0);
    RawSocket client = RawSocket::ConnectTo(proxy.Port());
    RawSocket server = target.Accept();
    QVERIFY(server.IsOpen());

    Flow up{client.Handle(), server.Handle(), Pattern(3 * 1024 * 1024 + 17, 1), 0, {}};
    Flow down{server.Handle(), client.Handle(), Pattern(2 * 1024 * 1024 + 5, 2), 0, {}};
    QVERIFY(Exchange(up, down));
    QVERIFY(up.Received == up.Bytes);
    QVERIFY(down.Received == down.Bytes);
  }

  // Each side's shutdown reaches the other after its bytes, and the other
  // way stays open meanwhile.
  void HalfCloseIsPassedOnAfterTheBytes() {
    RawListener target;
    DelayProxy proxy({"--target", QString::number(target.Port()), "--rtt", "2"});
    QVERIFY(proxy.Port() != 0);
    RawSocket client = RawSocket::ConnectTo(proxy.Port());
    RawSocket server = target.Accept();
    QVERIFY(server.IsOpen());

    const QByteArray question = Pattern(200000, 3);
    QVERIFY(SendAll(client.Handle(), question));
    QCOMPARE(::shutdown(client.Handle(), SHUT_WR), 0);
    const Ending asked = ReadToEnd(server.Handle());
    QCOMPARE(asked.Error, 0);
    QVERIFY(asked.Bytes == question);

    const QByteArray answer = Pattern(300000, 4);
    QVERIFY(SendAll(server.Handle(), answer));
    QCOMPARE(::shutdown(server.Handle(), SHUT_WR), 0);
    const Ending answered = ReadToEnd(client.Handle());
    QCOMPARE(answered.Error, 0);
    QVERIFY(answered.Bytes == answer);
  }

  // The first N bytes arrive, then both sides are reset; the next
  // connection counts from zero again.
  void ResetEveryBreaksEachConnectionAfterThatManyBytes() {
    RawListener target;
    DelayProxy proxy({"--target", QString::number(target.Port()), "--reset-every", "1000", "--rtt", "0.5"});
    QVERIFY(proxy.Port() != 0);
    for (int connection = 0; connection < 2; ++connection) {
      RawSocket client = RawSocket::ConnectTo(proxy.Port());
      RawSocket server = target.Accept();
      QVERIFY(server.IsOpen());
      const QByteArray bytes = Pattern(3000, quint32(5 + connection));
      SendAll(client.Handle(), bytes);  // may fail once the reset has come

      const Ending server_end = ReadToEnd(server.Handle());
      QCOMPARE(server_end.Error, ECONNRESET);
      QVERIFY(server_end.Bytes == bytes.left(1000));
      const Ending client_end = ReadToEnd(client.Handle());
      QCOMPARE(client_end.Error, ECONNRESET);
      QVERIFY(client_end.Bytes.isEmpty());
    }
  }

  void RefusedTargetEndsTheConnection() {
    DelayProxy proxy({"--target", QString::number(UnusedPort())});
    QVERIFY(proxy.Port() != 0);
    RawSocket client = RawSocket::ConnectTo(proxy.Port());
    const Ending ending = ReadToEnd(client.Handle());
    QVERIFY(ending.Error != ETIMEDOUT);
    QVERIFY(ending.Bytes.isEmpty());
  }

  void UsageErrorsAreRefused() {
    for (const QStringList& arguments : {QStringList{}, QStringList{"--target", "0"},
                                         QStringList{"--target", "1", "--rate", "fast"},
                                         QStringList{"--target", "1", "--rtt", "1k"}, QStringList{"--target"}}) {
      QProcess process;
      process.start(QStringLiteral(DELAY_PROXY), arguments);
      QVERIFY(process.waitForFinished(kWaitMs));
      QCOMPARE(process.exitCode(), 2);
    }
  }
};

QTEST_GUILESS_MAIN(DelayProxyTest)
#include "DelayProxyTest.moc"
