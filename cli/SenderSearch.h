#pragma once

// Looks for senders in the local network for a while: for `list`, and for
// `receive` without an address or with a sender's name.

#include "Discovery.h"
#include "ServiceBrowser.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <vector>

namespace vilkkula::cli {

class SenderSearch final : public QObject {
 public:
  explicit SenderSearch(int waitSeconds);

  // Looks for waitSeconds, then tells what it found; when name is given,
  // it tells as soon as a sender of that name is found.
  void Start(const QString& name = {});

  // The daemon answered: the search runs.
  std::function<void()> OnSearching;
  std::function<void(const std::vector<FoundSender>& senders)> OnDone;
  // No daemon to ask: finding senders is unavailable; nothing else comes.
  std::function<void(const QString& reason)> OnUnavailable;

 private:
  void Done();

  const int m_waitSeconds;
  QString m_name;
  bool m_over = false;
  QTimer m_deadline;
  ServiceBrowser m_browser{AvahiClientThread::Daemon::Required};
};

// What tells that finding senders is unavailable, in one line.
QString SearchUnavailableText(const QString& reason);

}  // namespace vilkkula::cli
