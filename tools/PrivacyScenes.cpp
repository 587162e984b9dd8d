// privacy-scenes: Vilkkula windows on a display (Xvfb) as their users meet
// privacy, with Qt's own boxes. At each step it writes a picture of the
// screen as a person would see it:
//
//   1-code-box.png      a window meets a Vilkkula sender it is not paired
//                       with and asks for the code the sender shows
//   2-private.png       the code typed: the connection is private
//   3-not-private.png   a sender of the plain protocol: the status line
//                       says the connection is not private
//   4-paired-refused.png  the same at the address of a remembered pair:
//                       refused
//   5-clear-text.png    the sending window asks before a file goes in clear
//                       text to a receiver of the plain protocol
//
//   privacy-scenes FOLDER
//
// Every connection is on 127.0.0.1. The sending window's code is
// VILKKULA_CODE's, or a random one read from its status line; the
// receiving window is given none.

#include "Dialogs.h"
#include "MainWindow.h"
#include "PacketFrame.h"
#include "QtDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QInputDialog>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QTimer>

#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vilkkula;

namespace {

// Qt's boxes, but for the file dialogs, answered with one file.
class SceneDialogs final : public Dialogs {
 public:
  explicit SceneDialogs(QString file) : m_file(std::move(file)) {}
  std::optional<QString> OpenFile(QWidget&, const FileDialog&) override { return m_file; }
  std::optional<QString> SaveFile(QWidget&, const FileDialog&) override { return std::nullopt; }
  void Message(QWidget& parent, const QString& text) override { m_boxes.Message(parent, text); }
  bool AskYesNo(QWidget& parent, const QString& text) override { return m_boxes.AskYesNo(parent, text); }
  std::optional<QString> AskText(QWidget& parent, const QString& text) override { return m_boxes.AskText(parent, text); }
  void Error(QWidget& parent, const QString& text) override { m_boxes.Error(parent, text); }

 private:
  QtDialogs m_boxes;
  const QString m_file;
};

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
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
  Settle(400);  // the windows have painted what changed
  QProcess import;
  import.start(QStringLiteral("import"), {"-window", "root", path});
  const bool imported = import.waitForFinished(10000) && import.exitCode() == 0;
  if (!imported) QGuiApplication::primaryScreen()->grabWindow(0).save(path, "PNG");
  std::printf("%s\n", qPrintable(path));
}

// Once a modal box of type Box opens, pictures the screen into path and
// lets answer close the box.
template <class Box>
void WhenBoxOpens(const QString& path, std::function<void(Box&)> answer) {
  auto* const poll = new QTimer(qApp);  // deletes itself once the box is answered
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, path, answer] {
    auto* const box = qobject_cast<Box*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    poll->stop();
    Picture(path);
    answer(*box);
    poll->deleteLater();
  });
  poll->start();
}

quint16 BoundPort(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

QByteArray Frame(qint32 id, const QByteArray& payload = {}) {
  QByteArray frame;
  AppendInt32LE(frame, qint32(payload.size() + kFrameHeaderSize));
  AppendInt32LE(frame, id);
  return frame + payload;
}

// The ids of the whole frames at the start of bytes.
QList<qint32> FrameIds(const QByteArray& bytes) {
  QList<qint32> ids;
  for (qsizetype at = 0; bytes.size() - at >= kFrameHeaderSize;) {
    const qint32 size = ReadInt32LE(bytes.constData() + at);
    if (size < kFrameHeaderSize || bytes.size() - at < size) break;
    ids << ReadInt32LE(bytes.constData() + at + 4);
    at += size;
  }
  return ids;
}

// A socket of the scenes' own peers, on 127.0.0.1, never blocking.
class Peer {
 public:
  Peer() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  explicit Peer(int fd) : m_fd(fd) {}
  ~Peer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Listens on a free port of 127.0.0.host: the port, 0 on failure.
  quint16 Listen(int host) {
    const sockaddr_in address = Loopback(0, host);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 1) != 0) {
      return 0;
    }
    return BoundPort(m_fd);
  }
  int Accept() const { return ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }
  void Connect(quint16 port) {
    const sockaddr_in address = Loopback(port, 1);
    ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  void Write(const QByteArray& bytes) const {
    for (qsizetype done = 0; done < bytes.size();) {
      const ssize_t sent = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
      if (sent > 0) {
        done += sent;
      } else {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
      }
    }
  }
  // Reads on until a frame with id has come; false after timeoutMs.
  bool WaitForFrame(qint32 id, int timeoutMs) {
    return WaitUntil(
        [&] {
          char buffer[4096];
          const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
          if (got > 0) m_heard.append(buffer, got);
          return FrameIds(m_heard).contains(id);
        },
        timeoutMs);
  }

 private:
  static sockaddr_in Loopback(quint16 port, int host) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl((127u << 24) | quint32(host));
    return address;
  }

  int m_fd;
  QByteArray m_heard;
};

int Fail(const char* what) {
  std::fprintf(stderr, "privacy-scenes: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fputs("usage: privacy-scenes FOLDER\n", stderr);
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  const QString source = folder.filePath(QStringLiteral("muistio.txt"));
  {
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly) || file.write("Vilkkula\n") != 9) return Fail("cannot write the file to send");
  }
  SceneDialogs sendingDialogs(source);
  TForm1 sending(sendingDialogs);
  sending.show();
  sending.move(10, 10);
  sending.Edit1.setText(QStringLiteral("0"));
  sending.KytkeServerBtn.click();
  if (!sending.Server1.Listen()) return Fail("the sending half does not listen");
  const QString status = sending.Label5.text();
  const QString code = status.mid(status.lastIndexOf(QStringLiteral("Koodi: ")) + 7);
  // The receiving window meets the sender for the first time, with no code.
  qunsetenv("VILKKULA_CODE");
  SceneDialogs receivingDialogs(source);
  TForm1 receiving(receivingDialogs);
  receiving.show();
  receiving.move(sending.frameGeometry().right() + 20, 10);

  WhenBoxOpens<QInputDialog>(folder.filePath(QStringLiteral("1-code-box.png")), [code](QInputDialog& box) {
    box.setTextValue(code);
    box.accept();
  });
  receiving.Edit2.setText(QString::number(BoundPort(sending.Server1.Socket())));
  receiving.Edit3.setText(QStringLiteral("127.0.0.1"));
  receiving.KytkeClientBtn.click();
  if (!WaitUntil([&] { return receiving.Label6.text().endsWith(QStringLiteral(" (salattu)")); }, 20000)) {
    return Fail("the connection did not become private");
  }
  Picture(folder.filePath(QStringLiteral("2-private.png")));
  receiving.KatkaiseBtn.click();

  // A sender of the plain protocol at another address: it asks for the
  // name and accepts.
  {
    Peer plainSender;
    const quint16 plainPort = plainSender.Listen(2);
    if (plainPort == 0) return Fail("cannot listen as a plain sender");
    receiving.Edit2.setText(QString::number(plainPort));
    receiving.Edit3.setText(QStringLiteral("127.0.0.2"));
    receiving.KytkeClientBtn.click();
    int metFd = -1;
    if (!WaitUntil([&] { return (metFd = plainSender.Accept()) >= 0; }, 10000)) return Fail("the window did not connect");
    Peer met(metFd);
    met.Write(Frame(pidRequestUserName));
    if (!met.WaitForFrame(pidUserName, 10000)) return Fail("the window did not register");
    met.Write(Frame(pidAccepted));
    if (!WaitUntil([&] { return receiving.Label6.text().endsWith(QStringLiteral(" (ei salattu)")); }, 20000)) {
      return Fail("the status line does not say that the connection is not private");
    }
    Picture(folder.filePath(QStringLiteral("3-not-private.png")));
    receiving.KatkaiseBtn.click();
  }
  // The same at the address of the pair remembered above: refused.
  {
    Peer plainSender;
    const quint16 plainPort = plainSender.Listen(1);
    if (plainPort == 0) return Fail("cannot listen as a plain sender");
    receiving.Edit2.setText(QString::number(plainPort));
    receiving.Edit3.setText(QStringLiteral("127.0.0.1"));
    receiving.KytkeClientBtn.click();
    int metFd = -1;
    if (!WaitUntil([&] { return (metFd = plainSender.Accept()) >= 0; }, 10000)) return Fail("the window did not connect");
    Peer met(metFd);
    met.Write(Frame(pidRequestUserName));
    if (!met.WaitForFrame(pidUserName, 10000)) return Fail("the window did not register");
    bool refused = false;
    WhenBoxOpens<QMessageBox>(folder.filePath(QStringLiteral("4-paired-refused.png")), [&refused](QMessageBox& box) {
      refused = true;
      box.accept();
    });
    met.Write(Frame(pidAccepted));
    if (!WaitUntil([&] { return refused; }, 20000)) return Fail("the window did not refuse the sender");
  }

  // A receiver of the plain protocol registers with the sending window,
  // which asks before it offers the file in clear text.
  if (!WaitUntil([&] { return sending.Server1.ClientCount() == 0; }, 10000)) return Fail("the receiver did not go");
  Peer plainReceiver;
  plainReceiver.Connect(BoundPort(sending.Server1.Socket()));
  if (!plainReceiver.WaitForFrame(pidRequestUserName, 10000)) return Fail("the sending window did not ask the name");
  plainReceiver.Write(Frame(pidUserName, EncodeUserName("Maija", "Room1")));
  if (!WaitUntil([&] { return sending.LahetaBtn.isEnabled(); }, 10000)) return Fail("no plain receiver registered");
  sending.EtsiBtn.click();
  bool asked = false;
  WhenBoxOpens<QMessageBox>(folder.filePath(QStringLiteral("5-clear-text.png")), [&asked](QMessageBox& box) {
    asked = true;
    box.button(QMessageBox::No)->click();
  });
  sending.LahetaBtn.click();
  if (!asked) return Fail("the sending window did not ask");
  Settle(200);
  return 0;
}
