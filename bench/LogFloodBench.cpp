// Times an honest transfer from `vilkkula-cli send` to `vilkkula-cli receive`
// on loopback, alone and beside a peer that floods the sender with packets
// each of which would make a line of its log (refusals of nothing offered,
// resume requests for another file, malformed registrations), from
// 127.0.0.2, connecting again whenever it is disconnected. Meanwhile the
// sender's standard error is a pipe read slowly, as a terminal over a slow
// link reads it. The flooder runs on a processor of its own where there are
// two. Rounds take turns; the median of each and the median of the ratios
// round by round are printed, with the log the sender wrote while flooded.
//
//   log-flood-bench VILKKULA-CLI [RUNS [MIB [LOG-KIB-PER-SECOND [FLOOD-MIB-PER-SECOND]]]]
//
// RUNS 5, MIB 48 and LOG-KIB-PER-SECOND 256 unless given; the flooder sends
// as fast as the sender takes its bytes unless FLOOD-MIB-PER-SECOND limits
// it (0). The files go to /dev/shm when it exists, else to TMPDIR.

#include "PacketFrame.h"
#include "ResumePackets.h"
#include "StopAndWait.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace vilkkula;
using namespace vilkkula::bench;

namespace {

constexpr int kReadsPerSecond = 100;

// On a machine of more than one processor the flooder runs on processor 1
// and everything else on processor 0, as an attacker on another machine
// would not take the sender's processor time for its own sending.
bool Pin(pthread_t thread, int processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  return ::pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

// A program started with its standard output and error where asked.
class Process {
 public:
  Process(const std::vector<std::string>& arguments, int output, int errors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      Wait();
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return m_pid; }
  // The exit code; -1 when it did not exit by itself.
  int Wait() {
    int status = 0;
    if (m_pid <= 0 || ::waitpid(m_pid, &status, 0) != m_pid) return -1;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
};

// Reads a pipe no faster than the given rate, as a slow terminal does, and
// keeps what it read.
class SlowReader {
 public:
  SlowReader(int fd, qint64 bytesPerSecond) : m_fd(fd), m_piece(std::max<qint64>(1, bytesPerSecond / kReadsPerSecond)) {
    m_thread = std::thread([this] { Run(); });
  }
  ~SlowReader() {
    m_thread.join();
    ::close(m_fd);
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  bool Contains(const char* text) {
    const std::lock_guard lock(m_mutex);
    return m_read.contains(text);
  }
  QByteArray Read() {
    const std::lock_guard lock(m_mutex);
    return m_read;
  }

 private:
  void Run() {
    QByteArray piece(m_piece, Qt::Uninitialized);
    for (;;) {
      const ssize_t count = ::read(m_fd, piece.data(), size_t(piece.size()));
      if (count <= 0) return;  // the writer is gone
      {
        const std::lock_guard lock(m_mutex);
        m_read.append(piece.constData(), count);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kReadsPerSecond));
    }
  }

  const int m_fd;
  const qint64 m_piece;
  std::mutex m_mutex;
  QByteArray m_read;
  std::thread m_thread;
};

// A peer that registers and then sends, as fast as the sender takes them,
// packets that each would make a line of its log; it reads and drops the
// answers, and connects again whenever the sender disconnects it.
class Flooder {
 public:
  // bytesPerSecond 0: as fast as the sender takes them.
  Flooder(quint16 port, qint64 bytesPerSecond) : m_port(port), m_rate(bytesPerSecond) {
    QByteArray round = Frame(pidDenyStream) +
                       Frame(pidResumeRequest, EncodeResumeRequest({10, "muu.bin"})) +
                       Frame(pidUserName, "\x06\x05Us");
    m_flood = round.repeated(256);
    m_thread = std::thread([this] { Run(); });
    if (::sysconf(_SC_NPROCESSORS_ONLN) > 1) Pin(m_thread.native_handle(), 1);
  }
  ~Flooder() {
    m_stop = true;
    m_thread.join();
  }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  qint64 Sent() const { return m_sent; }
  int Connections() const { return m_connections; }

 private:
  static QByteArray Frame(qint32 id, const QByteArray& payload = {}) {
    QByteArray frame;
    AppendInt32LE(frame, qint32(payload.size() + kFrameHeaderSize));
    AppendInt32LE(frame, id);
    return frame + payload;
  }

  // From an address of its own, as another machine would come: once the
  // sender keeps it out, the receiver on 127.0.0.1 is not.
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small send buffer, before the connect, keeps the flood no further
    // ahead than the sender reads: the sender's handling sets the pace, not
    // copies into the kernel that nobody reads.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in local = LoopbackAddress(0);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    const sockaddr_in address = LoopbackAddress(m_port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    NoDelay(fd);
    return fd;
  }

  void Run() {
    while (!m_stop) {
      const int fd = Connect();
      if (fd < 0) continue;
      ++m_connections;
      const QByteArray registration =
          Frame(pidUserName, EncodeUserName("Tulva" + QByteArray::number(m_connections.load()), "Room1"));
      if (WriteExactly(fd, registration.constData(), registration.size())) Flood(fd);
      ::close(fd);
    }
  }

  void Flood(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char answers[65536];
    qsizetype at = 0;
    while (!m_stop) {
      pollfd ready{fd, POLLIN | POLLOUT, 0};
      if (::poll(&ready, 1, 10) < 0) return;
      if (ready.revents & (POLLERR | POLLHUP)) return;
      if (ready.revents & POLLIN) {
        const ssize_t count = ::recv(fd, answers, sizeof answers, 0);
        if (count == 0 || (count < 0 && errno != EAGAIN)) return;
      }
      if (ready.revents & POLLOUT) {
        if (AheadOfRate()) continue;
        const ssize_t count = ::send(fd, m_flood.constData() + at, size_t(m_flood.size() - at), MSG_NOSIGNAL);
        if (count < 0 && errno != EAGAIN) return;
        if (count > 0) {
          m_sent += count;
          at = (at + count) % m_flood.size();
        }
      }
    }
  }

  // Sent more than the rate allows by now: waits a little.
  bool AheadOfRate() {
    if (m_rate <= 0) return false;
    if (!m_clock.isValid()) m_clock.start();
    if (m_sent * 1000 <= m_rate * m_clock.elapsed()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  const quint16 m_port;
  const qint64 m_rate;
  QElapsedTimer m_clock;
  QByteArray m_flood;
  std::atomic<bool> m_stop = false;
  std::atomic<qint64> m_sent = 0;
  std::atomic<int> m_connections = 0;
  std::thread m_thread;
};

quint16 FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  address.sin_addr.s_addr = htonl(INADDR_ANY);  // free on every address, as the sender binds it
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const quint16 port = LocalPort(fd);
  ::close(fd);
  return port;
}

// The processor time a running process has used, in seconds.
double ProcessorSeconds(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray text = stat.readAll();
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  return fields.size() > 12 ? double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK)) : 0;
}

struct Round {
  double Seconds = -1;  // negative when the transfer failed
  double SenderProcessor = 0;  // the sender's processor time while the receiver ran
  QByteArray Log;
  qint64 Flooded = 0;
  int Connections = 0;
};

// One honest transfer of file, beside a flooder or not.
Round Transfer(const std::string& cli, const QString& file, const QString& folder, qint64 logRate,
               qint64 floodRate, bool flooded) {
  Round round;
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return round;
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const quint16 port = FreePort();
  auto sender = std::make_unique<Process>(std::vector<std::string>{cli, "send", file.toStdString(), "--port",
                                                                    std::to_string(port), "--keep-serving", "--allow-plain"},
                                          quiet, errors[1]);
  ::close(errors[1]);
  SlowReader log(errors[0], logRate);
  QElapsedTimer waited;
  waited.start();
  while (!log.Contains("portti:") && waited.elapsed() < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::unique_ptr<Flooder> flooder;
  if (flooded) {
    flooder = std::make_unique<Flooder>(port, floodRate);
    while (flooder->Sent() < 1024 * 1024 && waited.elapsed() < 40000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const QString received = QDir(folder).filePath("received.bin");
  QFile::remove(received);
  const double processorBefore = ProcessorSeconds(sender->Pid());
  QElapsedTimer took;
  took.start();
  Process receiver({cli, "receive", "--port", std::to_string(port), "--output", received.toStdString()}, quiet, quiet);
  const bool ok = receiver.Wait() == 0 && QFileInfo(received).size() == QFileInfo(file).size();
  const double seconds = double(took.nsecsElapsed()) / 1e9;
  round.SenderProcessor = ProcessorSeconds(sender->Pid()) - processorBefore;
  if (flooder) {
    round.Flooded = flooder->Sent();
    round.Connections = flooder->Connections();
    flooder.reset();
  }
  sender.reset();  // the log's writer goes, and the reader ends
  ::close(quiet);
  round.Seconds = ok ? seconds : -1;
  round.Log = log.Read();
  return round;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s VILKKULA-CLI [RUNS [MIB [LOG-KIB-PER-SECOND [FLOOD-MIB-PER-SECOND]]]]\n", argv[0]);
    return 2;
  }
  const std::string cli = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const qint64 mib = argc > 3 ? std::atoll(argv[3]) : 48;
  const qint64 logRate = (argc > 4 ? std::atoll(argv[4]) : 256) * 1024;
  const qint64 floodRate = (argc > 5 ? std::atoll(argv[5]) : 0) * 1024 * 1024;
  // The sender and the receiver inherit it.
  if (::sysconf(_SC_NPROCESSORS_ONLN) > 1) Pin(::pthread_self(), 0);

  QTemporaryDir folder(QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm/log-flood-bench.XXXXXX")
                                                 : QDir::tempPath() + QStringLiteral("/log-flood-bench.XXXXXX"));
  const QString file = folder.filePath("data.bin");
  // Two runs of vilkkula-cli make their connection private: both know the
  // code, and keep what they remember in this folder.
  qputenv("VILKKULA_CODE", "424242");
  qputenv("XDG_DATA_HOME", QFile::encodeName(folder.filePath("data")));
  {
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly)) return 1;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < block.size(); ++i) block[i] = char(i * 31 + i / 4093);
    for (qint64 i = 0; i < mib; ++i) out.write(block);
  }

  std::vector<double> alone;
  std::vector<double> flooded;
  std::vector<double> ratios;
  Round last;
  for (int run = 0; run < runs; ++run) {
    const Round quiet = Transfer(cli, file, folder.path(), logRate, floodRate, false);
    last = Transfer(cli, file, folder.path(), logRate, floodRate, true);
    if (quiet.Seconds < 0 || last.Seconds < 0) {
      std::fprintf(stderr, "A transfer failed in round %d.\n", run + 1);
      return 1;
    }
    alone.push_back(quiet.Seconds);
    flooded.push_back(last.Seconds);
    ratios.push_back(last.Seconds / quiet.Seconds);
    std::printf("round %d: alone %.3f s (sender's processor %.2f s), beside the flood %.3f s (%.2f s; %.1f MiB of "
                "flood on %d connections, %lld bytes of log)\n",
                run + 1, quiet.Seconds, quiet.SenderProcessor, last.Seconds, last.SenderProcessor,
                double(last.Flooded) / (1024.0 * 1024.0), last.Connections, qint64(last.Log.size()));
  }
  std::printf("\n%lld MiB, standard error read at %lld KiB/s, the flood at %s, %d rounds:\n", mib, logRate / 1024,
              floodRate > 0 ? qPrintable(QStringLiteral("%1 MiB/s").arg(floodRate / (1024 * 1024))) : "full speed",
              runs);
  std::printf("  alone             %.3f s (median)\n", Median(alone));
  std::printf("  beside the flood  %.3f s (median)\n", Median(flooded));
  std::printf("  ratio             %.2f (median of the rounds' ratios)\n", Median(ratios));
  std::printf("\nThe sender's log in the last flooded round:\n%s", last.Log.constData());
  return 0;
}
