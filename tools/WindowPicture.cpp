// window-picture: draws the Vilkkula window into a PNG file, with no display
// needed (run it with QT_QPA_PLATFORM=offscreen):
//
//   window-picture OUT.png                   the window as it opens
//   window-picture --received HOME OUT.png   after a file it received from itself
//
// For the second, the window sends HOME/Videot/loma.mp4 to itself on
// 127.0.0.1, port 2000, saving it as HOME/Lataukset/loma.mp4, and the box
// that says the file arrived is drawn below it. Its sending half shows this
// computer's address: run it where that is a made-up one
// (tools/window-picture.sh does).

#include "Dialogs.h"
#include "MainWindow.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Files come from the answers given; boxes are passed to OnMessage.
class SceneDialogs final : public vilkkula::Dialogs {
 public:
  QString OpenAnswer;
  QString SaveAnswer;
  std::function<void(const QString&)> OnMessage;

  std::optional<QString> OpenFile(QWidget&, const vilkkula::FileDialog&) override { return Answer(OpenAnswer); }
  std::optional<QString> SaveFile(QWidget&, const vilkkula::FileDialog&) override { return Answer(SaveAnswer); }
  void Message(QWidget&, const QString& text) override {
    if (OnMessage) OnMessage(text);
  }
  bool AskYesNo(QWidget&, const QString&) override { return false; }
  std::optional<QString> AskText(QWidget&, const QString&) override { return std::nullopt; }
  void Error(QWidget&, const QString& text) override {
    std::fprintf(stderr, "window-picture: %s\n", qPrintable(text));
  }

 private:
  static std::optional<QString> Answer(const QString& path) {
    return path.isEmpty() ? std::nullopt : std::optional(path);
  }
};

bool RunUntil(const std::function<bool()>& done) {
  const QDeadlineTimer deadline(60000);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// The same bytes every time, so that the picture's checksum is too.
bool WriteExample(const QString& path, qint64 size) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  QRandomGenerator random(2026);
  QByteArray block(1024 * 1024, Qt::Uninitialized);
  for (qint64 left = size; left > 0; left -= block.size()) {
    random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    if (file.write(block.constData(), std::min<qint64>(left, block.size())) < 0) return false;
  }
  return true;
}

// The window, and below it the box that says the file arrived, as the
// window's own boxes are made.
QImage WithBox(vilkkula::TForm1& window, const QString& text) {
  window.Edit1.deselect();
  window.setFocus();
  QApplication::processEvents();
  const QPixmap shot = window.grab();
  QMessageBox box(QMessageBox::NoIcon, window.windowTitle(), text, QMessageBox::Ok, &window);
  box.setTextFormat(Qt::PlainText);
  box.show();
  QApplication::processEvents();
  const QPixmap boxShot = box.grab();
  constexpr int kGap = 12;
  QImage picture(std::max(shot.width(), boxShot.width() + 2), shot.height() + kGap + boxShot.height() + 2,
                 QImage::Format_RGB32);
  picture.fill(window.palette().color(QPalette::Window));
  QPainter painter(&picture);
  painter.drawPixmap((picture.width() - shot.width()) / 2, 0, shot);
  const QPoint corner((picture.width() - boxShot.width()) / 2, shot.height() + kGap + 1);
  painter.drawPixmap(corner, boxShot);
  painter.setPen(QColor(80, 80, 80));
  painter.drawRect(QRect(corner, boxShot.size()).adjusted(-1, -1, 0, 0));
  return picture;
}

int Received(const QString& home, const QString& out) {
  const QDir folder(home);
  if (!folder.mkpath(QStringLiteral("Videot")) || !folder.mkpath(QStringLiteral("Lataukset"))) return 1;
  const QString source = folder.filePath(QStringLiteral("Videot/loma.mp4"));
  if (!WriteExample(source, 23 * 1024 * 1024 + 4321)) return 1;
  SceneDialogs dialogs;
  dialogs.OpenAnswer = source;
  dialogs.SaveAnswer = folder.filePath(QStringLiteral("Lataukset/loma.mp4"));
  QString arrived;
  bool sent = false;
  dialogs.OnMessage = [&](const QString& text) {
    if (text.startsWith(QStringLiteral("Tiedosto vastaanotettu"))) arrived = text;
    if (text == QStringLiteral("Tiedosto lähetetty onnistuneesti!")) sent = true;
  };
  vilkkula::TForm1 window(dialogs);
  window.show();
  window.KytkeServerBtn.click();
  window.EtsiBtn.click();
  window.Edit3.setText(QStringLiteral("127.0.0.1"));
  window.KytkeClientBtn.click();
  if (!RunUntil([&] { return window.LahetaBtn.isEnabled(); })) {
    std::fputs("window-picture: the window did not connect to itself\n", stderr);
    return 1;
  }
  window.LahetaBtn.click();
  if (!RunUntil([&] { return sent && !arrived.isEmpty(); })) {
    std::fputs("window-picture: the file did not arrive\n", stderr);
    return 1;
  }
  return WithBox(window, arrived).save(out, "PNG") ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  const QStringList arguments = QApplication::arguments().mid(1);
  if (arguments.size() == 3 && arguments.first() == QStringLiteral("--received")) {
    return Received(arguments.at(1), arguments.at(2));
  }
  if (arguments.size() != 1) {
    std::fputs("usage: window-picture OUT.png | window-picture --received HOME OUT.png\n", stderr);
    return 2;
  }
  SceneDialogs dialogs;
  vilkkula::TForm1 window(dialogs);
  window.show();
  QApplication::processEvents();
  if (!window.grab().save(arguments.first(), "PNG")) {
    std::fprintf(stderr, "window-picture: cannot write %s\n", qPrintable(arguments.first()));
    return 1;
  }
  return 0;
}
