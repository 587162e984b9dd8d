#include "Reconnection.h"

#include <algorithm>

namespace vilkkula {

Reconnection::Reconnection() {
  m_timer.setSingleShot(true);
  m_timer.callOnTimeout(this, [this] { Attempt(); });
}

void Reconnection::Broken(bool progressed) {
  if (!Enabled()) return;
  if (!m_active) {
    m_active = true;
    m_attempts = 0;
    m_pause = kFirstPause;
    m_deadline = QDeadlineTimer(m_limit);
  }
  if (m_deadline.hasExpired()) {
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
  m_pause = std::min(m_pause * 2, kLongestPause);
}

void Reconnection::Recovered() {
  m_active = false;
  m_timer.stop();
}

void Reconnection::Cancel() {
  m_active = false;
  m_timer.stop();
}

void Reconnection::Attempt() {
  ++m_attempts;
  if (OnAttempt) OnAttempt(m_attempts);
}

}  // namespace vilkkula
