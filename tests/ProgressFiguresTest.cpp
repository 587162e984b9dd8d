// The figures behind the status lines and the sending gauge: the receiver's
// reports as the sender takes them, the rate over the last seconds, and the
// Finnish texts the window shows.

#include "ProgressReport.h"
#include "TransferRate.h"
#include "TransferStatus.h"

#include <QTest>

using namespace vilkkula;

class ProgressFiguresTest : public QObject {
  Q_OBJECT
 private slots:
  // What a report does to the sender's count, which starts at 1000 with
  // 5000 bytes sent of a file of 8000.
  void aReportIsTakenIgnoredOrABreach_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<qint64>("have");
    using V = Acknowledged::Verdict;
    QTest::newRow("forward") << EncodeProgress(3000) << int(V::Taken) << 3000LL;
    QTest::newRow("all that was sent") << EncodeProgress(5000) << int(V::Taken) << 5000LL;
    QTest::newRow("the same") << EncodeProgress(1000) << int(V::Ignored) << 1000LL;
    QTest::newRow("back") << EncodeProgress(999) << int(V::Ignored) << 1000LL;
    QTest::newRow("negative") << EncodeProgress(-1) << int(V::Ignored) << 1000LL;
    QTest::newRow("more than sent") << EncodeProgress(5001) << int(V::Breach) << 1000LL;
    QTest::newRow("past the file") << EncodeProgress(8001) << int(V::Breach) << 1000LL;
    QTest::newRow("the largest number") << EncodeProgress(std::numeric_limits<qint64>::max()) << int(V::Breach)
                                        << 1000LL;
    QTest::newRow("too short") << QByteArray(7, '\0') << int(V::Breach) << 1000LL;
    QTest::newRow("longer: the rest ignored") << EncodeProgress(2000) + "later" << int(V::Taken) << 2000LL;
  }
  void aReportIsTakenIgnoredOrABreach() {
    QFETCH(QByteArray, payload);
    QFETCH(int, verdict);
    QFETCH(qint64, have);
    Acknowledged count;
    count.Restart(1000);
    QCOMPARE(int(count.Take(payload, 5000, 8000)), verdict);
    QCOMPARE(count.Have(), have);
  }

  void theRateIsOfTheLastSeconds() {
    TransferRate rate;
    rate.Restart(0, 0);
    QVERIFY(!rate.BytesPerSecond());
    rate.Add(500, 500000);
    QVERIFY(!rate.BytesPerSecond());  // half a second tells nothing yet
    rate.Add(1000, 1000000);
    QCOMPARE(*rate.BytesPerSecond(), 1000000.0);
    QCOMPARE(*rate.SecondsLeft(4000000), 3LL);
    QCOMPARE(*rate.SecondsLeft(4000001), 4LL);  // rounded up
    // Still for longer than the span: nothing moves, no time left is known.
    for (qint64 ms = 2000; ms <= 7000; ms += 1000) rate.Add(ms, 1000000);
    QCOMPARE(*rate.BytesPerSecond(), 0.0);
    QVERIFY(!rate.SecondsLeft(3500000));
    // Moving again, the rate is of the new pace within the span.
    for (qint64 ms = 8000; ms <= 13000; ms += 1000) rate.Add(ms, 1000000 + (ms - 7000) * 2000);
    QCOMPARE(*rate.BytesPerSecond(), 2000000.0);
    // A count that goes back (a new transfer) starts over.
    rate.Add(14000, 10);
    QVERIFY(!rate.BytesPerSecond());
  }

  void theTextsAreFinnish_data() {
    QTest::addColumn<double>("rate");
    QTest::addColumn<qint64>("secondsLeft");
    QTest::addColumn<QString>("text");
    QTest::newRow("bytes") << 512.0 << 40LL << "512 t/s, noin 40 s jäljellä";
    QTest::newRow("megabytes") << 12.3 * 1024 * 1024 << 40LL << "12,3 Mt/s, noin 40 s jäljellä";
    QTest::newRow("minutes") << 1536.0 << 200LL << "1,5 kt/s, noin 3 min 20 s jäljellä";
    QTest::newRow("hours") << 2.0 * 1024 * 1024 * 1024 << 3900LL << "2,0 Gt/s, noin 1 h 05 min jäljellä";
    QTest::newRow("no time known") << 1024.0 << -1LL << "1,0 kt/s";
    QTest::newRow("still") << 0.0 << -1LL << "Siirto ei etene.";
  }
  void theTextsAreFinnish() {
    QFETCH(double, rate);
    QFETCH(qint64, secondsLeft);
    QFETCH(QString, text);
    QCOMPARE(TransferStatus::Line(rate, secondsLeft >= 0 ? std::optional(secondsLeft) : std::nullopt), text);
  }

  void theWaitIsCountedDown() {
    using std::chrono::milliseconds;
    QCOMPARE(TransferStatus::WaitText(milliseconds(600000)),
             QStringLiteral("Odotetaan vastaanottajan paluuta vielä 10 min 0 s. \"Etsi tiedosto\" lopettaa odotuksen."));
    QVERIFY(TransferStatus::WaitText(milliseconds(59400)).contains(QStringLiteral("vielä 59 s.")));
    QVERIFY(TransferStatus::WaitText(milliseconds(-5)).contains(QStringLiteral("vielä 0 s.")));
  }
};

QTEST_MAIN(ProgressFiguresTest)
#include "ProgressFiguresTest.moc"
