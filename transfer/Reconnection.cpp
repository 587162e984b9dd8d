/*
 * Runs two single-shot timers: one waits for the next attempt, the other notices a connection that
 * brings no progress. Advanced restarts the stall timer and the clock from which Broken takes its
 * deadline. The owner connects in OnAttempt, then calls Recovered or Broken.
 */
#include "Reconnection.h"

#include <algorithm>

namespace vilkkula {

Reconnection::Reconnection() {
  m_timer.setSingleShot(true);
  m_timer.callOnTimeout(this, [this] { Attempt(); });
  m_stall.setSingleShot(true);
  m_stall.callOnTimeout(this, [this] {
    if (!m_active && OnStalled) OnStalled();
  });
}

std::chrono::milliseconds Reconnection::Left() const {
  if (!m_sinceProgress.isValid()) return m_limit;
  // With a limit of 10 minutes and the last progress 2 minutes ago, 8 minutes are left.
  return std::max(std::chrono::milliseconds(0), m_limit - std::chrono::milliseconds(m_sinceProgress.elapsed()));
}

void Reconnection::Advanced(qint64 have, qint64 size) {
  if (have < m_mark || m_mark < 0) {
    m_mark = have;  // another download, or the first bytes of this one
    m_sinceProgress.start();
    if (Enabled()) m_stall.start(m_limit);
    return;
  }
  // Smaller gains leave the mark alone, so they add up until they make a full step.
  if (have - m_mark < kProgressStep && !(size > 0 && have >= size && have > m_mark)) return;
  m_mark = have;
  m_progressed = true;
  m_sinceProgress.start();
  if (Enabled()) m_stall.start(m_limit);
  // While connected, the next break is a new one, with its own time.
  if (!m_active) m_episode = false;
}

void Reconnection::Broken(bool progressed) {
  if (!Enabled()) return;
  if (!m_active) {
    m_active = true;
    // A break after Recovered without progress stays in the old episode and keeps its deadline,
    // count and pause.
    if (!m_episode || progressed) {
      m_episode = true;
      m_attempts = 0;
      m_pause = kFirstPause;
      m_deadline = QDeadlineTimer(Left());
    }
  }
  if (progressed) m_deadline = QDeadlineTimer(Left());
  if (m_deadline.hasExpired()) {
    // State is cleared before the owner is told, so its handler finds no attempt active.
    Cancel();
    if (OnGaveUp) OnGaveUp();
    return;
  }
  if (progressed) {
    m_pause = kFirstPause;
    m_timer.start(0);
    return;
  }
  // The last pause may be cut short so that the limit is kept.
  m_timer.start(std::min<qint64>(m_pause.count(), std::max<qint64>(0, m_deadline.remainingTime())));
  // Without progress the pauses run 1, 2, 4, 8, 16, then 30 seconds.
  m_pause = std::min(m_pause * 2, kLongestPause);
}

void Reconnection::Recovered() {
  m_active = false;
  m_timer.stop();
}

void Reconnection::Cancel() {
  m_active = false;
  m_episode = false;
  m_progressed = false;
  m_mark = -1;
  m_sinceProgress.invalidate();
  m_timer.stop();
  m_stall.stop();
}

void Reconnection::Attempt() {
  ++m_attempts;
  if (OnAttempt) OnAttempt(m_attempts);
}

}  // namespace vilkkula
