#pragma once

// Connecting again after a download broke off, for as long as the user
// allows: at once after a connection on which data arrived, with a pause that
// grows from 1 to 30 seconds only between attempts that fail. Both programs
// use it for a download whose sender agreed to resume by itself.

#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace vilkkula {

class Reconnection final : public QObject {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{1000};
  static constexpr std::chrono::milliseconds kLongestPause{30000};
  static constexpr std::chrono::milliseconds kDefaultLimit{10 * 60 * 1000};

  Reconnection();

  // How long after a break attempts go on; 0 turns them off.
  void SetLimit(std::chrono::milliseconds limit) { m_limit = limit; }
  std::chrono::milliseconds Limit() const { return m_limit; }
  bool Enabled() const { return m_limit.count() > 0; }

  // Attempts are under way (one waits, or one is connecting).
  bool Active() const { return m_active; }
  int Attempts() const { return m_attempts; }
  // The pause before the attempt that waits.
  std::chrono::milliseconds NextPause() const { return std::chrono::milliseconds(m_timer.interval()); }

  // The connection broke. progressed: data arrived on it since the last
  // attempt. Schedules the next attempt, or gives up when time is over.
  void Broken(bool progressed);
  // Data flows again: this break is over.
  void Recovered();
  // The user ends the attempts.
  void Cancel();

  // Each attempt: the owner connects.
  std::function<void(int attempt)> OnAttempt;
  std::function<void()> OnGaveUp;

 private:
  void Attempt();

  std::chrono::milliseconds m_limit = kDefaultLimit;
  bool m_active = false;
  int m_attempts = 0;
  std::chrono::milliseconds m_pause = kFirstPause;
  QDeadlineTimer m_deadline;
  QTimer m_timer;
};

}  // namespace vilkkula
