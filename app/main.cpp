// Vilkkula: hands one file from one computer to another and resumes a
// download that broke off.

#include "AllocatorTuning.h"
#include "FinnishQtTexts.h"
#include "MainWindow.h"
#include "QtDialogs.h"
#include "Version.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

// Also the manual page's text.
const char* const kHelp =
    "Käyttö: vilkkula [--help | --version]\n"
    "\n"
    "Vilkkula lähettää tiedoston toiselle koneelle TCP/IPv4:n yli ja\n"
    "vastaanottaa samalla toisen; katkennutta latausta voi jatkaa. Ikkunan\n"
    "ylempi puolisko, \"Tiedoston lähetys\", lähettää ja alempi, \"Tiedoston\n"
    "vastaanotto\", vastaanottaa. Ikkuna puhuu suomea. Komentoriviltä saman\n"
    "tekee vilkkula-cli.\n"
    "\n"
    "  --help     näyttää tämän ohjeen\n"
    "  --version  näyttää ohjelman version\n";

}  // namespace

// Answers the two text options on standard output and ends, or else opens the window and runs Qt's
// event loop, whose result becomes the exit code.
int main(int argc, char* argv[]) {
  vilkkula::TuneAllocator();
  // Answered before any window system is needed.
  for (int index = 1; index < argc; ++index) {
    // The first option recognised wins, so "--version --help" prints the version; other arguments
    // are passed over here and go on to QApplication.
    if (std::strcmp(argv[index], "--help") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[index], "--version") == 0) {
      std::printf("Vilkkula\nFile version: %s\nProduct version: %s\n", vilkkula::kFileVersion,
                  vilkkula::kProductVersion);
      return 0;
    }
  }

  // Must exist before any widget is made. Locals are destroyed in reverse order, so the window
  // goes first, then the dialogs it was given, the texts and last the application.
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vilkkula"));
  QApplication::setApplicationVersion(QLatin1String(vilkkula::kFileVersion));

  const vilkkula::FinnishQtTexts finnish;
  vilkkula::QtDialogs dialogs;
  vilkkula::TForm1 Form1(dialogs);
  Form1.show();
  return QApplication::exec();
}
