#include <QTest>

class ClientEndpointTest : public QObject {
  Q_OBJECT
};

QTEST_GUILESS_MAIN(ClientEndpointTest)
#include "ClientEndpointTest.moc"
