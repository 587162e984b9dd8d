#include <QTest>

class WinSockErrorsTest : public QObject {
  Q_OBJECT
};

QTEST_GUILESS_MAIN(WinSockErrorsTest)
#include "WinSockErrorsTest.moc"
