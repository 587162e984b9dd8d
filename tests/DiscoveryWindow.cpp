// The window in a computer of the discovery test (discovery/discovery-test.sh),
// headless: its sending half shows itself in the network while it listens,
// and its receiving half offers the senders it finds; choosing one fills in
// the address and the port, and its file arrives.
//
//   DiscoveryWindow FOLDER NAME ADDRESS PORT EXPECTED-FILE SAVE-AS
//
// NAME is a sender's in the other computer, at ADDRESS and PORT, that sends
// EXPECTED-FILE; the window saves it as SAVE-AS.
//
// The script looks from the other computer meanwhile; the two take turns
// through files in FOLDER. The window writes "listening" once its sending
// half listens on port 2201, waits for "looked" (the script has listed the
// senders) before it presses "Katkaise", then writes "withdrawn" and waits
// for "done". Exits 0 when every step of its own went as it should.

#include "WindowTestSupport.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFile>
#include <QTest>

#include <cstdio>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr quint16 kSendingPort = 2201;

int g_failures = 0;

bool Check(bool condition, const char* what) {
  std::fprintf(stderr, "%s: %s\n", condition ? "ok" : "FAILED", what);
  if (!condition) ++g_failures;
  return condition;
}

QByteArray Contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool Touch(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly);
}

// What the list shows for a sender.
QString ChoiceText(const QString& name, const QString& address, const QString& port) {
  return QStringLiteral("%1 (%2, portti %3)").arg(name, address, port);
}

bool Offers(TForm1& form, const QString& choice) {
  const QAbstractItemModel* const rows = form.Edit3.completer() ? form.Edit3.completer()->model() : nullptr;
  if (!rows) return false;
  for (int row = 0; row < rows->rowCount(); ++row) {
    if (rows->index(row, 0).data().toString() == choice) return true;
  }
  return false;
}

// Chooses a sender as a person would: a click into the edit drops the list
// down, Down moves to the sender's line, Enter takes it.
bool ChooseThroughTheList(TForm1& form, const QString& choice) {
  QTest::mouseClick(&form.Edit3, Qt::LeftButton);
  QAbstractItemView& list = *form.Edit3.completer()->popup();
  if (!WaitFor([&] { return list.isVisible(); })) return false;
  for (int row = 0; row < list.model()->rowCount(); ++row) {
    QTest::keyClick(&list, Qt::Key_Down);
    if (list.currentIndex().data().toString() == choice) {
      QTest::keyClick(&list, Qt::Key_Return);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 7) {
    std::fprintf(stderr, "usage: DiscoveryWindow FOLDER NAME ADDRESS PORT EXPECTED-FILE SAVE-AS\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const QString address = QString::fromLocal8Bit(argv[3]);
  const QString port = QString::fromLocal8Bit(argv[4]);
  const QString choice = ChoiceText(QString::fromLocal8Bit(argv[2]), address, port);
  const QByteArray expected = Contents(QString::fromLocal8Bit(argv[5]));
  const QString saveAs = QString::fromLocal8Bit(argv[6]);
  // The script's code, which its vilkkula-cli senders know, rather than the
  // one a test window takes for itself.
  const QByteArray code = qgetenv("VILKKULA_CODE");
  Window window;
  qputenv("VILKKULA_CODE", code);
  TForm1& form = window.Form;

  form.Edit1.setText(QString::number(kSendingPort));
  form.KytkeServerBtn.click();
  if (!Check(form.Server1.Listen(), "the sending half listens")) return 1;
  Touch(folder + "/listening");

  const bool offered = WaitFor([&] { return Offers(form, choice); });
  if (!Check(offered, "the receiving half offers the sender found in the network")) return 1;
  Check(form.Edit3.text().isEmpty() && form.Edit2.text() == "2000", "nothing is filled in before a choice");
  Check(ChooseThroughTheList(form, choice), "the sender is chosen from the list");
  Check(form.Edit3.text() == address, "choosing puts the sender's address in \"Serverin IP\"");
  Check(form.Edit2.text() == port, "and its port in the port edit");

  window.Dialogs.AnswerFile(saveAs);
  form.KytkeClientBtn.click();
  if (!Check(WaitFor([&] { return Contents(saveAs) == expected && !form.ClientGauge.isVisible(); }),
             "the chosen sender's file arrives whole")) {
    // What the window said instead, for whoever reads the log.
    for (const ScriptedDialogs::Shown& shown : window.Dialogs.Log()) {
      std::fprintf(stderr, "  shown: %s\n", qPrintable(shown.Text));
    }
    std::fprintf(stderr, "  status: %s\n", qPrintable(form.Label6.text()));
  }

  Check(WaitFor([&] { return QFile::exists(folder + "/looked"); }), "the script looked for the sending half");
  form.KatkaiseServerBtn.click();
  Touch(folder + "/withdrawn");
  Check(WaitFor([&] { return QFile::exists(folder + "/done"); }), "the script looked again");
  return g_failures == 0 ? 0 : 1;
}
