// Qt's own texts in the window, the buttons of its boxes and its file
// dialogs with their questions, are Finnish as every other text of it,
// whatever the system's language.

#include "FinnishQtTexts.h"
#include "QtDialogs.h"
#include "WindowTestSupport.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <functional>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// Looks at the next modal dialog that opens, then closes it.
class ModalLook : public QObject {
 public:
  // Polls every 5 ms, because the call that opens the dialog blocks in the dialog's own event loop
  // and only something driven by that loop can act meanwhile. Create the object before making that
  // call.
  explicit ModalLook(std::function<void(QWidget&)> look) : m_look(std::move(look)) { m_timer = startTimer(5); }
  bool Done = false;

 protected:
  void timerEvent(QTimerEvent*) override {
    QWidget* const modal = QApplication::activeModalWidget();
    if (!modal || Done) return;
    // Set before m_look runs, so that a look which itself processed events could not be entered a
    // second time.
    Done = true;
    killTimer(m_timer);
    m_look(*modal);
    // A QVERIFY that fails inside m_look returns from the lambda only, so this line still runs,
    // ends the dialog and lets the blocked call return to the test.
    if (auto* const dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
  }

 private:
  std::function<void(QWidget&)> m_look;
  int m_timer = 0;
};

}  // namespace

class WindowTestFinnish : public QObject {
  Q_OBJECT
 private slots:
  // With an English default locale, the Finnish texts the tests find cannot have come from the
  // machine's settings.
  void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

  void theButtonsOfQuestionsAreFinnish() {
    const FinnishQtTexts finnish;
    Window window;
    QtDialogs dialogs;
    QStringList buttons;
    ModalLook look([&](QWidget& modal) {
      auto* const box = qobject_cast<QMessageBox*>(&modal);
      QVERIFY(box);
      buttons << box->button(QMessageBox::Yes)->text() << box->button(QMessageBox::No)->text();
    });
    // Returns once the look has rejected the box, so buttons is filled before it is compared. The
    // answer itself is not the subject and is dropped.
    dialogs.AskYesNo(window.Form, QStringLiteral("Jatketaanko?"));
    QVERIFY(look.Done);
    QCOMPARE(buttons, (QStringList{"&Kyllä", "&Ei"}));
  }

  void fileDialogsAreFinnish_data() {
    QTest::addColumn<bool>("save");
    QTest::addColumn<QString>("accept");
    QTest::newRow("open") << false << "&Avaa";
    QTest::newRow("save") << true << "&Tallenna";
  }

  void fileDialogsAreFinnish() {
    QFETCH(bool, save);
    QFETCH(QString, accept);
    const FinnishQtTexts finnish;
    Window window;
    QtDialogs dialogs;
    QString shown;
    QString fileName;
    ModalLook look([&](QWidget& modal) {
      auto* const dialog = qobject_cast<QFileDialog*>(&modal);
      QVERIFY(dialog);
      shown = dialog->labelText(QFileDialog::Accept);
      fileName = dialog->labelText(QFileDialog::FileName);
    });
    FileDialog dialog{QStringLiteral("SaveDialog1"), QStringLiteral("Kaikki tiedostot (*)"), {}, {}};
    // A rejected dialog gives std::nullopt for saving and opening alike. The labels were read
    // while it was still open.
    QCOMPARE(save ? dialogs.SaveFile(window.Form, dialog) : dialogs.OpenFile(window.Form, dialog), std::nullopt);
    QVERIFY(look.Done);
    QCOMPARE(shown, accept);
    QCOMPARE(fileName, QStringLiteral("Tiedosto&nimi:"));
    // The question before a file is replaced.
    QCOMPARE(QFileDialog::tr("%1 already exists.\nDo you want to replace it?"),
             QStringLiteral("%1 on jo olemassa.\nKorvataanko se?"));
  }

  // Gone with the object: the texts are English again.
  void theTranslationsGoWithTheirObject() {
    { const FinnishQtTexts finnish; }
    // finnish was destroyed at the closing brace above, so tr finds no translation and returns its
    // source text.
    QCOMPARE(QFileDialog::tr("%1 already exists.\nDo you want to replace it?"),
             QStringLiteral("%1 already exists.\nDo you want to replace it?"));
  }
};

QTEST_MAIN(WindowTestFinnish)
#include "WindowTestFinnish.moc"
