// window-picture: draws the Vilkkula window as it opens into a PNG file, with
// no display needed (run it with QT_QPA_PLATFORM=offscreen):
//
//   window-picture OUT.png

#include "Dialogs.h"
#include "MainWindow.h"

#include <QApplication>
#include <QPixmap>

#include <cstdio>

namespace {

// The window opens no dialog by itself; should one come, it is cancelled.
class NoDialogs final : public vilkkula::Dialogs {
 public:
  std::optional<QString> OpenFile(QWidget&, const vilkkula::FileDialog&) override { return std::nullopt; }
  std::optional<QString> SaveFile(QWidget&, const vilkkula::FileDialog&) override { return std::nullopt; }
  void Message(QWidget&, const QString&) override {}
  bool AskYesNo(QWidget&, const QString&) override { return false; }
  std::optional<QString> AskText(QWidget&, const QString&) override { return std::nullopt; }
  void Error(QWidget&, const QString&) override {}
};

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fputs("usage: window-picture OUT.png\n", stderr);
    return 2;
  }
  NoDialogs dialogs;
  vilkkula::TForm1 window(dialogs);
  window.show();
  QApplication::processEvents();
  if (!window.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "window-picture: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
