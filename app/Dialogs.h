#pragma once

// Every modal dialog of the window goes through this one interface, so that
// the program shows Qt's dialogs while tests and benchmarks answer from a
// script.

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace vilkkula {

// A file dialog as the window keeps it between runs: it proposes FileName
// and remembers the last file chosen.
struct FileDialog {
  QString Name;  // the window's name for it, such as "OpenDialog1"
  QString Filter;
  QString FileName;
  QString DefaultExt;  // without the dot; empty for none
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // The chosen path, or nothing when the user cancels.
  virtual std::optional<QString> OpenFile(QWidget& parent, const FileDialog& dialog) = 0;
  virtual std::optional<QString> SaveFile(QWidget& parent, const FileDialog& dialog) = 0;
  // One or more existing files, or nothing when the user cancels. A script
  // that answers only OpenFile picks that one file.
  virtual std::optional<QStringList> OpenFiles(QWidget& parent, const FileDialog& dialog) {
    const std::optional<QString> chosen = OpenFile(parent, dialog);
    if (!chosen) return std::nullopt;
    return QStringList{*chosen};
  }
  // A folder to save into, proposed first; nothing when the user cancels.
  virtual std::optional<QString> ChooseFolder(QWidget& /*parent*/, const QString& /*title*/,
                                              const QString& /*proposed*/) {
    return std::nullopt;
  }
  // A message with a single OK button and no icon.
  virtual void Message(QWidget& parent, const QString& text) = 0;
  // A question with Yes and No; true for Yes.
  virtual bool AskYesNo(QWidget& parent, const QString& text) = 0;
  // A line of text the user types, such as a sender's code; nothing when
  // the user cancels. What is typed is not left showing: it may be a secret.
  virtual std::optional<QString> AskText(QWidget& parent, const QString& text) = 0;
  // The report of an error that a handler did not catch.
  virtual void Error(QWidget& parent, const QString& text) = 0;
};

}  // namespace vilkkula
