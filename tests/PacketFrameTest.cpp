#include <QTest>

class PacketFrameTest : public QObject {
  Q_OBJECT
};

QTEST_GUILESS_MAIN(PacketFrameTest)
#include "PacketFrameTest.moc"
