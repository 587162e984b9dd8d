// reconnect-scenes: two Vilkkula windows side by side on a display (Xvfb),
// one sending a file to the other through delay-proxy, and what their users
// see when the connection breaks and comes back. At each step it writes a
// picture of the screen as a person would see it:
//
//   1-sending.png       the transfer runs: both status lines give the rate
//                       and the time left
//   2-reconnecting.png  the relay has gone: the receiver tries again, the
//                       sender keeps its transfer for the receiver's return
//                       and says how long it still waits
//   3-resumed.png       the relay is back: the download went on by itself
//                       and ended verified
//
//   reconnect-scenes DELAY-PROXY FOLDER
//
// FOLDER receives the pictures, the file sent and the file received.

#include "Dialogs.h"
#include "MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPixmap>
#include <QProcess>
#include <QRandomGenerator>
#include <QScreen>
#include <QThread>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <functional>

using namespace vilkkula;

namespace {

// Answers every file dialog with one path and notes the boxes, so that
// nothing modal stands in front of the windows.
class SceneDialogs final : public Dialogs {
 public:
  explicit SceneDialogs(QString file) : m_file(std::move(file)) {}
  std::optional<QString> OpenFile(QWidget&, const FileDialog&) override { return m_file; }
  std::optional<QString> SaveFile(QWidget&, const FileDialog&) override { return m_file; }
  void Message(QWidget&, const QString& text) override { Shown << text; }
  bool AskYesNo(QWidget&, const QString& text) override {
    Shown << text;
    return false;
  }
  std::optional<QString> AskText(QWidget&, const QString& text) override {
    Shown << text;
    return std::nullopt;
  }
  void Error(QWidget&, const QString& text) override { Shown << text; }
  QStringList Shown;

 private:
  QString m_file;
};

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

void Settle(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The screen as the X server shows it, taken with ImageMagick's import
// where there is one; else what Qt reads back from the screen.
void Picture(const QString& path) {
  Settle(300);  // the windows have painted what changed
  QProcess import;
  import.start(QStringLiteral("import"), {"-window", "root", path});
  const bool imported = import.waitForFinished(10000) && import.exitCode() == 0;
  if (!imported) QGuiApplication::primaryScreen()->grabWindow(0).save(path, "PNG");
  std::printf("%s\n", qPrintable(path));
}

// delay-proxy listening on listen (0: a free port) in front of target.
std::unique_ptr<QProcess> StartRelay(const QString& program, quint16 listen, quint16 target, quint16& port) {
  auto relay = std::make_unique<QProcess>();
  relay->start(program, {"--listen", QString::number(listen), "--target", QString::number(target), "--rate", "80M"});
  relay->setReadChannel(QProcess::StandardOutput);
  if (!relay->waitForStarted(5000)) {
    std::fprintf(stderr, "%s\n", qPrintable(relay->errorString()));
    return nullptr;
  }
  while (!relay->canReadLine()) {
    if (!relay->waitForReadyRead(5000)) {
      std::fprintf(stderr, "%s: %s\n", qPrintable(relay->errorString()), relay->readAllStandardError().constData());
      return nullptr;
    }
  }
  const QList<QByteArray> words = relay->readLine().trimmed().split(' ');
  port = words.size() == 2 ? quint16(words[1].toUInt()) : 0;
  return port ? std::move(relay) : nullptr;
}

quint16 BoundPort(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

int Fail(const char* what) {
  std::fprintf(stderr, "reconnect-scenes: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 3) {
    std::fputs("usage: reconnect-scenes DELAY-PROXY FOLDER\n", stderr);
    return 2;
  }
  const QString relayProgram = QString::fromLocal8Bit(argv[1]);
  const QDir folder(QString::fromLocal8Bit(argv[2]));
  const QString source = folder.filePath(QStringLiteral("lomavideo.mp4"));
  {
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly)) return Fail("cannot write the file to send");
    QByteArray block(1 << 20, Qt::Uninitialized);
    // Long enough at the relay's rate for the rate to be shown.
    for (int i = 0; i < 192; ++i) {
      QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
      file.write(block);
    }
  }
  QDir(folder.filePath(QStringLiteral("vastaanotetut"))).removeRecursively();
  folder.mkpath(QStringLiteral("vastaanotetut"));
  SceneDialogs sendingDialogs(source);
  SceneDialogs receivingDialogs(folder.filePath(QStringLiteral("vastaanotetut/lomavideo.mp4")));
  TForm1 sending(sendingDialogs);
  TForm1 receiving(receivingDialogs);
  sending.show();
  receiving.show();
  sending.move(10, 10);
  receiving.move(sending.frameGeometry().right() + 20, 10);

  // A port free now, as a user would type one.
  QProcess freePort;
  freePort.start(relayProgram, {"--free-port"});
  if (!freePort.waitForFinished(5000)) return Fail("delay-proxy did not name a free port");
  sending.Edit1.setText(QString::fromLatin1(freePort.readAllStandardOutput().trimmed()));
  sending.KytkeServerBtn.click();
  if (!sending.Server1.Listen()) return Fail("the sending half does not listen");
  sending.EtsiBtn.click();
  const quint16 senderPort = BoundPort(sending.Server1.Socket());
  quint16 relayPort = 0;
  std::unique_ptr<QProcess> relay = StartRelay(relayProgram, 0, senderPort, relayPort);
  if (!relay) return Fail("delay-proxy did not start");
  receiving.Edit2.setText(QString::number(relayPort));
  receiving.Edit3.setText(QStringLiteral("127.0.0.1"));
  receiving.KytkeClientBtn.click();
  if (!WaitUntil([&] { return sending.LahetaBtn.isEnabled(); }, 10000)) return Fail("no receiver registered");
  sending.LahetaBtn.click();
  if (!WaitUntil(
          [&] {
            return QFile(folder.filePath("vastaanotetut/lomavideo.mp4")).size() > 30 << 20 &&
                   !sending.ServerStatus.text().isEmpty() && !receiving.ClientStatus.text().isEmpty();
          },
          60000)) {
    return Fail("the transfer does not run");
  }
  Picture(folder.filePath(QStringLiteral("1-sending.png")));

  relay->kill();
  relay->waitForFinished();
  if (!WaitUntil(
          [&] {
            return receiving.Label6.text().contains(QStringLiteral("(yritys 3)")) &&
                   sending.ServerStatus.text().startsWith(QStringLiteral("Odotetaan"));
          },
          30000)) {
    return Fail("the receiver does not try again");
  }
  Picture(folder.filePath(QStringLiteral("2-reconnecting.png")));

  relay = StartRelay(relayProgram, relayPort, senderPort, relayPort);
  if (!relay) return Fail("delay-proxy did not start again");
  if (!WaitUntil([&] { return sendingDialogs.Shown.contains(QStringLiteral("Tiedosto lähetetty onnistuneesti!")); },
                 120000)) {
    return Fail("the download did not end");
  }
  Settle(500);
  Picture(folder.filePath(QStringLiteral("3-resumed.png")));
  std::printf("sender's boxes: %s\nreceiver's boxes: %s\n", qPrintable(sendingDialogs.Shown.join(" | ")),
              qPrintable(receivingDialogs.Shown.join(" | ")));
  return 0;
}
