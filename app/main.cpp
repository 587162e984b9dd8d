// Vilkkula: hands one file from one computer to another and resumes a
// download that broke off.

#include "MainWindow.h"
#include "QtDialogs.h"
#include "Version.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
  // Answered before any window system is needed.
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--version") == 0) {
      std::printf("Vilkkula\nFile version: %s\nProduct version: %s\n", vilkkula::kFileVersion,
                  vilkkula::kProductVersion);
      return 0;
    }
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vilkkula"));
  QApplication::setApplicationVersion(QLatin1String(vilkkula::kFileVersion));

  vilkkula::QtDialogs dialogs;
  vilkkula::TForm1 Form1(dialogs);
  Form1.show();
  return QApplication::exec();
}
