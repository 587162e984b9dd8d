#include "ReportGate.h"
#include "TestSupport.h"

#include <QTest>

#include <chrono>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr std::chrono::milliseconds kShortInterval{50};

// The counts a gate wrote, as "peer kind count text".
struct Counts {
  QStringList Written;
  ReportGate::CountWriter Writer() {
    return [this](quint32 peer, int kind, const QString& text, qint64 count) {
      Written << QStringLiteral("%1 %2 %3 %4").arg(peer).arg(kind).arg(count).arg(text);
    };
  }
};

}  // namespace

class ReportGateTest : public QObject {
  Q_OBJECT
 private slots:
  // The first report passes; the rest within the interval are counted, and
  // the count goes out with the last of them once the interval has passed.
  // After a quiet interval the next report is a first again.
  void firstPassesThenACountPerInterval() {
    Counts counts;
    ReportGate gate(counts.Writer());
    gate.SetInterval(kShortInterval);
    QVERIFY(gate.Pass(7, 1, "a"));
    for (int i = 0; i < 1000; ++i) QVERIFY(!gate.Pass(7, 1, QStringLiteral("b%1").arg(i)));
    QVERIFY(counts.Written.isEmpty());
    QVERIFY(WaitFor([&] { return !counts.Written.isEmpty(); }));
    QCOMPARE(counts.Written, QStringList{"7 1 1000 b999"});

    QVERIFY(!gate.Pass(7, 1, "c"));  // within the next interval: counted again
    QVERIFY(WaitFor([&] { return counts.Written.size() == 2; }));
    QCOMPARE(counts.Written.last(), QStringLiteral("7 1 1 c"));
    // A quiet interval: the peer is forgotten, and its next report is a first again.
    QVERIFY(WaitFor([&] { return gate.Followed() == 0; }));
    QVERIFY(gate.Pass(7, 1, "d"));
    QCOMPARE(counts.Written.size(), 2);
  }

  // Each peer and each kind has a count of its own.
  void peersAndKindsAreApart() {
    Counts counts;
    ReportGate gate(counts.Writer());
    QVERIFY(gate.Pass(1, 1, "x"));
    QVERIFY(gate.Pass(2, 1, "x"));
    QVERIFY(gate.Pass(1, 2, "x"));
    QVERIFY(!gate.Pass(1, 1, "x"));
    QVERIFY(!gate.Pass(2, 1, "y"));
    gate.WriteHeldBack();
    counts.Written.sort();
    QCOMPARE(counts.Written, (QStringList{"1 1 1 x", "2 1 1 y"}));
    gate.WriteHeldBack();  // nothing is written twice
    QCOMPARE(counts.Written.size(), 2);
  }

  // Beyond the peers it follows, reports share the count of peer 0: many
  // peers cannot make the gate large, nor the log long.
  void manyPeersShareOneCount() {
    Counts counts;
    ReportGate gate(counts.Writer());
    for (quint32 peer = 1; peer <= ReportGate::kMaxFollowed; ++peer) QVERIFY(gate.Pass(peer, 1, "first"));
    QVERIFY(gate.Pass(100000, 1, "beyond"));  // the first about the others
    for (quint32 peer = 100001; peer < 100100; ++peer) QVERIFY(!gate.Pass(peer, 1, "beyond"));
    gate.WriteHeldBack();
    QCOMPARE(counts.Written, QStringList{"0 1 99 beyond"});
    QCOMPARE(gate.Followed(), ReportGate::kMaxFollowed + 1);
  }
};

QTEST_GUILESS_MAIN(ReportGateTest)
#include "ReportGateTest.moc"
