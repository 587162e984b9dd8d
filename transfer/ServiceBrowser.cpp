/*
 * Turns Avahi's browse and resolve events into a list of senders, split between two threads. In
 * the Avahi thread, Browse starts the browser, HandleBrowsed opens a resolver for a new service,
 * and HandleResolved closes it and passes on the result; m_seen tracks this work. Found, Gone and
 * the clearing in Forget change m_found through DeliverToQt, so Senders reads it on Qt's thread
 * without a lock. Both maps share one key, which lets a removal find its sender.
 */
#include "ServiceBrowser.h"

#include "PeerText.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <algorithm>

namespace vilkkula {

namespace {

// The protocol version a TXT record tells, or 0: a number, and a sensible one.
int ProtocolVersionIn(AvahiStringList* txt) {
  // Gives 0 for a missing key, a key without a value, text that is no number, and numbers outside
  // 1 to 999999; "12" gives 12, while "-1" and "1000000" give 0.
  AvahiStringList* const item = avahi_string_list_find(txt, kProtocolKey);
  char* key = nullptr;
  char* value = nullptr;
  if (!item || avahi_string_list_get_pair(item, &key, &value, nullptr) < 0) return 0;
  bool ok = false;
  const int version = value ? QByteArray(value).toInt(&ok) : 0;
  avahi_free(key);
  avahi_free(value);
  return ok && version > 0 && version < 1000000 ? version : 0;
}

}  // namespace

struct ServiceBrowser::Callbacks {
  static void Browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                      const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self) {
    Guarded("Avahi browser", [=] {
      static_cast<ServiceBrowser*>(self)->HandleBrowsed(interface, protocol, event, name, type, domain);
    });
  }

  static void Resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                       const char* name, const char*, const char*, const char*, const AvahiAddress* address,
                       uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
    Guarded("Avahi resolver", [=] {
      FoundSender sender;
      // A failed or unusable answer still goes on to HandleResolved with found false, since the
      // resolver has to be freed either way.
      const bool found = event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET && port != 0;
      if (found) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        sender.Name = ShowablePeerText(QString::fromUtf8(name));
        sender.Address = QString::fromLatin1(text);
        sender.Port = port;
        sender.ProtocolVersion = ProtocolVersionIn(txt);
      }
      auto* const browser = static_cast<ServiceBrowser*>(self);
      // Looked up by the resolver's pointer, which gives back the key the service was browsed
      // under; finished entries hold null and cannot match.
      const auto seen = std::find_if(browser->m_seen.begin(), browser->m_seen.end(),
                                     [resolver](const auto& entry) { return entry.second == resolver; });
      if (seen == browser->m_seen.end()) return;
      browser->HandleResolved(resolver, seen->first, found, sender);
    });
  }
};

ServiceBrowser::ServiceBrowser(AvahiClientThread::Daemon daemon)
    : m_thread(daemon, {
                           [this](AvahiClient* client) { Browse(client); },
                           {},
                           [this] { Forget(); },
                           [this](const QString& reason) {
                             DeliverToQt(this, [this, reason] { Unavailable(reason); });
                           },
                       }) {
  // Started in the body, when every member exists: the callbacks use m_seen and m_browser, which
  // are declared after m_thread and so constructed later.
  m_thread.Start();
}

// The thread ends before anything it would deliver to goes.
ServiceBrowser::~ServiceBrowser() { m_thread.Stop(); }

std::vector<FoundSender> ServiceBrowser::Senders() const {
  std::vector<FoundSender> senders;
  for (const auto& entry : m_found) {
    const FoundSender& sender = entry.second;
    const bool listed = std::any_of(senders.begin(), senders.end(), [&sender](const FoundSender& other) {
      return other.Name == sender.Name && other.Address == sender.Address && other.Port == sender.Port;
    });
    if (!listed) senders.push_back(sender);
  }
  // m_found is ordered by interface first, so the list needs its own order.
  std::sort(senders.begin(), senders.end(), [](const FoundSender& a, const FoundSender& b) {
    return std::tie(a.Name, a.Address) < std::tie(b.Name, b.Address);
  });
  return senders;
}

void ServiceBrowser::Browse(AvahiClient* client) {
  // A browser that already exists is kept; Forget clears the pointer so that the next client gets
  // a new one.
  if (m_browser) return;
  m_client = client;
  // IPv4 only: that is what the transfers speak.
  m_browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, kServiceType, nullptr,
                                        AvahiLookupFlags(0), &Callbacks::Browsed, this);
  if (!m_browser) {
    // The error is read in the Avahi thread, where m_client belongs, and crosses to Qt's as text.
    const QString reason = QString::fromUtf8(avahi_strerror(avahi_client_errno(client)));
    DeliverToQt(this, [this, reason] { Unavailable(reason); });
    return;
  }
  DeliverToQt(this, [this] {
    if (OnBrowsing) OnBrowsing();
  });
}

void ServiceBrowser::HandleBrowsed(int interface, int protocol, int event, const char* name, const char* type,
                                   const char* domain) {
  if (event == AVAHI_BROWSER_FAILURE) {
    const QString reason = QString::fromUtf8(avahi_strerror(avahi_client_errno(m_client)));
    DeliverToQt(this, [this, reason] { Unavailable(reason); });
    return;
  }
  // Other events, such as the end of the cached entries, change no service.
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  const Key key{interface, protocol, name ? name : "", domain ? domain : ""};
  const auto seen = m_seen.find(key);
  if (event == AVAHI_BROWSER_REMOVE) {
    if (seen == m_seen.end()) return;
    // Non-null only while resolving; HandleResolved has already freed a finished one, so this
    // cannot free it twice.
    if (seen->second) avahi_service_resolver_free(seen->second);
    m_seen.erase(seen);
    DeliverToQt(this, [this, key] { Gone(key); });
    return;
  }
  // The limit counts every tracked service, resolved, failed or still resolving; past it a new one
  // gets no resolver and no entry.
  if (seen != m_seen.end() || m_seen.size() >= size_t(kMaxServices)) return;
  AvahiServiceResolver* const resolver =
      avahi_service_resolver_new(m_client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                 AvahiLookupFlags(0), &Callbacks::Resolved, this);
  if (resolver) m_seen.emplace(key, resolver);
}

void ServiceBrowser::HandleResolved(AvahiServiceResolver* resolver, const Key& key, bool found,
                                    const FoundSender& sender) {
  // Resolved once: a sender that moves to another port is removed and found anew.
  avahi_service_resolver_free(resolver);
  // The entry stays with a null resolver, so a repeated announcement is not resolved again and a
  // later removal still reaches Gone.
  m_seen[key] = nullptr;
  if (found) DeliverToQt(this, [this, key, sender] { Found(key, sender); });
}

void ServiceBrowser::Forget() {
  // Avahi frees the browser and the resolvers with the client.
  m_browser = nullptr;
  m_client = nullptr;
  m_seen.clear();
  // m_found is Qt's, so it is cleared there; an empty list reports no change.
  DeliverToQt(this, [this] {
    if (m_found.empty()) return;
    m_found.clear();
    if (OnChanged) OnChanged();
  });
}

void ServiceBrowser::Found(const Key& key, const FoundSender& sender) {
  m_found[key] = sender;
  if (OnChanged) OnChanged();
}

void ServiceBrowser::Gone(const Key& key) {
  // A service removed before it was resolved, or whose resolving failed, was never listed, so
  // nothing is reported.
  if (m_found.erase(key) == 0) return;
  if (OnChanged) OnChanged();
}

void ServiceBrowser::Unavailable(const QString& reason) {
  if (OnUnavailable) OnUnavailable(reason);
}

}  // namespace vilkkula
