#pragma once

// The connection to the system's Avahi daemon, in a thread of its own.
// Avahi's threaded poll runs the client there, and everything that touches
// an Avahi object runs there too: the owner posts its work to the thread,
// and the client's events reach the owner's handlers in it. Avahi waits for
// the daemon's answers (D-Bus calls that block), so none of that may happen
// on Qt's thread; results go back to Qt's event loop through DeliverToQt.

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <mutex>

struct AvahiClient;
struct AvahiThreadedPoll;
struct AvahiWatch;
struct AvahiTimeout;

namespace vilkkula {

class AvahiClientThread {
 public:
  // A search that must answer now fails at once without a daemon; a window
  // or a sender that publishes waits for the daemon to appear, and again
  // after it restarts.
  enum class Daemon { Required, Awaited };

  // Each runs in the Avahi thread (or, for Lost, in the thread that stops it).
  struct Handlers {
    // The daemon runs: publish and browse with client.
    std::function<void(AvahiClient* client)> Running;
    // The daemon is (re)establishing its host name: what was published must
    // be withdrawn until Running comes again.
    std::function<void()> Registering;
    // The client is about to be freed, and everything made with it.
    std::function<void()> Lost;
    // No daemon to talk to (yet), in Avahi's words.
    std::function<void(const QString& reason)> Unavailable;
  };

  AvahiClientThread(Daemon daemon, Handlers handlers);
  ~AvahiClientThread();
  AvahiClientThread(const AvahiClientThread&) = delete;
  AvahiClientThread& operator=(const AvahiClientThread&) = delete;

  // Starts the thread, which then connects to the daemon.
  void Start();
  // Runs task in the Avahi thread, after everything posted before it.
  void Post(std::function<void()> task);
  // Ends the thread, then frees the client; no handler runs after it.
  void Stop();

 private:
  // Avahi's C callbacks, which lead to the members below.
  struct Callbacks;

  void Connect();
  void RunPosted();
  void HandleState(AvahiClient* client, int state);
  void Unavailable(int error);
  // Frees a failed client outside Avahi's handling of the failure, and
  // connects again after a while when the daemon is awaited.
  void ScheduleRetry(int milliseconds);
  void Retry();
  void FreeClient();

  const Daemon m_daemon;
  const Handlers m_handlers;
  AvahiThreadedPoll* m_poll = nullptr;
  AvahiWatch* m_wakeWatch = nullptr;
  AvahiTimeout* m_retry = nullptr;
  int m_wakeFd = -1;
  bool m_started = false;
  AvahiClient* m_client = nullptr;  // the Avahi thread's
  bool m_failed = false;            // m_client failed and waits to be freed

  std::mutex m_postedLock;
  std::deque<std::function<void()>> m_posted;
};

// Runs action on context's thread through its event loop, unless context is
// gone by then; what action throws is reported there, not passed on.
void DeliverToQt(QObject* context, std::function<void()> action);

// Runs action, reporting what it throws: Avahi's callbacks are C and must
// return normally.
void Guarded(const char* where, const std::function<void()>& action) noexcept;

}  // namespace vilkkula
