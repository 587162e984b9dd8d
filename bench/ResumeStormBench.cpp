// A storm of resume requests beside an honest resume, against
// `vilkkula-cli send --keep-serving` of a large file. An honest receiver
// takes the file's first HONEST-MIB and breaks off (a reset), keeping its
// resume token. Then STORMERS receivers answer the offer at once, each with
// a request far into the file, past anything the sender has read, with a
// digest that will not match, and stay connected. The honest receiver comes
// back with its token; the time from its request to the sender's Start is
// its answer time. The sender's processor time (user + system) is taken
// over the storm until every stormer was answered, and again over a few
// seconds with the stormers still connected.
//
//   resume-storm-bench VILKKULA-CLI [FILE-MIB [STORMERS [HONEST-MIB [spread|one]]]]
//
// FILE-MIB 1024, STORMERS 32, HONEST-MIB 256 and spread unless given:
// stormers from 127.0.0.2 on, one address each (one: all from 127.0.0.2).
// The file goes to TMPDIR, /dev/shm when unset. Run under `taskset -c 0`
// to give the sender, the stormers and the bench one processor.

#include "ExtensionPackets.h"
#include "PacketFrame.h"
#include "RawPeer.h"
#include "Sha256.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

using namespace vilkkula;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
using Clock = std::chrono::steady_clock;

// Ends a connection as a crash or a lost network would: a reset.
void Reset(Fd& socket) {
  const linger now{1, 0};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  socket = Fd();
}

// User and system time of a process, in seconds.
double ProcessorTime(pid_t pid) {
  FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!stat) return -1;
  char line[1024];
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  if (!read) return -1;
  // After the command's closing parenthesis: state, then fields 4 to 13,
  // then utime and stime.
  const char* at = std::strrchr(line, ')');
  if (!at) return -1;
  unsigned long long user = 0, system = 0;
  if (std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) return -1;
  return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

// Registers as name, agreeing on every capability, and reads up to the
// sender's offer.
bool Register(Fd& socket, const QByteArray& name, ExtOffer& offer) {
  QByteArray payload;
  if (ReadFrame(socket.fd, payload) != pidRequestUserName) return false;
  if (!WriteAll(socket.fd, Frame(pidExtHello, EncodeHello({kExtensionVersion, kAllCapabilities})) +
                               Frame(pidUserName, EncodeUserName(name, "room")))) {
    return false;
  }
  for (qint32 id = 0; id != pidExtOffer;) {
    id = ReadFrame(socket.fd, payload);
    if (id < 0) return false;
    if (id == pidExtOffer) offer = DecodeOffer(payload);
  }
  return true;
}

QByteArray Request(qint64 offset, const QByteArray& digest, const QByteArray& name, std::optional<QByteArray> token) {
  return Frame(pidExtRequest, EncodeRequest({offset, qint32(kMiB), digest, name, std::move(token)}));
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s VILKKULA-CLI [FILE-MIB [STORMERS [HONEST-MIB [spread|one]]]]\n", argv[0]);
    return 2;
  }
  const qint64 fileBytes = (argc > 2 ? std::atoll(argv[2]) : 1024) * kMiB;
  const int stormers = argc > 3 ? std::atoi(argv[3]) : 32;
  const qint64 honestBytes = (argc > 4 ? std::atoll(argv[4]) : 256) * kMiB;
  const bool oneAddress = argc > 5 && std::string(argv[5]) == "one";
  std::signal(SIGPIPE, SIG_IGN);

  const char* const tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/dev/shm";
  std::string folder = std::string(tmp) + "/resume-storm-XXXXXX";
  if (!::mkdtemp(folder.data())) return 1;
  const std::string file = folder + "/myrsky.bin";
  {
    const Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    QByteArray block(kMiB, Qt::Uninitialized);
    for (qint64 mib = 0; mib < fileBytes / kMiB; ++mib) {
      for (qsizetype at = 0; at < block.size(); at += 8) std::memcpy(block.data() + at, &mib, 8);
      if (::write(out.fd, block.constData(), size_t(block.size())) != block.size()) return 1;
    }
  }
  const quint16 port = FreePort();
  const std::string portText = std::to_string(port);
  std::vector<char*> arguments{argv[1], const_cast<char*>("send"), const_cast<char*>(file.c_str()),
                               const_cast<char*>("--port"), const_cast<char*>(portText.c_str()),
                               const_cast<char*>("--keep-serving"), const_cast<char*>("--timeout"),
                               const_cast<char*>("600"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t sender = 0;
  if (posix_spawn(&sender, argv[1], &actions, nullptr, arguments.data(), environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const auto finish = [&](int code) {
    ::kill(sender, SIGINT);
    ::waitpid(sender, &status, 0);
    ::unlink(file.c_str());
    ::rmdir(folder.c_str());
    return code;
  };
  for (int tries = 0; tries < 500; ++tries) {
    if (Connect("127.0.0.1", port).fd >= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The honest receiver's first part, then its break.
  ExtOffer offer;
  QByteArray payload;
  Fd honest = Connect("127.0.0.1", port);
  if (!Register(honest, "User1", offer)) return finish(1);
  WriteAll(honest.fd, Request(0, Sha256().Digest(), offer.Name, std::nullopt));
  QByteArray token;
  Sha256 prefix;
  while (prefix.Length() < honestBytes) {
    const qint32 id = ReadFrame(honest.fd, payload);
    if (id < 0) return finish(1);
    if (id == pidExtResumeToken) token = payload;
    if (id == pidExtData) prefix.Add(payload);
  }
  if (token.isEmpty()) return finish(1);
  Reset(honest);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The storm: every stormer asks as soon as it is offered the file.
  const double processorBefore = ProcessorTime(sender);
  const auto stormStart = Clock::now();
  std::vector<Fd> storm;
  for (int index = 0; index < stormers; ++index) {
    const std::string from = oneAddress ? "127.0.0.2" : "127.0.0." + std::to_string(2 + index % 250);
    Fd socket = Connect(from, port);
    ExtOffer offered;
    if (socket.fd < 0 || !Register(socket, "Myrsky" + QByteArray::number(index), offered)) return finish(1);
    WriteAll(socket.fd, Request(fileBytes - index * 4097, Sha256::Of("eri"), offered.Name, std::nullopt));
    storm.push_back(std::move(socket));
  }

  // The honest receiver's return, with its token.
  honest = Connect("127.0.0.1", port);
  if (!Register(honest, "User1", offer)) return finish(1);
  WriteAll(honest.fd, Frame(pidExtDecline));
  const auto asked = Clock::now();
  WriteAll(honest.fd, Request(prefix.Length(), prefix.Digest(), offer.Name, token));
  qint32 answer = 0;
  while (answer != pidExtStart && answer != pidExtRefuse && answer >= 0) answer = ReadFrame(honest.fd, payload);
  const double answerTime = Seconds(Clock::now() - asked);
  Reset(honest);  // what streaming the rest costs is not the storm's

  int refused = 0;
  for (Fd& socket : storm) {
    qint32 id = 0;
    while (id >= 0 && id != pidExtRefuse && id != pidExtStart) id = ReadFrame(socket.fd, payload);
    if (id == pidExtRefuse) ++refused;
  }
  const double stormTime = Seconds(Clock::now() - stormStart);
  const double processorStorm = ProcessorTime(sender);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double processorAfter = ProcessorTime(sender);
  std::printf("%lld MiB, %d stormers (%s), honest at %lld MiB: honest answered (%s) in %.3f s; %d stormers refused "
              "within %.2f s; sender processor time %.2f s over the storm, %.2f s over 5 s more with the "
              "stormers connected\n",
              fileBytes / kMiB, stormers, oneAddress ? "one address" : "an address each", honestBytes / kMiB,
              answer == pidExtStart ? "started" : "refused", answerTime, refused, stormTime,
              processorStorm - processorBefore, processorAfter - processorStorm);
  storm.clear();
  return finish(answer == pidExtStart ? 0 : 1);
}
