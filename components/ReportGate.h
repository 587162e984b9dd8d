#pragma once

// Keeps one peer from filling the log: of repeated reports of one kind about
// one peer, the first passes at once, and those that follow within the
// interval are only counted. Once the interval has passed, the count goes
// out with the last of them, and so on: at most one line per peer and kind
// per interval, however fast the peer makes them. Writing a line may block
// (a terminal, a pipe read slowly), and this way a peer cannot make the
// program wait on its log.

#include <QDeadlineTimer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <unordered_map>

namespace vilkkula {

class ReportGate {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{5000};
  // Peers and kinds followed at once; reports about any further peer share
  // the count of peer 0, so that many peers cannot make the gate large.
  static constexpr size_t kMaxFollowed = 1024;

  // Writes a count: the last report held back, and how many were held back
  // in all since the last line about that peer and kind. Called from the
  // event loop; it must not throw.
  using CountWriter = std::function<void(quint32 Peer, int Kind, const QString& Text, qint64 Count)>;

  explicit ReportGate(CountWriter writer);
  ReportGate(const ReportGate&) = delete;
  ReportGate& operator=(const ReportGate&) = delete;

  std::chrono::milliseconds Interval() const { return m_interval; }
  void SetInterval(std::chrono::milliseconds interval) { m_interval = interval; }

  // Whether a report of Kind about Peer (an IPv4 address) is to be written
  // now; when it is not, it has been counted.
  [[nodiscard]] bool Pass(quint32 Peer, int Kind, const QString& Text);
  // Writes every count held back, without waiting for its interval: when
  // the program ends.
  void WriteHeldBack();
  // Peers and kinds followed now: those reported about within the interval.
  size_t Followed() const { return m_entries.size(); }

 private:
  struct Entry {
    QDeadlineTimer QuietUntil;  // no line before then
    qint64 HeldBack = 0;
    QString LastText;
  };
  struct Count {
    quint32 Peer;
    int Kind;
    QString Text;
    qint64 HeldBack;
  };

  static quint64 KeyOf(quint32 Peer, int Kind) { return quint64(Peer) << 32 | quint32(Kind); }
  // Writes the counts whose interval has passed and forgets peers gone quiet.
  void WriteDue();
  void ArmTimer();

  CountWriter m_writer;
  std::chrono::milliseconds m_interval = kDefaultInterval;
  std::unordered_map<quint64, Entry> m_entries;
  QTimer m_timer;
};

}  // namespace vilkkula
