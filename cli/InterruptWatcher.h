#pragma once

// Ctrl-C and SIGTERM as events of the event loop rather than asynchronous
// signal handlers, so that an interrupted receive can end cleanly.

#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace vilkkula::cli {

class InterruptWatcher {
 public:
  // Must run before any thread starts, so that every thread inherits the
  // blocked signals and only the watcher sees them.
  static void BlockInterrupts();
  // Ctrl-C or SIGTERM has come and waits for the event loop: for work that
  // waits outside it.
  static bool Pending();

  explicit InterruptWatcher(std::function<void()> onInterrupt);
  ~InterruptWatcher();

  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  int m_fd = -1;
  std::function<void()> m_onInterrupt;
  std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace vilkkula::cli
