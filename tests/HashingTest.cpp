// The hashing under the extension: SHA-256 itself, the states kept every few
// MiB so that a resume reads little, a prefix hashed off the event loop, and
// the schedule of reconnecting after a break.

#include "HashCheckpoints.h"
#include "PrefixHash.h"
#include "Reconnection.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QTest>
#include <QThreadPool>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// The pattern is fixed, so a digest can be compared between runs. i * 131 alone would repeat every
// 256 bytes; adding i / 251 shifts it, so byte 0 is 0 but byte 256 is 1. Hashing the right number
// of bytes from a wrong offset therefore gives a different digest.
QByteArray Bytes(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 251) & 0xFF);
  return bytes;
}

std::unique_ptr<QIODevice> Device(const QByteArray& content) { return OpenBuffer(content); }

}  // namespace

class HashingTest : public QObject {
  Q_OBJECT
 private slots:
  void sha256OfKnownTexts_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("digest");
    QTest::newRow("nothing") << QByteArray() << Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QTest::newRow("abc") << QByteArray("abc") << Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This text has 56 bytes. SHA-256 padding needs at least 9 more, which makes 65, so it spills
    // into a second 64-byte block although the text alone fits in one.
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << Hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  }

  void sha256OfKnownTexts() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, digest);
    QCOMPARE(Sha256::Of(text).toHex(), digest.toHex());
  }

  // Both objects hold the state after "ab" and then take different bytes. If the copy shared its
  // state with the original, or if Digest closed the state, the digests of "abc" and "abx" would
  // come out wrong.
  void aCopyGoesOnByItself() {
    Sha256 hash;
    hash.Add(QByteArray("ab"));
    const QByteArray early = hash.Digest();  // taking a digest changes nothing
    Sha256 copy = hash;
    hash.Add(QByteArray("c"));
    copy.Add(QByteArray("x"));
    QCOMPARE(early, Sha256::Of("ab"));
    QCOMPARE(hash.Digest(), Sha256::Of("abc"));
    QCOMPARE(copy.Digest(), Sha256::Of("abx"));
    QCOMPARE(hash.Length(), 3LL);
  }

  // With an interval of 1000, the 4321 bytes leave states at 1000, 2000, 3000 and 4000. Before
  // rounds down and includes the offset itself: 999 gives the empty state, 1000 gives the one at
  // 1000, and 2500 gives the one at 2000. Each state must equal a fresh hash of just that many
  // bytes.
  void statesAreKeptAtEachInterval() {
    HashCheckpoints checkpoints(1000);
    CheckpointedHash running({}, &checkpoints);
    const QByteArray content = Bytes(4321);
    // In pieces that straddle the checkpoints.
    for (qsizetype at = 0; at < content.size(); at += 333) running.Add(content.constData() + at, std::min<qsizetype>(333, content.size() - at));
    QCOMPARE(running.Digest(), Sha256::Of(content));
    QCOMPARE(checkpoints.Count(), 4);
    for (const qint64 offset : {0LL, 999LL, 1000LL, 2500LL, 4321LL}) {
      const Sha256 before = checkpoints.Before(offset);
      QCOMPARE(before.Length(), offset / 1000 * 1000);
      QCOMPARE(before.Digest(), Sha256::Of(content.left(before.Length())));
    }
  }

  void theIntervalDoublesRatherThanTheStatesGrow() {
    // The second argument caps the number of states at 4. Every 10 bytes, 95 bytes would need nine
    // states; every 20 bytes they need four. States already taken at odd multiples of 10 have to
    // go, which is why the state before 79 is at 60 and not at 70.
    HashCheckpoints checkpoints(10, 4);
    CheckpointedHash running({}, &checkpoints);
    const QByteArray content = Bytes(95);
    running.Add(content.constData(), content.size());
    QCOMPARE(checkpoints.Interval(), 20LL);
    QCOMPARE(checkpoints.Count(), 4);  // 20, 40, 60, 80
    QCOMPARE(checkpoints.Before(79).Length(), 60LL);
    QCOMPARE(checkpoints.Before(79).Digest(), Sha256::Of(content.left(60)));
  }

  // The start state has already taken the first 1000 bytes, while the device holds the whole
  // content. The job must go on from offset 1000, since hashing from 0 would count those bytes
  // twice. The prefix ends 12 bytes past 3 MiB, so the states at 1, 2 and 3 MiB are kept.
  void aPrefixIsHashedInTheBackground() {
    const QByteArray content = Bytes(3 * 1024 * 1024 + 17);
    Sha256 start;
    start.Add(content.left(1000));
    std::optional<PrefixHash::Result> result;
    // The returned handle has to live until the answer arrives, because destroying it cancels the
    // answer. It is declared after result, which its callback writes to, and so is destroyed
    // first.
    const auto hash = PrefixHash::Start(Device(content), start, content.size() - 5, 1024 * 1024,
                                        [&](PrefixHash::Result answer) { result = std::move(answer); });
    QVERIFY(WaitFor([&] { return result.has_value(); }));
    QVERIFY(result->State);
    QCOMPARE(result->State->Digest(), Sha256::Of(content.left(content.size() - 5)));
    QCOMPARE(result->Checkpoints.Count(), 3);
  }

  // One byte more than the device holds is enough to fail. The failure comes through the same
  // callback, with an empty State and a text in Error.
  void aPrefixLongerThanTheFileFails() {
    std::optional<PrefixHash::Result> result;
    const auto hash = PrefixHash::Start(Device(Bytes(100)), {}, 101, 1024,
                                        [&](PrefixHash::Result answer) { result = std::move(answer); });
    QVERIFY(WaitFor([&] { return result.has_value(); }));
    QVERIFY(!result->State);
    QVERIFY(!result->Error.isEmpty());
  }

  void anAbandonedHashNeverAnswers() {
    bool answered = false;
    auto hash = PrefixHash::Start(Device(Bytes(8 * 1024 * 1024)), {}, 8 * 1024 * 1024, 1024 * 1024,
                                  [&](PrefixHash::Result) { answered = true; });
    hash.reset();
    // The order matters: first the worker has to finish, then an answer it may have queued gets
    // its chance to be delivered. Checking straight after the reset could pass merely because the
    // hash was still running.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QVERIFY(!answered);
  }

  // --- Reconnecting ---------------------------------------------------------------

  void pausesGrowOnlyBetweenAttemptsThatFail() {
    // A break after progress gives a pause of 0 and starts the series again. Each failure then
    // doubles the pause from 1000 ms, and 32000 is cut to the ceiling of 30000, where it stays.
    // Active holds from the first break until Recovered.
    Reconnection reconnection;
    QList<qint64> pauses;
    const auto broken = [&](bool progressed) {
      reconnection.Broken(progressed);
      pauses << reconnection.NextPause().count();
    };
    broken(true);
    for (int failed = 0; failed < 7; ++failed) broken(false);
    broken(true);
    broken(false);
    QCOMPARE(pauses, (QList<qint64>{0, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 0, 1000}));
    QVERIFY(reconnection.Active());
    reconnection.Recovered();
    QVERIFY(!reconnection.Active());
  }

  // A connection that only starts again, or brings a few bytes, is no
  // progress: the pauses go on growing across it, and the attempts are
  // counted on. 1 MiB of new bytes, or the file's end, is.
  void onlyProgressOfTheFileShortensThePause() {
    Reconnection reconnection;
    QList<qint64> pauses;
    const auto broken = [&] {
      reconnection.Broken();
      pauses << reconnection.NextPause().count();
      reconnection.Recovered();  // the sender answers again
    };
    // The first report only sets the mark to measure from, so the break after it still pauses 1000
    // ms. Progress is counted from that mark and not from the latest report: 1001 does not move
    // it, and 1000 plus one step is enough for a pause of 0.
    reconnection.Advanced(1000, 8 * Reconnection::kProgressStep);
    broken();
    reconnection.Advanced(1001, 8 * Reconnection::kProgressStep);
    broken();
    broken();
    reconnection.Advanced(1000 + Reconnection::kProgressStep, 8 * Reconnection::kProgressStep);
    broken();
    broken();
    reconnection.Advanced(8 * Reconnection::kProgressStep, 8 * Reconnection::kProgressStep);
    broken();
    QCOMPARE(pauses, (QList<qint64>{1000, 2000, 4000, 0, 1000, 0}));
  }

  // Broken(true) makes the pause 0, so the waits are short. Progress resets the pause but not the
  // number handed to OnAttempt: without a Recovered in between, the second attempt is 2.
  void eachAttemptIsCounted() {
    Reconnection reconnection;
    QList<int> attempts;
    reconnection.OnAttempt = [&](int attempt) { attempts << attempt; };
    reconnection.Broken(true);
    QVERIFY(WaitFor([&] { return attempts.size() == 1; }));
    reconnection.Broken(true);
    QVERIFY(WaitFor([&] { return attempts.size() == 2; }));
    QCOMPARE(attempts, (QList<int>{1, 2}));
  }

  void attemptsEndWhenTimeIsOver() {
    Reconnection reconnection;
    reconnection.SetLimit(std::chrono::milliseconds(1));
    int attempts = 0;
    bool gaveUp = false;
    reconnection.OnAttempt = [&](int) {
      ++attempts;
      // Broken is called from inside OnAttempt, so Reconnection has to cope with being entered
      // again while it is still calling its handler.
      reconnection.Broken(false);  // each attempt fails at once
    };
    reconnection.OnGaveUp = [&] { gaveUp = true; };
    reconnection.Broken(false);
    QVERIFY(WaitFor([&] { return gaveUp; }));
    // The limit of 1 ms is far shorter than the first pause of 1000 ms after a failure, yet at
    // least one attempt has to be made before OnGaveUp.
    QVERIFY(attempts >= 1);
    QVERIFY(!reconnection.Active());
  }

  void noAttemptsWhenTurnedOff() {
    Reconnection reconnection;
    reconnection.SetLimit(std::chrono::milliseconds(0));
    bool attempted = false;
    reconnection.OnAttempt = [&](int) { attempted = true; };
    // Progress is reported because its pause is 0: an attempt would be due at once, and a single
    // round of events could show it.
    reconnection.Broken(true);
    QCoreApplication::processEvents();
    QVERIFY(!reconnection.Active());
    QVERIFY(!attempted);
  }
};

QTEST_GUILESS_MAIN(HashingTest)
#include "HashingTest.moc"
