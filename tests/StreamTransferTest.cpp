#include <QTest>

class StreamTransferTest : public QObject {
  Q_OBJECT
};

QTEST_GUILESS_MAIN(StreamTransferTest)
#include "StreamTransferTest.moc"
