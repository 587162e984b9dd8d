/*
 * Keeps an Avahi client on Avahi's poll thread and gives other threads one way in: a locked task
 * queue whose eventfd wakes the poll loop. Start builds the poll, watch and timer, queues Connect
 * and launches the thread; from then on the client's states drive the handlers, and a failed
 * client is freed, and for an awaited daemon replaced, from the timer. Stop joins the thread
 * before it frees the client, so m_client and m_failed need no lock.
 */
#include "AvahiClientThread.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <QMetaObject>
#include <QtDebug>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace vilkkula {

namespace {

// A failed client is freed at once; an awaited daemon that is not there
// (not even its bus) is asked for again this often.
constexpr unsigned kFreeSoonMs = 0;
constexpr unsigned kRetryMs = 10000;

}  // namespace

struct AvahiClientThread::Callbacks {
  static void Wake(AvahiWatch*, int, AvahiWatchEvent, void* self) {
    Guarded("Avahi wake-up", [self] { static_cast<AvahiClientThread*>(self)->RunPosted(); });
  }
  static void ClientState(AvahiClient* client, AvahiClientState state, void* self) {
    Guarded("Avahi client", [=] { static_cast<AvahiClientThread*>(self)->HandleState(client, state); });
  }
  static void Retry(AvahiTimeout*, void* self) {
    Guarded("Avahi retry", [self] { static_cast<AvahiClientThread*>(self)->Retry(); });
  }
};

AvahiClientThread::AvahiClientThread(Daemon daemon, Handlers handlers)
    : m_daemon(daemon), m_handlers(std::move(handlers)) {}

AvahiClientThread::~AvahiClientThread() {
  // The order matters: the client uses the poll, and the poll's watch uses the eventfd, so each
  // goes before what it depends on.
  Stop();
  // Frees the watch and the timeout with it.
  if (m_poll) avahi_threaded_poll_free(m_poll);
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void AvahiClientThread::Start() {
  if (m_poll) return;
  m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd < 0) {
    if (m_handlers.Unavailable) m_handlers.Unavailable(QString::fromLocal8Bit(std::strerror(errno)));
    return;
  }
  m_poll = avahi_threaded_poll_new();
  if (!m_poll) {
    Unavailable(AVAHI_ERR_NO_MEMORY);
    return;
  }
  const AvahiPoll* const api = avahi_threaded_poll_get(m_poll);
  m_wakeWatch = api->watch_new(api, m_wakeFd, AVAHI_WATCH_IN, &Callbacks::Wake, this);
  m_retry = api->timeout_new(api, nullptr, &Callbacks::Retry, this);  // armed when needed
  if (!m_wakeWatch || !m_retry) {
    Unavailable(AVAHI_ERR_NO_MEMORY);
    return;
  }
  // Runs only once the loop starts, as the eventfd stays readable until then. Tasks posted before
  // Start sit ahead of it in the queue and so run before there is a client.
  Post([this] { Connect(); });
  if (avahi_threaded_poll_start(m_poll) < 0) {
    Unavailable(AVAHI_ERR_FAILURE);
    return;
  }
  m_started = true;
}

void AvahiClientThread::Post(std::function<void()> task) {
  {
    const std::lock_guard lock(m_postedLock);
    m_posted.push_back(std::move(task));
  }
  if (m_wakeFd < 0) return;
  const quint64 one = 1;
  // An eventfd only fails to count past 2^64-2, long after the thread woke.
  [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

// Call it from outside the Avahi thread, which cannot wait for its own end. Tasks still queued are
// dropped without running.
void AvahiClientThread::Stop() {
  if (m_started) {
    avahi_threaded_poll_stop(m_poll);
    m_started = false;
  }
  FreeClient();
  const std::lock_guard lock(m_postedLock);
  m_posted.clear();
}

void AvahiClientThread::RunPosted() {
  quint64 count = 0;
  // Resets the counter, so three posts may cost one wake-up. It must come before the swap: a task
  // queued after the swap then makes the eventfd readable again, while a later read could swallow
  // that signal and leave the task waiting.
  [[maybe_unused]] const ssize_t read = ::read(m_wakeFd, &count, sizeof count);
  std::deque<std::function<void()>> tasks;
  {
    const std::lock_guard lock(m_postedLock);
    // The tasks run without the lock, so one of them may call Post itself; what it adds runs on
    // the next wake-up.
    tasks.swap(m_posted);
  }
  for (const auto& task : tasks) Guarded("Avahi task", task);
}

void AvahiClientThread::Connect() {
  const auto flags = m_daemon == Daemon::Awaited ? AVAHI_CLIENT_NO_FAIL : AvahiClientFlags(0);
  int error = AVAHI_OK;
  // Cleared before the client is made, because a state callback inside avahi_client_new may
  // already set it.
  m_failed = false;
  // The state callback may run before this returns, and sets m_client itself.
  AvahiClient* const client = avahi_client_new(avahi_threaded_poll_get(m_poll), flags, &Callbacks::ClientState,
                                               this, &error);
  if (!client) {
    // A callback during the failed call may have stored a client that Avahi has since freed.
    m_client = nullptr;
    Unavailable(error);
    if (m_daemon == Daemon::Awaited) ScheduleRetry(kRetryMs);
    return;
  }
  m_client = client;
}

void AvahiClientThread::HandleState(AvahiClient* client, int state) {
  m_client = client;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      if (m_handlers.Running) m_handlers.Running(client);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      if (m_handlers.Registering) m_handlers.Registering();
      break;
    case AVAHI_CLIENT_CONNECTING:
      // The client stays: made with AVAHI_CLIENT_NO_FAIL, it waits for the daemon and reports its
      // next state itself, so no retry is armed.
      Unavailable(AVAHI_ERR_NO_DAEMON);
      break;
    case AVAHI_CLIENT_FAILURE:
      // The daemon went away or restarted. The client cannot be freed while
      // it reports its own failure: soon after.
      m_failed = true;
      Unavailable(avahi_client_errno(client));
      ScheduleRetry(kFreeSoonMs);
      break;
    default:
      break;
  }
}

void AvahiClientThread::Unavailable(int error) {
  if (m_handlers.Unavailable) m_handlers.Unavailable(QString::fromUtf8(avahi_strerror(error)));
}

void AvahiClientThread::ScheduleRetry(int milliseconds) {
  timeval when{};
  avahi_elapse_time(&when, unsigned(milliseconds), 0);
  avahi_threaded_poll_get(m_poll)->timeout_update(m_retry, &when);
}

void AvahiClientThread::Retry() {
  avahi_threaded_poll_get(m_poll)->timeout_update(m_retry, nullptr);
  if (m_failed) {
    FreeClient();
    // A restarted daemon is there again at once; a missing one is awaited
    // by the new client itself.
    if (m_daemon == Daemon::Awaited) Connect();
    return;
  }
  // Reached when the last attempt produced no client; if this one fails too, Connect arms the
  // timer again.
  if (!m_client && m_daemon == Daemon::Awaited) Connect();
}

void AvahiClientThread::FreeClient() {
  if (!m_client) return;
  // Lost comes before the free, while the objects made with the client can still be used. Without
  // a client the method returns earlier, so Lost is not called twice for the same one.
  if (m_handlers.Lost) m_handlers.Lost();
  avahi_client_free(m_client);
  m_client = nullptr;
  m_failed = false;
}

void DeliverToQt(QObject* context, std::function<void()> action) {
  QMetaObject::invokeMethod(
      context, [action = std::move(action)] { Guarded("discovery", action); }, Qt::QueuedConnection);
}

void Guarded(const char* where, const std::function<void()>& action) noexcept {
  try {
    action();
  } catch (const std::exception& error) {
    qWarning("%s: %s", where, error.what());
  } catch (...) {
    qWarning("%s: unknown exception", where);
  }
}

}  // namespace vilkkula
