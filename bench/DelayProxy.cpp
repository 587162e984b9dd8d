// A TCP relay on loopback that makes a path longer and narrower than
// loopback: every byte waits half a round trip in each direction, and each
// direction may be capped to a rate. The latency benchmark (latency-bench.sh)
// puts it between the two ends of a transfer.
//
//   delay-proxy --target PORT [--listen PORT] [--rtt MS] [--rate BITS/S]
//               [--reset-every BYTES] [--buffer BYTES]
//   delay-proxy --free-port
//
// It listens on 127.0.0.1:LISTEN and says "listening PORT" as the first line
// on standard output once it does (LISTEN 0, the default, picks a free port).
// Each connection accepted gets its own connection to 127.0.0.1:TARGET, and
// bytes go both ways (--free-port prints a port free now and ends, for the
// scripts to start a listening side on):
//
// - Each direction behaves as a bottleneck link followed by a wire: bytes
//   leave the bottleneck at the rate (no cap when 0) in the order read, then
//   arrive half a round trip later. The time is stamped on the bytes when
//   they are read, in pieces of 0.1 ms of the rate (16 to 256 KiB), so one
//   timer is all the pacing needs. The timer is set early by the usual
//   wake-up lateness (learned as it goes, 100 us at most) and the last
//   microseconds are waited out, so that a hop is not a wake-up late.
// - A direction holds at most BUFFER bytes, those waiting for the bottleneck
//   and those on the wire together. When it is full the proxy stops reading
//   that side, so the sender is held back by TCP's own flow control. Nothing
//   is dropped. The default, max(4 MiB, 2 x rate x rtt), is large enough that
//   the buffer never sets the pace on a capped path.
// - An end of stream (shutdown of the writing side, or close) is passed on
//   once the bytes before it have gone; when both directions have ended,
//   both sockets are closed in order.
// - A reset or error on either side resets both, at once.
// - With --reset-every N the connection breaks after N bytes have been
//   forwarded, both directions counted together: both sockets are reset
//   (SO_LINGER 0) and closed. Each new connection counts from zero.
//
// Connecting is not delayed: a connection is made to the target as soon as
// one is accepted. The proxy ends the TCP connection on each side, so the
// round trip it adds is not seen by either end's TCP (their windows and slow
// start play out on loopback): it models a path whose propagation delay and
// bottleneck rate matter, as they do to a protocol that waits for answers.
//
// Rates take the suffixes k, M and G (powers of 1000, bits per second); byte
// counts take K, M and G (powers of 1024).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace {

using Nanos = std::int64_t;

constexpr Nanos kSecond = 1'000'000'000;
// The most one read or one write moves: large enough that an uncapped path
// costs few system calls, small enough to keep the two directions taking
// turns.
constexpr std::size_t kLargestTransfer = 256 * 1024;
constexpr std::size_t kDefaultBuffer = 4 * 1024 * 1024;

Nanos Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanos(now.tv_sec) * kSecond + now.tv_nsec;
}

// Closes a descriptor when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return m_fd; }
  bool IsOpen() const { return m_fd >= 0; }
  void Close() {
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
  }
  // Closes with a reset, dropping whatever the system still holds to send.
  void Reset() {
    if (m_fd < 0) return;
    const linger hard{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

 private:
  int m_fd = -1;
};

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// The pacing is ours: Nagle's algorithm would add its own waits.
void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Descriptor ListenOn(std::uint16_t port) {
  Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = Loopback(port);
  if (!listener.IsOpen() || ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.Get(), 128) != 0) {
    return Descriptor();
  }
  return listener;
}

struct Options {
  std::uint16_t Listen = 0;
  std::uint16_t Target = 0;
  Nanos OneWay = 0;
  double BytesPerSecond = 0;  // 0: no cap
  std::uint64_t ResetEvery = 0;  // 0: never
  std::size_t Buffer = 0;
};

// One direction of a connection: the bytes read from one side, each piece
// stamped with the time it may be written to the other.
class Direction {
 public:
  explicit Direction(const Options& options)
      : m_capacity(options.Buffer),
        m_ring(std::make_unique_for_overwrite<char[]>(options.Buffer)),
        m_oneWay(options.OneWay),
        m_bytesPerSecond(options.BytesPerSecond),
        m_piece(PieceSize(options.BytesPerSecond)) {}

  std::size_t Room() const { return m_capacity - std::size_t(m_read - m_written); }
  bool WantsToRead() const { return !m_ended && Room() > 0; }
  bool Blocked() const { return m_blocked; }
  void Unblock() { m_blocked = false; }
  bool Finished() const { return m_endForwarded; }
  std::uint64_t Written() const { return m_written; }

  // How long after their due time bytes were written: the proxy's own
  // timekeeping, plus any wait for a destination that took nothing.
  struct Lateness {
    Nanos Total = 0;
    Nanos Most = 0;
    std::uint64_t Writes = 0;
  };
  const Lateness& Late() const { return m_lateness; }

  enum class Outcome { Fine, Broken };

  // One read from the source into the free part of the ring.
  Outcome ReadFrom(int source, Nanos now) {
    const std::size_t room = std::min(Room(), kLargestTransfer);
    if (m_ended || room == 0) return Outcome::Fine;
    iovec parts[2];
    const int count = Span(m_read, room, parts);
    const ssize_t n = ::readv(source, parts, count);
    if (n > 0) {
      Stamp(std::size_t(n), now);
    } else if (n == 0) {
      m_ended = true;
      m_endDue = std::max(now, m_departure) + m_oneWay;
    } else if (errno != EAGAIN && errno != EINTR) {
      return Outcome::Broken;
    }
    return Outcome::Fine;
  }

  // Writes what is due by now, at most limit bytes. Adds what went to
  // forwarded; Broken when the destination failed.
  Outcome WriteTo(int destination, Nanos now, std::uint64_t limit, std::uint64_t& forwarded) {
    while (!m_blocked && limit > 0) {
      while (!m_pieces.empty() && m_pieces.front().End <= m_written) m_pieces.pop_front();
      std::uint64_t due = m_written;
      for (const Piece& piece : m_pieces) {
        if (piece.Due > now) break;
        due = piece.End;
      }
      if (due == m_written) break;
      const std::size_t wanted = std::size_t(std::min({due - m_written, limit, std::uint64_t(kLargestTransfer)}));
      iovec parts[2];
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = std::size_t(Span(m_written, wanted, parts));
      const ssize_t n = ::sendmsg(destination, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        const Nanos late = now - m_pieces.front().Due;
        m_lateness.Total += late;
        m_lateness.Most = std::max(m_lateness.Most, late);
        ++m_lateness.Writes;
        m_written += std::uint64_t(n);
        forwarded += std::uint64_t(n);
        limit -= std::uint64_t(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        m_blocked = true;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return Outcome::Broken;
      }
    }
    if (m_ended && !m_endForwarded && m_written == m_read && m_endDue <= now) {
      ::shutdown(destination, SHUT_WR);
      m_endForwarded = true;
    }
    return Outcome::Fine;
  }

  // When the next thing waiting for the clock falls due; none when nothing
  // does (bytes already due wait for the destination, not for the clock).
  std::optional<Nanos> NextDue(Nanos now) const {
    if (m_blocked) return std::nullopt;
    for (const Piece& piece : m_pieces) {
      if (piece.End > m_written) return piece.Due > now ? std::optional(piece.Due) : std::nullopt;
    }
    if (m_ended && !m_endForwarded && m_endDue > now) return m_endDue;
    return std::nullopt;
  }

 private:
  struct Piece {
    Nanos Due;
    std::uint64_t End;  // the bytes before this count in the stream may go at Due
  };

  static std::size_t PieceSize(double bytesPerSecond) {
    if (bytesPerSecond <= 0) return kLargestTransfer;
    const auto tenth = std::size_t(bytesPerSecond / 10'000);
    return std::clamp<std::size_t>(tenth, 16 * 1024, kLargestTransfer);
  }

  // The ring's parts that hold size bytes from stream position from on.
  int Span(std::uint64_t from, std::size_t size, iovec* parts) {
    const std::size_t start = std::size_t(from % m_capacity);
    const std::size_t first = std::min(size, m_capacity - start);
    parts[0] = {m_ring.get() + start, first};
    if (first == size) return 1;
    parts[1] = {m_ring.get(), size - first};
    return 2;
  }

  // The new bytes leave the bottleneck one piece after another, each once
  // the one before it has gone, and arrive a one-way delay later.
  void Stamp(std::size_t size, Nanos now) {
    while (size > 0) {
      const std::size_t piece = std::min(size, m_piece);
      m_departure = std::max(now, m_departure);
      if (m_bytesPerSecond > 0) m_departure += Nanos(double(piece) * double(kSecond) / m_bytesPerSecond + 0.5);
      m_read += piece;
      size -= piece;
      const Nanos due = m_departure + m_oneWay;
      if (!m_pieces.empty() && m_pieces.back().Due == due) {
        m_pieces.back().End = m_read;
      } else {
        m_pieces.push_back({due, m_read});
      }
    }
  }

  std::size_t m_capacity;
  std::unique_ptr<char[]> m_ring;
  Nanos m_oneWay;
  double m_bytesPerSecond;
  std::size_t m_piece;
  std::uint64_t m_read = 0;     // bytes taken from the source so far
  std::uint64_t m_written = 0;  // bytes given to the destination so far
  std::deque<Piece> m_pieces;
  Nanos m_departure = 0;  // when the last byte read leaves the bottleneck
  bool m_ended = false;
  Nanos m_endDue = 0;
  bool m_endForwarded = false;
  bool m_blocked = false;
  Lateness m_lateness;
};

enum Side { kClient = 0, kTarget = 1 };

// One accepted connection and the one made for it to the target.
struct Connection {
  Connection(Descriptor client, Descriptor target, const Options& options)
      : Sockets{std::move(client), std::move(target)}, Ways{Direction(options), Direction(options)} {}

  Descriptor Sockets[2];
  // Ways[side]: what is read from that side, for the other.
  Direction Ways[2];
  bool Connected = false;  // to the target
  std::uint64_t Forwarded = 0;
  std::uint32_t Interest[2] = {0, 0};  // as registered with epoll
};

class Proxy {
 public:
  Proxy(const Options& options, Descriptor listener, Descriptor epoll, Descriptor timer, Descriptor signals)
      : m_options(options),
        m_listener(std::move(listener)),
        m_epoll(std::move(epoll)),
        m_timer(std::move(timer)),
        m_signals(std::move(signals)) {}

  // Until SIGTERM or SIGINT; 0 then.
  int Run() {
    for (const auto& [fd, token] : {std::pair{m_listener.Get(), kListenerToken}, std::pair{m_timer.Get(), kTimerToken},
                                    std::pair{m_signals.Get(), kSignalToken}}) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = token;
      if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        std::perror("epoll_ctl");
        return 1;
      }
    }
    epoll_event events[64];
    while (!m_stopping) {
      Pump();
      const int count = ::epoll_wait(m_epoll.Get(), events, 64, -1);
      if (count < 0 && errno != EINTR) {
        std::perror("epoll_wait");
        return 1;
      }
      Nanos now = Now();
      if (m_due && now >= m_alarm) {
        const epoll_event* const begin = events;
        const epoll_event* const end = events + std::max(count, 0);
        if (std::any_of(begin, end, [](const epoll_event& e) { return e.data.u64 == kTimerToken; })) {
          LearnLateness(now - m_alarm);
        }
        // Rung before the due time by the lead at most: wait out the rest
        // here rather than sleep again and be late.
        while (now < *m_due) now = Now();
        m_due.reset();  // the timer is spent; Pump sets it anew
      }
      for (int i = 0; i < count; ++i) Handle(events[i], now);
    }
    for (const auto& [id, connection] : m_connections) Report(id, *connection, "still open at the end");
    return 0;
  }

 private:
  // Tokens for epoll; those of the connections' sockets count up from 2.
  static constexpr std::uint64_t kListenerToken = UINT64_MAX;
  static constexpr std::uint64_t kTimerToken = UINT64_MAX - 1;
  static constexpr std::uint64_t kSignalToken = UINT64_MAX - 2;

  static std::uint64_t Token(std::uint64_t id, int side) { return id << 1 | std::uint64_t(side); }

  void Handle(const epoll_event& event, Nanos now) {
    if (event.data.u64 == kListenerToken) return AcceptAll();
    if (event.data.u64 == kTimerToken) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] const ssize_t n = ::read(m_timer.Get(), &expirations, sizeof expirations);
      return;
    }
    if (event.data.u64 == kSignalToken) {
      m_stopping = true;
      return;
    }
    const auto found = m_connections.find(event.data.u64 >> 1);
    if (found == m_connections.end()) return;  // ended earlier in this round
    Connection& connection = *found->second;
    const int side = int(event.data.u64 & 1);
    if (side == kTarget && !connection.Connected) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(connection.Sockets[kTarget].Get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return Break(found->first, "reset: the target refused");
      connection.Connected = true;
      return;
    }
    if ((event.events & EPOLLOUT) || ((event.events & (EPOLLERR | EPOLLHUP)) && connection.Ways[1 - side].Blocked())) {
      connection.Ways[1 - side].Unblock();
    }
    if ((event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && connection.Ways[side].WantsToRead()) {
      if (connection.Ways[side].ReadFrom(connection.Sockets[side].Get(), now) == Direction::Outcome::Broken) {
        Break(found->first, "reset: a side reset or failed");
      }
    }
  }

  void AcceptAll() {
    for (;;) {
      Descriptor client(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!client.IsOpen()) return;  // none left (or no descriptor to spare: tried on the next round)
      Descriptor target(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!target.IsOpen()) {
        client.Reset();
        continue;
      }
      NoDelay(client.Get());
      NoDelay(target.Get());
      const sockaddr_in address = Loopback(m_options.Target);
      const int connected = ::connect(target.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      if (connected != 0 && errno != EINPROGRESS) {
        client.Reset();  // the target refused: so does the path
        continue;
      }
      const std::uint64_t id = m_nextId++;
      auto connection = std::make_unique<Connection>(std::move(client), std::move(target), m_options);
      connection->Connected = connected == 0;
      m_connections.emplace(id, std::move(connection));
    }
  }

  // Writes whatever is due, retires finished connections, and sets what each
  // socket and the timer wait for.
  void Pump() {
    const Nanos now = Now();
    std::optional<Nanos> next;
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      const std::uint64_t id = it->first;
      Connection& connection = *it->second;
      ++it;
      if (!PumpConnection(id, connection, now)) continue;
      for (const Direction& way : connection.Ways) {
        if (const auto due = way.NextDue(now); due && (!next || *due < *next)) next = due;
      }
    }
    ArmTimer(next);
  }

  // False when the connection has gone.
  bool PumpConnection(std::uint64_t id, Connection& connection, Nanos now) {
    if (connection.Connected) {
      for (int side : {kClient, kTarget}) {
        const std::uint64_t limit = m_options.ResetEvery == 0 ? UINT64_MAX : m_options.ResetEvery - connection.Forwarded;
        Direction& way = connection.Ways[side];
        if (way.WriteTo(connection.Sockets[1 - side].Get(), now, limit, connection.Forwarded) ==
            Direction::Outcome::Broken) {
          Break(id, "reset: a side reset or failed");
          return false;
        }
        if (m_options.ResetEvery != 0 && connection.Forwarded >= m_options.ResetEvery) {
          Break(id, "reset as asked");
          return false;
        }
      }
      if (connection.Ways[kClient].Finished() && connection.Ways[kTarget].Finished()) {
        Forget(id, connection);
        Report(id, connection, "closed");
        m_connections.erase(id);  // both sockets closed in order
        return false;
      }
    }
    for (int side : {kClient, kTarget}) {
      std::uint32_t wanted = 0;
      if (side == kTarget && !connection.Connected) {
        wanted = EPOLLOUT;
      } else {
        if (connection.Ways[side].WantsToRead()) wanted |= EPOLLIN;
        if (connection.Ways[1 - side].Blocked()) wanted |= EPOLLOUT;
      }
      Watch(id, connection, side, wanted);
    }
    return true;
  }

  // Registers a socket for what is wanted of it; a socket wanted for
  // nothing is left out, so that a hang-up it reports cannot spin the loop.
  void Watch(std::uint64_t id, Connection& connection, int side, std::uint32_t wanted) {
    std::uint32_t& current = connection.Interest[side];
    if (wanted == current) return;
    const int fd = connection.Sockets[side].Get();
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = Token(id, side);
    const int operation = current == 0 ? EPOLL_CTL_ADD : wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    ::epoll_ctl(m_epoll.Get(), operation, fd, &event);
    current = wanted;
  }

  void Forget(std::uint64_t id, Connection& connection) {
    for (int side : {kClient, kTarget}) Watch(id, connection, side, 0);
  }

  // One line on standard error for each connection that ends.
  static void Report(std::uint64_t id, const Connection& connection, const char* how) {
    Direction::Lateness late;
    for (const Direction& way : connection.Ways) {
      late.Total += way.Late().Total;
      late.Most = std::max(late.Most, way.Late().Most);
      late.Writes += way.Late().Writes;
    }
    std::fprintf(stderr,
                 "connection %llu %s: %llu bytes to the target, %llu back; "
                 "written %.0f us after due on average, %.0f us at most\n",
                 static_cast<unsigned long long>(id), how,
                 static_cast<unsigned long long>(connection.Ways[kClient].Written()),
                 static_cast<unsigned long long>(connection.Ways[kTarget].Written()),
                 late.Writes == 0 ? 0.0 : double(late.Total) / double(late.Writes) / 1000, double(late.Most) / 1000);
  }

  // Resets both sockets of a connection and drops it.
  void Break(std::uint64_t id, const char* why) {
    const auto found = m_connections.find(id);
    if (found == m_connections.end()) return;
    Forget(id, *found->second);
    Report(id, *found->second, why);
    for (Descriptor& socket : found->second->Sockets) socket.Reset();
    m_connections.erase(found);
  }

  // The timer rings the usual wake-up lateness before the due time, so that
  // the bytes go out on time rather than a wake-up late on every hop (some
  // 30 microseconds on a virtual machine, against round trips of 500).
  void ArmTimer(std::optional<Nanos> due) {
    if (due == m_due) return;
    itimerspec when{};
    if (due) {
      // An absolute time already past rings at once, which is what is meant.
      m_alarm = std::max<Nanos>(*due - m_lead, 1);
      when.it_value.tv_sec = m_alarm / kSecond;
      when.it_value.tv_nsec = m_alarm % kSecond;
    }
    ::timerfd_settime(m_timer.Get(), TFD_TIMER_ABSTIME, &when, nullptr);
    m_due = due;
  }

  // Moves the lead a step towards the median lateness of the wake-ups seen,
  // which a few slow ones on a busy machine cannot drag far.
  void LearnLateness(Nanos lateness) {
    constexpr Nanos kStep = 1'000;
    constexpr Nanos kLargestLead = 100'000;
    m_lead = lateness > m_lead ? std::min(m_lead + kStep, kLargestLead) : std::max<Nanos>(m_lead - kStep, 0);
  }

  const Options m_options;
  Descriptor m_listener;
  Descriptor m_epoll;
  Descriptor m_timer;
  Descriptor m_signals;
  bool m_stopping = false;
  std::map<std::uint64_t, std::unique_ptr<Connection>> m_connections;
  std::uint64_t m_nextId = 1;
  std::optional<Nanos> m_due;  // what the timer is set for
  Nanos m_alarm = 0;           // when it rings
  Nanos m_lead = 20'000;
};

// A number with an optional suffix k, M or G, each step multiplying by step
// (0: no suffix allowed).
std::optional<double> ParseScaled(std::string_view text, double step) {
  double value = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || value < 0) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  const std::string_view suffix(rest, std::size_t(text.data() + text.size() - rest));
  if (suffix.empty()) return value;
  if (step == 0) return std::nullopt;
  if (suffix == "k" || suffix == "K") return value * step;
  if (suffix == "M") return value * step * step;
  if (suffix == "G") return value * step * step * step;
  return std::nullopt;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || rest != text.data() + text.size() || value > 65535) return std::nullopt;
  return std::uint16_t(value);
}

int Usage() {
  std::fprintf(stderr,
               "usage: delay-proxy --target PORT [--listen PORT] [--rtt MS] [--rate BITS/S]\n"
               "                   [--reset-every BYTES] [--buffer BYTES]\n"
               "       delay-proxy --free-port\n"
               "  --listen PORT        port on 127.0.0.1 to listen on (0, the default: a free one)\n"
               "  --target PORT        port on 127.0.0.1 to connect each connection to\n"
               "  --rtt MS             round trip added, half each way (fractions allowed)\n"
               "  --rate BITS/S        cap per direction, k/M/G = 10^3/10^6/10^9 (0: none)\n"
               "  --reset-every BYTES  reset a connection after this many bytes forwarded,\n"
               "                       both directions together (0: never)\n"
               "  --buffer BYTES       most held per direction (default max(4M, 2 x rate x rtt));\n"
               "                       K/M/G = 2^10/2^20/2^30\n"
               "It prints \"listening PORT\" on standard output once it listens. With --free-port\n"
               "it prints a port that is free now, for a listening side to take, and ends.\n");
  return 2;
}

// A port that nothing uses now on any local address: vilkkula-cli send
// listens on all of them, so a port taken on another address (by some
// connection of this machine's) would fail it although loopback has it
// free. Only bound, never listened on, so nothing can reach it; and bound
// without SO_REUSEADDR, so that ports still in TIME_WAIT are passed over.
int FreePort() {
  const Descriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = Loopback(0);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!probe.IsOpen() || ::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("%u\n", unsigned(BoundPort(probe.Get())));
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 2 && std::string_view(argv[1]) == "--free-port") return FreePort();
  Options options;
  bool haveTarget = false;
  std::optional<double> buffer;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string_view value = argv[i + 1];
    if (name == "--listen" || name == "--target") {
      const auto port = ParsePort(value);
      if (!port || (name == "--target" && *port == 0)) return Usage();
      (name == "--listen" ? options.Listen : options.Target) = *port;
      haveTarget = haveTarget || name == "--target";
    } else if (name == "--rtt") {
      const auto milliseconds = ParseScaled(value, 0);
      if (!milliseconds || *milliseconds > 1e7) return Usage();
      options.OneWay = Nanos(*milliseconds * 1e6 / 2 + 0.5);
    } else if (name == "--rate") {
      const auto bits = ParseScaled(value, 1000);
      if (!bits || (*bits > 0 && *bits < 8000)) return Usage();  // below 1 kB/s: surely a slip
      options.BytesPerSecond = *bits / 8;
    } else if (name == "--reset-every") {
      const auto bytes = ParseScaled(value, 1024);
      if (!bytes) return Usage();
      options.ResetEvery = std::uint64_t(*bytes);
    } else if (name == "--buffer") {
      buffer = ParseScaled(value, 1024);
      if (!buffer || *buffer < 1 || *buffer > 1024.0 * 1024 * 1024) return Usage();
    } else {
      return Usage();
    }
  }
  if (!haveTarget) return Usage();
  const double bandwidthDelay = options.BytesPerSecond * double(2 * options.OneWay) / double(kSecond);
  options.Buffer = buffer ? std::size_t(*buffer)
                          : std::max(kDefaultBuffer, std::size_t(std::min(2 * bandwidthDelay, 1024.0 * 1024 * 1024)));

  // A peer gone while we write is an error to handle, not a reason to die;
  // and the delays are short enough that the default timer slack would show.
  std::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  Descriptor listener = ListenOn(options.Listen);
  if (!listener.IsOpen()) {
    std::perror("listen");
    return 1;
  }
  Descriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
  Descriptor timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  // Stopped by a signal, it reports the connections still open and closes them.
  sigset_t stoppers;
  sigemptyset(&stoppers);
  sigaddset(&stoppers, SIGTERM);
  sigaddset(&stoppers, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stoppers, nullptr);
  Descriptor signals(::signalfd(-1, &stoppers, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!epoll.IsOpen() || !timer.IsOpen() || !signals.IsOpen()) {
    std::perror("epoll");
    return 1;
  }
  std::printf("listening %u\n", unsigned(BoundPort(listener.Get())));
  std::fflush(stdout);
  Proxy proxy(options, std::move(listener), std::move(epoll), std::move(timer), std::move(signals));
  return proxy.Run();
}
