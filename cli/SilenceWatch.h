#pragma once

// Gives up on a peer that has sent nothing for too long. Silence is counted
// from the last byte the system received on the socket, so a large packet
// that is still trickling in counts as the peer being alive, and TCP
// keep-alive probes, which carry no data, do not.

#include <QElapsedTimer>
#include <QTimer>

#include <functional>

namespace vilkkula::cli {

class SilenceWatch {
 public:
  SilenceWatch(int limitMs, std::function<int()> socket, std::function<void()> onSilence);

  // Starts watching; silence before this moment does not count.
  void Arm();
  void Disarm();

 private:
  void Check();
  // Milliseconds since the socket last received data; -1 when unknown.
  qint64 SinceLastData() const;

  const int m_limitMs;
  const std::function<int()> m_socket;
  const std::function<void()> m_onSilence;
  QTimer m_timer;
  QElapsedTimer m_armed;
};

}  // namespace vilkkula::cli
