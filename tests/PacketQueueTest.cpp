#include <QTest>

class PacketQueueTest : public QObject {
  Q_OBJECT
};

QTEST_GUILESS_MAIN(PacketQueueTest)
#include "PacketQueueTest.moc"
