#pragma once

// The window's dialogs, kept from piling up. Every modal box runs an event
// loop of its own, in which a peer's next packet may raise the next box, and
// so on without end: a box of a kind that is open already is not opened
// again, and no more than a few boxes are open at once. A box that is not
// opened answers as if cancelled: a file dialog with nothing, a question
// with No.

#include "Dialogs.h"

#include <QStringList>

namespace vilkkula {

class BoundedDialogs final : public Dialogs {
 public:
  // Enough for every box the window opens on its own inside another.
  static constexpr int kMostOpen = 4;

  explicit BoundedDialogs(Dialogs& shown) : m_shown(shown) {}

  std::optional<QString> OpenFile(QWidget& parent, const FileDialog& dialog) override;
  std::optional<QString> SaveFile(QWidget& parent, const FileDialog& dialog) override;
  std::optional<QStringList> OpenFiles(QWidget& parent, const FileDialog& dialog) override;
  std::optional<QString> ChooseFolder(QWidget& parent, const QString& title, const QString& proposed) override;
  void Message(QWidget& parent, const QString& text) override;
  bool AskYesNo(QWidget& parent, const QString& text) override;
  std::optional<QString> AskText(QWidget& parent, const QString& text) override;
  void Error(QWidget& parent, const QString& text) override;

  // Whether a box is open now, whose event loop is running.
  bool AnyOpen() const { return !m_open.isEmpty(); }

 private:
  // Runs show unless a box of kind is open or too many are; otherwise the
  // answer is cancelled.
  template <class Answer, class Show>
  Answer Open(const QString& kind, Answer cancelled, Show&& show);

  Dialogs& m_shown;
  QStringList m_open;  // the kinds of the boxes open, outermost first
};

}  // namespace vilkkula
