// Times moving a stream from a server to a client on loopback, paced one
// data packet per request as the protocol does it.
//
//   transfer-bench components [MiB] [packet-size]
//       the server and client endpoints in one thread, through the event loop
//   transfer-bench raw [MiB] [packet-size]
//       the same frames and pacing over plain blocking sockets, one thread per
//       side and no event loop: the floor any implementation of the protocol
//       stands on
//
// Both discard what they receive, so the figure is the transfer path alone.

#include "ClientEndpoint.h"
#include "ServerEndpoint.h"
#include "StopAndWait.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

using namespace vilkkula;
using namespace vilkkula::bench;

namespace {

int Raw(const QByteArray& data, qint32 packetSize) {
  const int listener = ListenOnLoopback(0);
  std::thread sender([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    NoDelay(fd);
    qint64 position = 0;
    ServeStream(fd, packetSize, [&](char* out, qint64 count) {
      count = std::min<qint64>(count, data.size() - position);
      std::memcpy(out, data.constData() + position, size_t(count));
      position += count;
      return count;
    });
    ::close(fd);
  });

  const int fd = ConnectToLoopback(LocalPort(listener));
  const bool whole = ReceiveStream(fd, packetSize, data.size(), [](const char*, qint64) { return true; });
  sender.join();
  ::close(fd);
  ::close(listener);
  return whole ? 0 : 1;
}

int Components(QCoreApplication& application, QByteArray& data, qint32 packetSize) {
  TSimpleTCPServerm server;
  server.SetListen(true);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(server.Socket(), reinterpret_cast<sockaddr*>(&address), &length);

  QBuffer source(&data);
  source.open(QIODevice::ReadOnly);
  qint64 received = 0;
  bool done = false;

  TSimpleTCPClientm client;
  client.SetHost("127.0.0.1");
  client.SetPort(ntohs(address.sin_port));
  client.SetUserName("User1");
  client.SetRoom("Room1");
  client.OnNewStreamComing = [&](qint32, const QByteArray&, bool& accept, qint32& size) {
    accept = true;
    size = packetSize;
  };
  client.OnPacketCome = [&](QBuffer&, qint32 size) { received += size; };
  server.OnServerGetUserName = [&](TSimpleTCPServerClient& connection, bool&, const QByteArray&, const QByteArray&) {
    server.OfferStream(connection, qint32(data.size()), "bench.bin");
  };
  server.OnClientAcceptStream = [&](TCustomSimpleSocketm& connection) {
    server.SendStream(static_cast<TSimpleTCPServerClient&>(connection), &source, qint32(data.size()));
  };
  server.OnClientReceivedStream = [&](TSimpleTCPServerClient&) {
    done = true;
    application.quit();
  };
  client.SetConnected(true);
  application.exec();
  return done && received == data.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication application(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  const QString mode = arguments.value(1, QStringLiteral("components"));
  const qint64 mebibytes = arguments.value(2, QStringLiteral("256")).toLongLong();
  const qint32 packetSize = arguments.value(3, QStringLiteral("15360")).toInt();
  if ((mode != QLatin1String("components") && mode != QLatin1String("raw")) || mebibytes <= 0 ||
      mebibytes >= 2048 || packetSize <= 0) {
    std::fprintf(stderr, "usage: transfer-bench components|raw [MiB] [packet-size]\n");
    return 2;
  }
  QByteArray data(mebibytes * 1024 * 1024, 'x');

  QElapsedTimer timer;
  timer.start();
  const int result = mode == QLatin1String("raw") ? Raw(data, packetSize) : Components(application, data, packetSize);
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  const double packets = double(data.size() + packetSize - 1) / packetSize;
  std::printf("%s: %lld MiB in %.3f s, %.1f MiB/s, %.2f us per packet\n", qPrintable(mode),
              static_cast<long long>(mebibytes), seconds, double(mebibytes) / seconds, seconds * 1e6 / packets);
  return result;
}
