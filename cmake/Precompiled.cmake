# Qt's and the standard library's headers are most of what each file
# compiles: every library precompiles them once, and the tests share one
# precompiled header (tests/CMakeLists.txt).
set(VILKKULA_CORE_HEADERS
  <QByteArray> <QString> <QObject> <QTimer> <QIODevice> <QFile> <QBuffer> <QDeadlineTimer>
  <algorithm> <chrono> <functional> <memory> <optional> <vector>)
set(VILKKULA_WIDGETS_HEADERS ${VILKKULA_CORE_HEADERS} <QWidget> <QLabel> <QPushButton> <QLineEdit> <QGroupBox>)
