/*
 * Waits for one search for senders to end and prints what it found, a result line and a "sender"
 * event for each. The search answers with a list or with the reason it is unavailable. Both
 * answers, like an interruption, end the program through Finish, where only the first call counts.
 */
#include "SenderLister.h"

#include <QCoreApplication>

namespace vilkkula::cli {

SenderLister::SenderLister(ListOptions options, Console& console)
    : Session(console), m_options(options), m_search(options.WaitSeconds) {
  m_search.OnDone = [this](const std::vector<FoundSender>& senders) { List(senders); };
  m_search.OnUnavailable = [this](const QString& reason) { Finish(kFailed, SearchUnavailableText(reason)); };
}

void SenderLister::Start() { m_search.Start(); }

void SenderLister::Interrupt() { Finish(kInterrupted, tr("interrupted")); }

void SenderLister::List(const std::vector<FoundSender>& senders) {
  // Finding nobody is still a success: exit code 0, with a message instead of result lines.
  if (senders.empty()) {
    Finish(kSucceeded, tr("No senders found in %n s.", nullptr, m_options.WaitSeconds));
    return;
  }
  for (const FoundSender& sender : senders) {
    m_console.Result(QStringLiteral("%1\t%2\t%3").arg(sender.Name, sender.Address).arg(sender.Port));
    m_console.Event(QStringLiteral("sender"), {{QStringLiteral("name"), sender.Name},
                                               {QStringLiteral("address"), sender.Address},
                                               {QStringLiteral("port"), sender.Port}});
  }
  Finish(kSucceeded);
}

}  // namespace vilkkula::cli
