/*
 * Calls a handler once when a socket has received no data for the limit. The timer only marks when
 * that may have happened: Check then measures the silence, and either disarms and calls the
 * handler or waits for the rest.
 */
#include "SilenceWatch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace vilkkula::cli {

SilenceWatch::SilenceWatch(int limitMs, std::function<int()> socket, std::function<void()> onSilence)
    : m_limitMs(limitMs), m_socket(std::move(socket)), m_onSilence(std::move(onSilence)) {
  m_timer.setSingleShot(true);
  QObject::connect(&m_timer, &QTimer::timeout, [this] { Check(); });
}

void SilenceWatch::Arm() {
  m_armed.start();
  m_timer.start(m_limitMs);
}

void SilenceWatch::Disarm() {
  m_timer.stop();
  m_armed.invalidate();
}

qint64 SilenceWatch::SinceLastData() const {
  const int socket = m_socket();
  tcp_info info{};
  socklen_t length = sizeof info;
  if (socket < 0 || ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  return info.tcpi_last_data_recv;
}

// Runs when the limit may have passed; until it really has, waits for the
// rest of it from the last byte.
void SilenceWatch::Check() {
  if (!m_armed.isValid()) return;
  qint64 silentMs = m_armed.elapsed();
  // The smaller value counts: with a limit of 30000, armed 30000 ago and data 12000 ago, the
  // silence is 12000 and the timer runs for another 18000. If the socket cannot tell, the time
  // since arming decides alone.
  if (const qint64 sinceData = SinceLastData(); sinceData >= 0) silentMs = std::min(silentMs, sinceData);
  if (silentMs >= m_limitMs) {
    // Disarmed first, so that a handler may arm the watch again.
    Disarm();
    m_onSilence();
    return;
  }
  m_timer.start(int(m_limitMs - silentMs));
}

}  // namespace vilkkula::cli
