/*
 * Puts messages, questions and file choices to the user in modal Qt boxes and returns the answer.
 * Each call builds its box on the stack and returns only once the user has left it, so nothing is
 * kept between calls. File choices share one helper and messages another, while the folder and
 * text questions build their own box. Other events are handled while a box is open, so a caller
 * has to check its own state again afterwards.
 */
#include "QtDialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

namespace vilkkula {

namespace {

std::optional<QStringList> RunFileDialog(QWidget& parent, const FileDialog& dialog, QFileDialog::AcceptMode mode,
                                        QFileDialog::FileMode fileMode) {
  QFileDialog box(&parent);
  box.setAcceptMode(mode);
  box.setFileMode(fileMode);
  box.setNameFilter(dialog.Filter);
  box.setDefaultSuffix(dialog.DefaultExt);
  if (!dialog.FileName.isEmpty()) {
    const QFileInfo proposed(dialog.FileName);
    // A full path such as /data/a.txt opens /data with a.txt filled in; a bare a.txt leaves the
    // starting folder to Qt.
    if (proposed.isAbsolute()) box.setDirectory(proposed.absolutePath());
    box.selectFile(proposed.fileName());
  }
  // An accepted box with no file counts as cancelled, so a returned list is never empty.
  if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty()) return std::nullopt;
  return box.selectedFiles();
}

std::optional<QString> First(const std::optional<QStringList>& chosen) {
  if (!chosen) return std::nullopt;
  // Needs no check for an empty list, as RunFileDialog gives nullopt instead.
  return chosen->constFirst();
}

// Peer texts are shown as they stand: never as rich text. A carriage return
// in a message is its line break.
int RunMessageBox(QWidget& parent, QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons,
                  QMessageBox::StandardButton defaultButton) {
  QString shown = text;
  // The pair goes first: "a\r\nb\rc" becomes three lines, whereas replacing lone returns first
  // would turn the pair into two breaks.
  shown.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
  QMessageBox box(icon, parent.windowTitle(), shown, buttons, &parent);
  box.setTextFormat(Qt::PlainText);
  // What a box says can be copied: a path, a checksum, an error.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box.setDefaultButton(defaultButton);
  return box.exec();
}

}  // namespace

std::optional<QString> QtDialogs::OpenFile(QWidget& parent, const FileDialog& dialog) {
  return First(RunFileDialog(parent, dialog, QFileDialog::AcceptOpen, QFileDialog::ExistingFile));
}

std::optional<QString> QtDialogs::SaveFile(QWidget& parent, const FileDialog& dialog) {
  // AnyFile lets the user type a name that does not exist yet.
  return First(RunFileDialog(parent, dialog, QFileDialog::AcceptSave, QFileDialog::AnyFile));
}

std::optional<QStringList> QtDialogs::OpenFiles(QWidget& parent, const FileDialog& dialog) {
  return RunFileDialog(parent, dialog, QFileDialog::AcceptOpen, QFileDialog::ExistingFiles);
}

std::optional<QString> QtDialogs::ChooseFolder(QWidget& parent, const QString& title, const QString& proposed) {
  QFileDialog box(&parent, title, proposed);
  box.setAcceptMode(QFileDialog::AcceptOpen);
  box.setFileMode(QFileDialog::Directory);
  box.setOption(QFileDialog::ShowDirsOnly, true);
  if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty()) return std::nullopt;
  return box.selectedFiles().constFirst();
}

void QtDialogs::Message(QWidget& parent, const QString& text) {
  RunMessageBox(parent, QMessageBox::NoIcon, text, QMessageBox::Ok, QMessageBox::Ok);
}

// Enter answers yes; leaving the box with Escape counts as no.
bool QtDialogs::AskYesNo(QWidget& parent, const QString& text) {
  return RunMessageBox(parent, QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
         QMessageBox::Yes;
}

std::optional<QString> QtDialogs::AskText(QWidget& parent, const QString& text) {
  QInputDialog box(&parent);
  box.setWindowTitle(parent.windowTitle());
  box.setInputMode(QInputDialog::TextInput);
  // Set before the loop below, which reaches only labels that already exist.
  box.setLabelText(text);
  // A peer's name may be in it: shown as it stands, never as rich text.
  for (QLabel* const label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  // Seen while typed, hidden once the box is left.
  box.setTextEchoMode(QLineEdit::PasswordEchoOnEdit);
  if (box.exec() != QDialog::Accepted) return std::nullopt;
  // An accepted but empty field gives an empty string, which callers can tell from the nullopt of
  // a cancelled box.
  return box.textValue();
}

void QtDialogs::Error(QWidget& parent, const QString& text) {
  RunMessageBox(parent, QMessageBox::Critical, text, QMessageBox::Ok, QMessageBox::Ok);
}

}  // namespace vilkkula
