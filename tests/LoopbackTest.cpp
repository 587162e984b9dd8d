#include <QTest>

class LoopbackTest : public QObject {
  Q_OBJECT
};

QTEST_GUILESS_MAIN(LoopbackTest)
#include "LoopbackTest.moc"
