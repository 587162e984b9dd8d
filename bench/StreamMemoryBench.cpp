// Resident memory of `vilkkula-cli send --keep-serving` with many receivers
// that speak the extension and stream the file at once: each reads part of
// it and then stops reading (stalled), or stops the transfer (stopped), and
// keeps its connection. The sender's resident memory (VmRSS) is sampled
// before, with everyone registered, and once all have stopped; VmHWM is the
// peak.
//
//   stream-memory-bench VILKKULA-CLI [CONNECTIONS [READ-MIB [MODE]]]
//
// CONNECTIONS 1024 (the sender's own limit), READ-MIB 3 and MODE stalled
// unless given (MODE stalled or stopped). Receivers come from 127.0.0.2 on,
// 32 from each address (the sender's limit per address); the file, 64 MiB,
// goes to TMPDIR.

#include "ExtensionPackets.h"
#include "PacketFrame.h"
#include "RawPeer.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

using namespace vilkkula;

namespace {

constexpr int kPerAddress = 32;
constexpr qint64 kMiB = 1024 * 1024;

// VmRSS or VmHWM of a process, in KiB.
long Memory(pid_t pid, const char* field) {
  FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!status) return -1;
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::atol(line + std::strlen(field) + 1);
  }
  std::fclose(status);
  return value;
}

// Registers, agrees on the extension and asks for the file offered.
bool Begin(Fd& socket, int index) {
  QByteArray payload;
  if (ReadFrame(socket.fd, payload) != pidRequestUserName) return false;
  const QByteArray name = "mittari" + QByteArray::number(index);
  if (!WriteAll(socket.fd, Frame(pidExtHello, EncodeHello({kExtensionVersion, kCapStreamed | kCapAutoResume})) +
                               Frame(pidUserName, EncodeUserName(name, "room")))) {
    return false;
  }
  ExtOffer offer;
  for (qint32 id = 0; id != pidExtOffer;) {
    id = ReadFrame(socket.fd, payload);
    if (id < 0) return false;
    if (id == pidExtOffer) offer = DecodeOffer(payload);
  }
  return WriteAll(socket.fd, Frame(pidExtRequest, EncodeRequest({0, qint32(kMiB), std::nullopt, offer.Name})));
}

// Every receiver reads at once, as receivers on other machines would, until
// count bytes of its stream have come (frames counted as bytes); then it
// reads no more. The number that got that far.
int TakeAll(std::vector<Fd>& receivers, qint64 count, int timeoutMs) {
  std::vector<qint64> left(receivers.size(), count);
  std::vector<char> buffer(256 * 1024);
  int done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<pollfd> watched;
    std::vector<size_t> which;
    for (size_t index = 0; index < receivers.size(); ++index) {
      if (receivers[index].fd < 0 || left[index] <= 0) continue;
      watched.push_back({receivers[index].fd, POLLIN, 0});
      which.push_back(index);
    }
    if (watched.empty()) return done;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutMs)) return done;
    if (::poll(watched.data(), watched.size(), 1000) < 0) return done;
    for (size_t at = 0; at < watched.size(); ++at) {
      if (!(watched[at].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const size_t index = which[at];
      const ssize_t got = ::recv(receivers[index].fd, buffer.data(),
                                 size_t(std::min<qint64>(qint64(buffer.size()), left[index])), MSG_DONTWAIT);
      if (got <= 0) {
        left[index] = 0;  // gone: counted as not done
        continue;
      }
      left[index] -= got;
      if (left[index] <= 0) ++done;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s VILKKULA-CLI [CONNECTIONS [READ-MIB [stalled|stopped]]]\n", argv[0]);
    return 2;
  }
  const int connections = argc > 2 ? std::atoi(argv[2]) : 1024;
  const qint64 readBytes = (argc > 3 ? std::atoll(argv[3]) : 3) * kMiB;
  const std::string mode = argc > 4 ? argv[4] : "stalled";
  std::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  const char* const tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string folder = std::string(tmp) + "/stream-memory-XXXXXX";
  if (!::mkdtemp(folder.data())) return 1;
  const std::string file = folder + "/virta.bin";
  {
    const Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    QByteArray block(kMiB, Qt::Uninitialized);
    for (qsizetype at = 0; at < block.size(); ++at) block[at] = char(at * 131 + at / 4099);
    for (int mib = 0; mib < 64; ++mib) {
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
  pid_t sender = 0;
  if (posix_spawn(&sender, argv[1], &actions, nullptr, arguments.data(), environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  for (int tries = 0; tries < 500; ++tries) {
    if (Connect("127.0.0.1", port, {20, 64 * 1024}).fd >= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = Memory(sender, "VmRSS:");

  std::vector<Fd> receivers;
  int begun = 0;
  for (int index = 0; index < connections; ++index) {
    const std::string from = "127.0." + std::to_string(2 + index / kPerAddress / 250) + "." +
                             std::to_string(2 + (index / kPerAddress) % 250);
    Fd socket = Connect(from, port, {20, 64 * 1024});
    if (socket.fd >= 0 && Begin(socket, index)) ++begun;
    receivers.push_back(std::move(socket));
  }
  const long registered = Memory(sender, "VmRSS:");
  std::fprintf(stderr, "%d of %d asked for the file\n", begun, connections);
  const int took = TakeAll(receivers, readBytes, 15000);
  const long streaming = Memory(sender, "VmHWM:");
  if (mode == "stopped") {
    for (Fd& socket : receivers) {
      if (socket.fd >= 0) WriteAll(socket.fd, Frame(pidExtStop, EncodeStop(StopReason::User)));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = Memory(sender, "VmRSS:");
  const long peak = Memory(sender, "VmHWM:");
  std::printf("%d receivers (%d began, %d read %lld MiB, then %s): sender resident %.1f MiB before, %.1f MiB "
              "once all had asked, peak while streaming %.1f MiB, %.1f MiB 2 s after, peak %.1f MiB\n",
              connections, begun, took, readBytes / kMiB, mode.c_str(), before / 1024.0, registered / 1024.0,
              streaming / 1024.0, after / 1024.0, peak / 1024.0);
  receivers.clear();
  ::kill(sender, SIGINT);
  int status = 0;
  ::waitpid(sender, &status, 0);
  ::unlink(file.c_str());
  ::rmdir(folder.c_str());
  return peak >= 0 && peak < 64 * 1024 ? 0 : 1;
}
