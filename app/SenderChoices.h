#pragma once

// The senders found in the local network, offered as choices of the
// receiving half's "Serverin IP" edit: a list drops down from the edit when
// it is clicked or tabbed into (or Down is pressed in it) and narrows as an
// address is typed; choosing a sender puts its address in the edit and hands
// the sender to the half, which fills in its port. The edit itself keeps its
// place, size and text; without an Avahi daemon there is nothing to choose
// and it is the plain edit it always was.

#include "Discovery.h"
#include "ServiceBrowser.h"

#include <QCompleter>
#include <QLineEdit>
#include <QObject>
#include <QStandardItemModel>

#include <functional>

namespace vilkkula {

class SenderChoices final : public QObject {
 public:
  explicit SenderChoices(QLineEdit& edit);
  ~SenderChoices() override;

  // A sender was chosen; its address is in the edit already.
  std::function<void(const FoundSender& sender)> OnChosen;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // What the list shows for a sender.
  static QString ChoiceText(const FoundSender& sender);
  void Refresh();
  void Choose(const QModelIndex& index);
  // Drops the whole list down, whatever the edit holds.
  void Offer();

  QLineEdit& m_edit;
  QStandardItemModel m_model;
  QCompleter m_completer;
  ServiceBrowser m_browser{AvahiClientThread::Daemon::Awaited};
};

}  // namespace vilkkula
