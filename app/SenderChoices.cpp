/*
 * Keeps a completer's model in step with the senders the browser reports and opens its list from
 * events on the edit. A change in the browser rebuilds the whole model, one row per sender, with
 * address, name and port stored under separate roles. Typing filters those rows by address, while
 * a click, Tab or Down shows them unfiltered. A chosen row is turned back into a sender from its
 * roles and handed to the callback.
 */
#include "SenderChoices.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QScrollBar>

#include <algorithm>

namespace vilkkula {

namespace {

// The address is what the list completes the edit with; the rest goes with it.
constexpr int kAddressRole = Qt::UserRole + 1;
constexpr int kNameRole = Qt::UserRole + 2;
constexpr int kPortRole = Qt::UserRole + 3;
// The list may be wider than the edit, up to the window's right edge.
constexpr int kMostListWidth = 355;

}  // namespace

SenderChoices::SenderChoices(QLineEdit& edit) : m_edit(edit) {
  m_completer.setModel(&m_model);
  // Typed text is matched against the address, not the text shown, so the start of a sender's name
  // finds nothing.
  m_completer.setCompletionRole(kAddressRole);
  m_completer.setCompletionMode(QCompleter::PopupCompletion);
  m_completer.setCaseSensitivity(Qt::CaseInsensitive);
  m_completer.setMaxVisibleItems(8);
  m_edit.setCompleter(&m_completer);
  m_edit.installEventFilter(this);
  // After the edit's own connection, which puts the address in it.
  QObject::connect(&m_completer, qOverload<const QModelIndex&>(&QCompleter::activated), this,
                   [this](const QModelIndex& index) { Guarded("sender chosen", [&] { Choose(index); }); });
  m_browser.OnChanged = [this] { Refresh(); };
}

// The edit is only referenced here, so it must let go of the filter and the completer before these
// members are destroyed.
SenderChoices::~SenderChoices() {
  m_edit.removeEventFilter(this);
  m_edit.setCompleter(nullptr);
}

QString SenderChoices::ChoiceText(const FoundSender& sender) {
  return QCoreApplication::translate("SenderChoices", "%1 (%2, portti %3)")
      .arg(sender.Name, sender.Address)
      .arg(sender.Port);
}

void SenderChoices::Refresh() {
  m_model.clear();
  m_completer.popup()->setFont(m_edit.font());
  int widest = m_edit.width();
  const QFontMetrics metrics(m_completer.popup()->font());
  for (const FoundSender& sender : m_browser.Senders()) {
    auto item = std::make_unique<QStandardItem>(ChoiceText(sender));
    item->setData(sender.Address, kAddressRole);
    item->setData(sender.Name, kNameRole);
    item->setData(sender.Port, kPortRole);
    item->setEditable(false);
    widest = std::max(widest, metrics.horizontalAdvance(item->text()));
    // The model owns the item from here on.
    m_model.appendRow(item.release());
  }
  QAbstractItemView& list = *m_completer.popup();
  const int frame = 2 * list.frameWidth() + list.verticalScrollBar()->sizeHint().width() + 8;
  // With a frame of 26, a widest text of 300 gives 326, while 340 would give 366 and is held at
  // 355.
  list.setMinimumWidth(std::min(widest + frame, kMostListWidth));
}

void SenderChoices::Choose(const QModelIndex& index) {
  const FoundSender sender{index.data(kNameRole).toString(), index.data(kAddressRole).toString(),
                           quint16(index.data(kPortRole).toUInt()), 0};
  m_edit.setText(sender.Address);
  if (OnChosen) OnChosen(sender);
}

void SenderChoices::Offer() {
  if (m_model.rowCount() == 0 || !m_edit.isEnabled() || m_edit.isReadOnly()) return;
  // An empty prefix matches every row; one left from typing would still narrow the list.
  m_completer.setCompletionPrefix(QString());
  m_completer.complete();
}

bool SenderChoices::eventFilter(QObject* watched, QEvent* event) {
  if (watched != &m_edit) return false;
  Guarded("sender choices", [&] {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        Offer();
        break;
      case QEvent::FocusIn: {
        // Not when the list itself gives the focus back.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) Offer();
        break;
      }
      case QEvent::KeyPress:
        // Once the list is open, Down is left to move through its rows.
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down && !m_completer.popup()->isVisible()) Offer();
        break;
      default:
        break;
    }
  });
  // The edit still handles the event itself, so clicks place the cursor and keys type as usual.
  return false;
}

}  // namespace vilkkula
