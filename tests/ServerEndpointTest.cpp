#include <QTest>

class ServerEndpointTest : public QObject {
  Q_OBJECT
};

QTEST_GUILESS_MAIN(ServerEndpointTest)
#include "ServerEndpointTest.moc"
