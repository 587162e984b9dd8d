/*
 * Puts one gate, Open, before the wrapped dialogs: a box is shown under a kind made of a prefix
 * and its name, title or text. The kinds form a stack that all methods share, which holds because
 * modal boxes nest: the one opened last returns first.
 */
#include "BoundedDialogs.h"

namespace vilkkula {

template <class Answer, class Show>
Answer BoundedDialogs::Open(const QString& kind, Answer cancelled, Show&& show) {
  if (m_open.size() >= kMostOpen || m_open.contains(kind)) return cancelled;
  m_open.append(kind);
  // A destructor takes the kind off, so that it goes even when show raises; left behind, it would
  // be refused from then on and fill one of the four places.
  struct Closes {
    QStringList& open;
    ~Closes() { open.removeLast(); }
  } closes{m_open};
  return show();
}

std::optional<QString> BoundedDialogs::OpenFile(QWidget& parent, const FileDialog& dialog) {
  return Open(QStringLiteral("open:") + dialog.Name, std::optional<QString>(),
              [&] { return m_shown.OpenFile(parent, dialog); });
}

std::optional<QString> BoundedDialogs::SaveFile(QWidget& parent, const FileDialog& dialog) {
  return Open(QStringLiteral("save:") + dialog.Name, std::optional<QString>(),
              [&] { return m_shown.SaveFile(parent, dialog); });
}

std::optional<QStringList> BoundedDialogs::OpenFiles(QWidget& parent, const FileDialog& dialog) {
  // Shares its prefix with OpenFile, so one dialog cannot be open in both ways at once.
  return Open(QStringLiteral("open:") + dialog.Name, std::optional<QStringList>(),
              [&] { return m_shown.OpenFiles(parent, dialog); });
}

std::optional<QString> BoundedDialogs::ChooseFolder(QWidget& parent, const QString& title, const QString& proposed) {
  return Open(QStringLiteral("folder:") + title, std::optional<QString>(),
              [&] { return m_shown.ChooseFolder(parent, title, proposed); });
}

void BoundedDialogs::Message(QWidget& parent, const QString& text) {
  // Open passes and returns a value, which void cannot be; the bool stands in and is dropped.
  Open(QStringLiteral("message:") + text, true, [&] {
    m_shown.Message(parent, text);
    return true;
  });
}

bool BoundedDialogs::AskYesNo(QWidget& parent, const QString& text) {
  return Open(QStringLiteral("question:") + text, false, [&] { return m_shown.AskYesNo(parent, text); });
}

std::optional<QString> BoundedDialogs::AskText(QWidget& parent, const QString& text) {
  return Open(QStringLiteral("text:") + text, std::optional<QString>(), [&] { return m_shown.AskText(parent, text); });
}

void BoundedDialogs::Error(QWidget& parent, const QString& text) {
  Open(QStringLiteral("error:") + text, true, [&] {
    m_shown.Error(parent, text);
    return true;
  });
}

}  // namespace vilkkula
