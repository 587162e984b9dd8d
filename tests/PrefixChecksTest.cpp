// The checks of resume requests' prefixes that a sender runs for whoever
// asks: one at a time from an address, one read of the file shared by all
// that reach far, abandoned when the asker goes, and the awaited receiver
// never behind the others. Readers that wait at a gate hold a pass where the
// test wants it, so nothing depends on how fast the hashing is.

#include "HashCheckpoints.h"
#include "PrefixChecks.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTest>

#include <condition_variable>
#include <mutex>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

QByteArray RandomBytes(qsizetype size, quint32 seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  QRandomGenerator(seed).fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
  return bytes;
}

// Holds every read of the readers made through it until it is opened.
class Gate {
 public:
  void Open() {
    const std::lock_guard lock(m_lock);
    m_open = true;
    m_opened.notify_all();
  }
  void Pass() {
    std::unique_lock lock(m_lock);
    ++m_held;
    m_opened.wait(lock, [this] { return m_open; });
  }
  // How many reads came to it: a pass that reads stands there.
  int Held() {
    const std::lock_guard lock(m_lock);
    return m_held;
  }

 private:
  int m_held = 0;
  std::mutex m_lock;
  std::condition_variable m_opened;
  bool m_open = false;
};

class GatedReader final : public QBuffer {
 public:
  GatedReader(const QByteArray& bytes, Gate& gate) : m_gate(gate) {
    setData(bytes);
    open(QIODevice::ReadOnly);
  }

 protected:
  qint64 readData(char* out, qint64 count) override {
    m_gate.Pass();
    return QBuffer::readData(out, count);
  }

 private:
  Gate& m_gate;
};

// A served file's readers and states, as a sender keeps them; readers
// made while Gated is set wait at the gate.
struct File {
  explicit File(QByteArray bytes) : Bytes(std::move(bytes)) {}
  ~File() { Shut.Open(); }

  QByteArray Bytes;
  Gate Shut;
  bool Gated = true;
  std::function<std::unique_ptr<QIODevice>()> NewReader = [this]() -> std::unique_ptr<QIODevice> {
    if (Gated) return std::make_unique<GatedReader>(Bytes, Shut);
    return OpenBuffer(Bytes);
  };
  HashCheckpoints Checkpoints;
  PrefixChecks Checks{NewReader, Checkpoints};
};

// What a check answered.
struct Answer {
  bool Came = false;
  QByteArray Digest;  // empty on failure
  QString Error;
};

PrefixChecks::Done Into(Answer& answer) {
  return [&answer](std::optional<Sha256> state, QString error) {
    answer.Came = true;
    answer.Digest = state ? state->Digest() : QByteArray();
    answer.Error = std::move(error);
  };
}

constexpr quint32 kAddress = 0x7F000001;

}  // namespace

class PrefixChecksTest : public QObject {
  Q_OBJECT
 private slots:
  // Many requests from one address (one per connection): one check runs,
  // the others wait, and each is answered in its turn with the right state.
  // From as many addresses they all ride one read of the file.
  void oneAddressOneCheckAtATime_data() {
    QTest::addColumn<bool>("oneAddress");
    QTest::newRow("one address") << true;
    QTest::newRow("an address each") << false;
  }

  void oneAddressOneCheckAtATime() {
    QFETCH(bool, oneAddress);
    File file(RandomBytes(20 * kMiB, 3));
    constexpr int kAskers = 8;
    std::vector<Answer> answers(kAskers);
    std::vector<std::unique_ptr<PrefixChecks::Ticket>> tickets;
    int mostRunning = 0;
    for (int i = 0; i < kAskers; ++i) {
      const qint64 offset = 19 * kMiB - i * 1234567;
      const quint32 address = oneAddress ? kAddress : kAddress + quint32(i);
      tickets.push_back(file.Checks.Check(offset, address, false, [&, i](std::optional<Sha256> state, QString error) {
        mostRunning = std::max(mostRunning, file.Checks.RunningFrom(kAddress));
        Into(answers[size_t(i)])(std::move(state), std::move(error));
      }));
    }
    QCOMPARE(file.Checks.RunningFrom(kAddress), 1);
    QCOMPARE(file.Checks.Running(), oneAddress ? 1 : kAskers);
    QCOMPARE(file.Checks.Waiting(), oneAddress ? kAskers - 1 : 0);
    file.Shut.Open();
    QTRY_VERIFY(std::all_of(answers.begin(), answers.end(), [](const Answer& answer) { return answer.Came; }));
    for (int i = 0; i < kAskers; ++i) {
      QCOMPARE(answers[size_t(i)].Digest, Sha256::Of(file.Bytes.left(19 * kMiB - i * 1234567)));
    }
    QVERIFY(mostRunning <= 1);
    if (!oneAddress) {
      // One pass from the start to the farthest offset, its states kept.
      QCOMPARE(file.Checks.PassesStarted(), quint64(1));
      QTRY_COMPARE(file.Checks.BytesHashed(), 19 * kMiB);
      QCOMPARE(file.Checkpoints.Count(), 4);
    }
  }

  // A check whose asker goes is abandoned, waiting or running: it is never
  // answered, and its read goes no further than the checks left need; the
  // next check from that address runs at once.
  void anAbandonedCheckStopsItsRead() {
    File file(RandomBytes(16 * kMiB, 5));
    Answer first, second, third;
    auto running = file.Checks.Check(15 * kMiB, kAddress, false, Into(first));
    auto waiting = file.Checks.Check(14 * kMiB, kAddress, false, Into(second));
    const auto next = file.Checks.Check(2 * kMiB, kAddress, false, Into(third));
    QCOMPARE(file.Checks.Waiting(), 2);
    QTRY_COMPARE(file.Shut.Held(), 1);
    waiting.reset();
    QCOMPARE(file.Checks.Abandoned(), quint64(1));
    QCOMPARE(file.Checks.Waiting(), 1);
    running.reset();
    QCOMPARE(file.Checks.Abandoned(), quint64(2));
    QCOMPARE(file.Checks.RunningFrom(kAddress), 1);
    QCOMPARE(file.Checks.Waiting(), 0);
    file.Shut.Open();
    QTRY_VERIFY(third.Came);
    QCOMPARE(third.Digest, Sha256::Of(file.Bytes.left(2 * kMiB)));
    QTRY_COMPARE(file.Checks.BytesHashed(), 2 * kMiB);  // not the 15 MiB the first wanted
    QVERIFY(!first.Came);
    QVERIFY(!second.Came);
  }

  // A pass that nobody waits for any more ends after the piece it is
  // reading.
  void aPassNobodyWaitsForEnds() {
    File file(RandomBytes(16 * kMiB, 6));
    Answer answer;
    auto ticket = file.Checks.Check(16 * kMiB, kAddress, false, Into(answer));
    QTRY_COMPARE(file.Shut.Held(), 1);
    ticket.reset();
    file.Shut.Open();
    QTRY_COMPARE(file.Checks.BytesHashed(), kMiB);
    QCOMPARE(file.Checks.Abandoned(), quint64(1));
    QVERIFY(!answer.Came);
  }

  // The receiver that holds the token of a broken transfer is answered
  // while everyone else's checks are held, from their address too.
  void theAwaitedReceiverDoesNotWaitBehindTheOthers() {
    File file(RandomBytes(12 * kMiB, 7));
    std::vector<Answer> stormers(16);
    std::vector<std::unique_ptr<PrefixChecks::Ticket>> tickets;
    for (size_t i = 0; i < stormers.size(); ++i) {
      tickets.push_back(file.Checks.Check(12 * kMiB - qint64(i), kAddress + quint32(i % 4), false, Into(stormers[i])));
    }
    file.Gated = false;  // the held pass keeps its gated reader
    Answer awaited;
    const auto ticket = file.Checks.Check(5 * kMiB + 3, kAddress, true, Into(awaited));
    QTRY_VERIFY(awaited.Came);
    QCOMPARE(awaited.Digest, Sha256::Of(file.Bytes.left(5 * kMiB + 3)));
    QVERIFY(std::none_of(stormers.begin(), stormers.end(), [](const Answer& answer) { return answer.Came; }));
    file.Shut.Open();
    QTRY_VERIFY(std::all_of(stormers.begin(), stormers.end(), [](const Answer& answer) { return answer.Came; }));
  }

  // A later check starts from the nearest kept state: once a pass has gone
  // through the file, a request costs at most one interval's read.
  void aLaterCheckReadsFromTheNearestState() {
    File file(RandomBytes(16 * kMiB, 9));
    file.Gated = false;
    Answer far, near;
    const auto first = file.Checks.Check(16 * kMiB, kAddress, false, Into(far));
    QTRY_VERIFY(far.Came);
    QTRY_COMPARE(file.Checks.BytesHashed(), 16 * kMiB);
    const auto second = file.Checks.Check(9 * kMiB, kAddress + 1, false, Into(near));
    QTRY_VERIFY(near.Came);
    QCOMPARE(near.Digest, Sha256::Of(file.Bytes.left(9 * kMiB)));
    QTRY_COMPARE(file.Checks.BytesHashed(), 17 * kMiB);
  }

  // An offset past the end: that check fails with a reason, and the file's
  // other checks go on.
  void aCheckPastTheEndFails() {
    File file(RandomBytes(2 * kMiB, 11));
    file.Gated = false;
    Answer past, within;
    const auto first = file.Checks.Check(2 * kMiB + 1, kAddress, false, Into(past));
    const auto second = file.Checks.Check(kMiB, kAddress + 1, true, Into(within));
    QTRY_VERIFY(past.Came && within.Came);
    QVERIFY(past.Digest.isEmpty());
    QVERIFY(!past.Error.isEmpty());
    QCOMPARE(within.Digest, Sha256::Of(file.Bytes.left(kMiB)));
  }
};

QTEST_MAIN(PrefixChecksTest)
#include "PrefixChecksTest.moc"
