// discovery-picture: the Vilkkula window on a display, its receiving half
// offering the senders it has found in the local network, as a person sees
// it after clicking into "Serverin IP" (tools/discovery-picture.sh takes the
// screenshot):
//
//   discovery-picture COUNT
//
// Opens the window at the display's top left corner, waits until COUNT
// senders are offered, drops the list down and prints "ready"; then stays
// until it is ended.

#include "Dialogs.h"
#include "MainWindow.h"

#include <QApplication>
#include <QCompleter>
#include <QMouseEvent>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

class NoDialogs final : public vilkkula::Dialogs {
 public:
  std::optional<QString> OpenFile(QWidget&, const vilkkula::FileDialog&) override { return std::nullopt; }
  std::optional<QString> SaveFile(QWidget&, const vilkkula::FileDialog&) override { return std::nullopt; }
  void Message(QWidget&, const QString&) override {}
  bool AskYesNo(QWidget&, const QString&) override { return false; }
  std::optional<QString> AskText(QWidget&, const QString&) override { return std::nullopt; }
  void Error(QWidget&, const QString&) override {}
};

// A click into the edit, as the mouse makes it.
void ClickInto(QWidget& widget) {
  const QPointF inside(widget.width() / 2.0, widget.height() / 2.0);
  const QPointF global = widget.mapToGlobal(inside);
  widget.setFocus(Qt::MouseFocusReason);
  QMouseEvent press(QEvent::MouseButtonPress, inside, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&widget, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, inside, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&widget, &release);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fputs("usage: discovery-picture COUNT\n", stderr);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  NoDialogs dialogs;
  vilkkula::TForm1 window(dialogs);
  window.move(0, 0);
  window.show();
  QTimer poll;
  poll.callOnTimeout([&] {
    const QCompleter* const choices = window.Edit3.completer();
    if (!choices || choices->model()->rowCount() < count) return;
    poll.stop();
    ClickInto(window.Edit3);
    // Once the list has been drawn.
    QTimer::singleShot(500, [] {
      std::puts("ready");
      std::fflush(stdout);
    });
  });
  poll.start(100);
  return application.exec();
}
