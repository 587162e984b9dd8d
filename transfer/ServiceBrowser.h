#pragma once

// Finds the Vilkkula senders of the local network through the system's
// Avahi daemon: browses for the service, resolves each one found to an IPv4
// address and a port, and keeps the list as senders come and go. Everything
// it learns comes from the network and is untrusted: names are shown
// without control characters, and the list is bounded.

#include "AvahiClientThread.h"
#include "Discovery.h"

#include <QObject>

#include <map>
#include <string>
#include <tuple>
#include <vector>

struct AvahiServiceBrowser;
struct AvahiServiceResolver;

namespace vilkkula {

class ServiceBrowser final : public QObject {
 public:
  explicit ServiceBrowser(AvahiClientThread::Daemon daemon);
  ~ServiceBrowser() override;

  // On Qt's thread: the daemon answered, and the browsing has begun.
  std::function<void()> OnBrowsing;
  // On Qt's thread: the list of senders changed.
  std::function<void()> OnChanged;
  // On Qt's thread: there is no daemon to ask (yet), in Avahi's words. An
  // awaited daemon may still come; a required one will not.
  std::function<void(const QString& reason)> OnUnavailable;

  // What is found now, by name, then address; one entry per name, address
  // and port (a sender seen on two interfaces of the same network once).
  std::vector<FoundSender> Senders() const;

 private:
  // One service as the daemon reports it.
  using Key = std::tuple<int, int, std::string, std::string>;  // interface, protocol, name, domain
  struct Callbacks;

  // In the Avahi thread.
  void Browse(AvahiClient* client);
  void HandleBrowsed(int interface, int protocol, int event, const char* name, const char* type, const char* domain);
  void HandleResolved(AvahiServiceResolver* resolver, const Key& key, bool found, const FoundSender& sender);
  void Forget();

  // On Qt's thread.
  void Found(const Key& key, const FoundSender& sender);
  void Gone(const Key& key);
  void Unavailable(const QString& reason);

  AvahiClientThread m_thread;
  // The Avahi thread's: the browser, and each service seen with its
  // resolver while it is being resolved.
  AvahiClient* m_client = nullptr;
  AvahiServiceBrowser* m_browser = nullptr;
  std::map<Key, AvahiServiceResolver*> m_seen;
  // Qt's: the senders resolved.
  std::map<Key, FoundSender> m_found;
};

}  // namespace vilkkula
