/*
 * Looks for senders until a deadline, or until a named one appears, and reports once. The timer
 * and the browser's callbacks both lead to an end, and m_over lets only the first of them through.
 * After that nothing more is told.
 */
#include "SenderSearch.h"

#include <QCoreApplication>

namespace vilkkula::cli {

SenderSearch::SenderSearch(int waitSeconds) : m_waitSeconds(waitSeconds) {
  m_deadline.setSingleShot(true);
  m_deadline.callOnTimeout(this, [this] { Done(); });
  m_browser.OnBrowsing = [this] {
    if (!m_over && OnSearching) OnSearching();
  };
  m_browser.OnChanged = [this] {
    // Without a name, changes never end the search early; the list comes at the deadline.
    if (!m_name.isEmpty() && FindNamed(m_browser.Senders(), m_name)) Done();
  };
  m_browser.OnUnavailable = [this](const QString& reason) {
    if (m_over) return;
    m_over = true;
    m_deadline.stop();
    if (OnUnavailable) OnUnavailable(reason);
  };
}

void SenderSearch::Start(const QString& name) {
  m_name = name;
  m_deadline.start(std::chrono::seconds(m_waitSeconds));
}

void SenderSearch::Done() {
  if (m_over) return;
  m_over = true;
  m_deadline.stop();
  if (OnDone) OnDone(m_browser.Senders());
}

QString SearchUnavailableText(const QString& reason) {
  return QCoreApplication::translate("SenderSearch", "finding senders is unavailable (Avahi: %1)").arg(reason);
}

}  // namespace vilkkula::cli
