/*
 * Turns SIGINT and SIGTERM into calls made from the event loop. Blocked signals stay pending
 * instead of ending the process; a signalfd makes them readable, and a socket notifier then runs
 * the callback.
 */
#include "InterruptWatcher.h"

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vilkkula::cli {

namespace {

sigset_t Interrupts() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  return mask;
}

}  // namespace

void InterruptWatcher::BlockInterrupts() {
  const sigset_t mask = Interrupts();
  ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

bool InterruptWatcher::Pending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

InterruptWatcher::InterruptWatcher(std::function<void()> onInterrupt) : m_onInterrupt(std::move(onInterrupt)) {
  const sigset_t mask = Interrupts();
  m_fd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (m_fd < 0) return;
  m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
  QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
    signalfd_siginfo info{};
    // Empties the non-blocking descriptor first: signals that came together make one call, and an
    // unread one would make the notifier fire again.
    while (::read(m_fd, &info, sizeof info) == sizeof info) {
    }
    if (m_onInterrupt) m_onInterrupt();
  });
}

InterruptWatcher::~InterruptWatcher() {
  // The notifier must go before the descriptor it watches is closed.
  m_notifier.reset();
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace vilkkula::cli
