#pragma once

// Connecting again after a download broke off, for as long as the user
// allows since the download last made progress: at once after a connection
// on which it did, with a pause that grows from 1 to 30 seconds between the
// others. Progress is new bytes of the file, at least kProgressStep of them
// (or its end): a connection that only starts again, or brings a few bytes,
// neither makes the wait start over nor keeps the pauses short. Both
// programs use it for a download whose sender agreed to resume by itself.

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <utility>

namespace vilkkula {

class Reconnection final : public QObject {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{1000};
  static constexpr std::chrono::milliseconds kLongestPause{30000};
  static constexpr std::chrono::milliseconds kDefaultLimit{10 * 60 * 1000};
  static constexpr qint64 kProgressStep = 1024 * 1024;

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

  // The download has have bytes of a file of size (0 while unknown).
  void Advanced(qint64 have, qint64 size);
  // The connection broke. progressed: the download made progress since the
  // last attempt. Schedules the next attempt, or gives up when the time
  // since the last progress is over.
  void Broken(bool progressed);
  // The same, with the progress Advanced saw since the last attempt.
  void Broken() { Broken(std::exchange(m_progressed, false)); }
  // The sender answers again: no attempt waits. The pauses and the time
  // since the last progress go on until the download makes progress.
  void Recovered();
  // The user ends the attempts.
  void Cancel();

  // Each attempt: the owner connects.
  std::function<void(int attempt)> OnAttempt;
  std::function<void()> OnGaveUp;
  // The time is over while connected, with no progress: the owner ends the
  // connection, and the break that follows gives up.
  std::function<void()> OnStalled;

 private:
  void Attempt();
  // The time left since the last progress (all of it before any).
  std::chrono::milliseconds Left() const;

  std::chrono::milliseconds m_limit = kDefaultLimit;
  bool m_active = false;
  bool m_episode = false;     // breaks without progress between them: one wait, one count
  bool m_progressed = false;  // progress since the last attempt
  qint64 m_mark = -1;         // the download's bytes at its last progress
  int m_attempts = 0;
  std::chrono::milliseconds m_pause = kFirstPause;
  QDeadlineTimer m_deadline;
  QElapsedTimer m_sinceProgress;
  QTimer m_timer;
  QTimer m_stall;
};

}  // namespace vilkkula
