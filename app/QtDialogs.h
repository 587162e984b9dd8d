#pragma once

// The program's dialogs: Qt's own, modal, each running its own event loop so
// that socket notifications and timer ticks go on while it is open.

#include "Dialogs.h"

namespace vilkkula {

class QtDialogs final : public Dialogs {
 public:
  std::optional<QString> OpenFile(QWidget& parent, const FileDialog& dialog) override;
  std::optional<QString> SaveFile(QWidget& parent, const FileDialog& dialog) override;
  std::optional<QStringList> OpenFiles(QWidget& parent, const FileDialog& dialog) override;
  std::optional<QString> ChooseFolder(QWidget& parent, const QString& title, const QString& proposed) override;
  void Message(QWidget& parent, const QString& text) override;
  bool AskYesNo(QWidget& parent, const QString& text) override;
  std::optional<QString> AskText(QWidget& parent, const QString& text) override;
  void Error(QWidget& parent, const QString& text) override;
};

}  // namespace vilkkula
