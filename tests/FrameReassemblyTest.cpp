#include <QTest>

class FrameReassemblyTest : public QObject {
  Q_OBJECT
};

QTEST_GUILESS_MAIN(FrameReassemblyTest)
#include "FrameReassemblyTest.moc"
