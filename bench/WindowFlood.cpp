// window-flood: one real Vilkkula window, offscreen, with Qt's own modal
// boxes, under floods of forged packets from a raw peer on loopback. Every
// box that opens stays open, its event loop running, until the flood it
// came with has been read: the worst case for boxes that nest.
//
//   window-flood [COUNT [all]]   COUNT packets of each kind (20000 by default)
//
// The sending half gets COUNT forged completions (with "all" also as many
// acceptances and resume starts); the receiving half asks to resume and gets
// COUNT resume errors.
// Prints the resident memory before, at its peak and at the end, and the
// most boxes open at once; exits 0 when the window lived through it all and
// still answers.

#include "MainWindow.h"
#include "PacketFrame.h"
#include "QtDialogs.h"
#include "ResumePackets.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <utility>

using namespace vilkkula;

namespace {

constexpr int kDefaultCount = 20000;
constexpr int kWaitMs = 60000;
constexpr int kWatchMs = 5;

// A field of /proc/self/status in KiB. Read without the heap: this is asked
// every few milliseconds, and under AddressSanitizer every freed buffer
// would be held on and counted as the window's memory.
qint64 StatusKiB(const char* field) {
  char status[8192];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t length = ::read(fd, status, sizeof status - 1);
  ::close(fd);
  if (length <= 0) return 0;
  status[length] = '\0';
  const char* const found = std::strstr(status, field);
  return found ? std::strtoll(found + std::strlen(field), nullptr, 10) : 0;
}

bool WaitFor(const std::function<bool()>& condition) {
  const QDeadlineTimer deadline(kWaitMs);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

QByteArray Frame(qint32 id, const QByteArray& payload = {}) {
  return EncodeFrame(MakePacket(qint32(payload.size()), id, payload));
}

sockaddr_in Loopback(quint16 port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A non-blocking loopback socket that the event loop keeps turning while it
// waits, since the window it talks to runs on the same loop.
class Peer {
 public:
  explicit Peer(int fd = -1) : m_fd(fd) {}
  ~Peer() { Close(); }
  Peer(Peer&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Peer& operator=(Peer&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }

  static Peer Connect(quint16 port) {
    Peer peer(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    ::connect(peer.m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return peer;
  }

  bool Write(const QByteArray& bytes) {
    qsizetype written = 0;
    return WaitFor([&] {
      written += std::max<ssize_t>(0, Send(bytes.constData() + written, bytes.size() - written));
      return written == bytes.size() || (errno != EAGAIN && errno != EINTR && errno != ENOTCONN);
    }) && written == bytes.size();
  }
  ssize_t Send(const char* bytes, qsizetype count) { return ::send(m_fd, bytes, size_t(count), MSG_NOSIGNAL); }

  // The next frame's ID, -1 when none came.
  qint32 ReadId() {
    QByteArray frame;
    const bool whole = WaitFor([&] {
      char byte = 0;
      while (::recv(m_fd, &byte, 1, 0) == 1) {
        frame.append(byte);
        if (frame.size() >= kFrameHeaderSize && frame.size() == ReadInt32LE(frame.constData())) return true;
      }
      return errno != EAGAIN && errno != EINTR;
    });
    return whole && frame.size() >= kFrameHeaderSize ? ReadInt32LE(frame.constData() + 4) : -1;
  }

  // Done sending; the window's answers are still taken.
  void EndWriting() { ::shutdown(m_fd, SHUT_WR); }
  void Close() {
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
  }
  int Handle() const { return m_fd; }

 private:
  int m_fd;
};

// Qt's boxes for every box; file dialogs answered with one file.
class FloodDialogs final : public Dialogs {
 public:
  explicit FloodDialogs(QString file) : m_file(std::move(file)) {}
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

// Sends a flood from the event loop, so that it goes on inside the event
// loops of the boxes it raises; then stops writing.
class Flood : public QObject {
 public:
  Flood(Peer& peer, QByteArray bytes) : m_peer(peer), m_bytes(std::move(bytes)) { m_timer = startTimer(0); }
  bool Done() const { return m_done; }

 protected:
  void timerEvent(QTimerEvent*) override {
    const ssize_t sent = m_peer.Send(m_bytes.constData() + m_sent, m_bytes.size() - m_sent);
    if (sent > 0) m_sent += sent;
    if (m_sent < m_bytes.size() && (sent >= 0 || errno == EAGAIN || errno == EINTR)) return;
    m_peer.EndWriting();
    m_done = true;
    killTimer(m_timer);
  }

 private:
  Peer& m_peer;
  const QByteArray m_bytes;
  qsizetype m_sent = 0;
  bool m_done = false;
  int m_timer = 0;
};

// Notes how many boxes are open, and closes them once Release holds.
class BoxWatch : public QObject {
 public:
  BoxWatch() { startTimer(kWatchMs); }
  std::function<bool()> Release = [] { return true; };
  int MostOpen = 0;
  qint64 PeakKiB = 0;

 protected:
  void timerEvent(QTimerEvent*) override {
    int open = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMessageBox*>(widget) && widget->isVisible()) ++open;
    }
    MostOpen = std::max(MostOpen, open);
    PeakKiB = std::max(PeakKiB, StatusKiB("VmRSS:"));
    if (!Release()) return;
    if (auto* const box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->reject();
  }
};

int Fail(const char* what) {
  std::fprintf(stderr, "window-flood: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultCount;
  QTemporaryDir folder;
  const QString partial = folder.filePath(QStringLiteral("report.doc"));
  QFile file(partial);
  if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(5000, 'p')) != 5000) return Fail("no partial file");
  file.close();

  FloodDialogs dialogs(partial);
  TForm1 form(dialogs);
  form.show();
  BoxWatch watch;
  const qint64 startKiB = StatusKiB("VmRSS:");

  // The sending half: a registered peer forges what only a receiver of an
  // offered file may send.
  form.Edit1.setText(QStringLiteral("0"));
  form.KytkeServerBtn.click();
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (!form.Server1.Listen() || ::getsockname(form.Server1.Socket(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Fail("the sending half does not listen");
  }
  Peer receiver = Peer::Connect(ntohs(bound.sin_port));
  if (receiver.ReadId() != pidRequestUserName) return Fail("not asked to register");
  receiver.Write(Frame(pidUserName, EncodeUserName("User1", "Room1")));
  if (receiver.ReadId() != pidAccepted) return Fail("not let in");
  QByteArray forged = Frame(pidStreamReceived).repeated(count);
  if (argc > 2 && std::strcmp(argv[2], "all") == 0) {
    forged += Frame(pidAcceptStream, EncodeAcceptStream(15360)).repeated(count);
    forged += Frame(pidResumeStart).repeated(count);
  }
  Flood toSender(receiver, forged);
  const auto sendingHalfRead = [&] { return toSender.Done() && form.Server1.ClientCount() == 0; };
  watch.Release = sendingHalfRead;
  if (!WaitFor(sendingHalfRead)) return Fail("the sending half never read it all");
  const qint64 afterSendingKiB = StatusKiB("VmRSS:");

  // The receiving half: it asks to resume, and the answer comes by the
  // thousand.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in any = Loopback(0);
  length = sizeof bound;
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Fail("no listener for the receiving half");
  }
  form.Edit2.setText(QString::number(ntohs(bound.sin_port)));
  form.Edit3.setText(QStringLiteral("127.0.0.1"));
  form.KytkeClientBtn.click();
  Peer sender;
  if (!WaitFor([&] {
        sender = Peer(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        return sender.Handle() >= 0;
      })) {
    return Fail("the receiving half did not connect");
  }
  ::close(listener);
  sender.Write(Frame(pidRequestUserName));
  if (sender.ReadId() != pidUserName) return Fail("no registration");
  sender.Write(Frame(pidAccepted));
  if (!WaitFor([&] { return form.AvaaBtn.isEnabled(); })) return Fail("not connected");
  watch.Release = [] { return true; };  // the explanation before "Avaa" goes at once
  QTimer::singleShot(0, &form.AvaaBtn, &QPushButton::click);
  if (sender.ReadId() != pidResumeRequest) return Fail("no resume request");
  Flood toReceiver(sender, Frame(pidResumeFileError).repeated(count));
  const auto receivingHalfRead = [&] { return toReceiver.Done() && !form.Client1.Connected(); };
  watch.Release = receivingHalfRead;
  if (!WaitFor(receivingHalfRead)) return Fail("the receiving half never read it all");
  if (!WaitFor([] { return !QApplication::activeModalWidget(); })) return Fail("boxes stay open");

  std::printf("packets %d per kind; boxes open at most %d; rss-kib start %lld after-sending-half %lld peak %lld end %lld"
              " (high-water mark %lld)\n",
              count, watch.MostOpen, startKiB, afterSendingKiB, watch.PeakKiB, StatusKiB("VmRSS:"),
              StatusKiB("VmHWM:"));
  return 0;
}
