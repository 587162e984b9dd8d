#include "ServicePublisher.h"

#include "Discovery.h"
#include "ExtensionHello.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

namespace vilkkula {

namespace {

// A name already taken is renamed, locally at once, in the network after
// probing; past this many renames of one name (anyone on the link can claim
// every name) the sender gives up being seen.
constexpr int kMaxRenames = 32;

QString AvahiText(int error) { return QString::fromUtf8(avahi_strerror(error)); }

}  // namespace

struct ServicePublisher::Callbacks {
  static void GroupState(AvahiEntryGroup*, AvahiEntryGroupState state, void* self) {
    Guarded("Avahi entry group", [=] { static_cast<ServicePublisher*>(self)->HandleGroupState(state); });
  }
};

ServicePublisher::ServicePublisher()
    : m_thread(AvahiClientThread::Daemon::Awaited,
               {
                   [this](AvahiClient* client) { Running(client); },
                   // Avahi withdraws the records itself while it
                   // re-establishes its host name; they come back with
                   // Running.
                   [this] {
                     if (m_group) avahi_entry_group_reset(m_group);
                   },
                   [this] {
                     m_group = nullptr;  // freed with the client
                     m_client = nullptr;
                   },
                   [this](const QString& reason) {
                     m_unavailable = reason;
                     if (m_wanted) NotPublished(reason);
                   },
               }) {
  m_thread.Start();
}

// Closing the client's connection is the withdrawal: the daemon drops its
// records and says goodbye for them at once.
ServicePublisher::~ServicePublisher() { m_thread.Stop(); }

void ServicePublisher::Publish(const QString& name, quint16 port) {
  if (port == 0) return;  // nothing listens
  Wanted wanted{(name.isEmpty() ? DefaultInstanceName() : name).toStdString(), port};
  m_thread.Post([this, wanted] {
    m_wanted = wanted;
    m_name = wanted.Name;
    m_renames = 0;
    Apply();
  });
}

void ServicePublisher::Withdraw() {
  m_thread.Post([this] {
    m_wanted.reset();
    Apply();
  });
}

void ServicePublisher::Running(AvahiClient* client) {
  m_client = client;
  m_unavailable.clear();
  Apply();
}

void ServicePublisher::Apply() {
  if (!m_client) {
    // Until the daemon comes.
    if (m_wanted && !m_unavailable.isEmpty()) NotPublished(m_unavailable);
    return;
  }
  if (!m_wanted) {
    if (m_group) avahi_entry_group_reset(m_group);
    return;
  }
  if (!m_group) m_group = avahi_entry_group_new(m_client, &Callbacks::GroupState, this);
  if (!m_group) {
    NotPublished(AvahiText(avahi_client_errno(m_client)));
    return;
  }
  avahi_entry_group_reset(m_group);
  const std::string txt = std::string(kProtocolKey) + "=" + std::to_string(kExtensionVersion);
  int result = AVAHI_ERR_COLLISION;
  do {
    // IPv4 only: that is what the transfers speak.
    result = avahi_entry_group_add_service(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                           m_name.c_str(), kServiceType, nullptr, nullptr, m_wanted->Port,
                                           txt.c_str(), static_cast<const char*>(nullptr));
  } while (result == AVAHI_ERR_COLLISION && Rename());
  if (result == AVAHI_OK) result = avahi_entry_group_commit(m_group);
  if (result != AVAHI_OK) NotPublished(AvahiText(result));
}

void ServicePublisher::HandleGroupState(int state) {
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      if (m_wanted) {
        const QString name = QString::fromStdString(m_name);
        DeliverToQt(this, [this, name] {
          if (OnPublished) OnPublished(name);
        });
      }
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Another computer holds the name.
      if (Rename()) {
        Apply();
      } else {
        NotPublished(AvahiText(AVAHI_ERR_COLLISION));
      }
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      NotPublished(AvahiText(avahi_client_errno(m_client)));
      break;
    default:
      break;
  }
}

bool ServicePublisher::Rename() {
  if (++m_renames > kMaxRenames) return false;
  char* const next = avahi_alternative_service_name(m_name.c_str());
  if (!next) return false;
  m_name = next;
  avahi_free(next);
  return true;
}

void ServicePublisher::NotPublished(const QString& reason) {
  DeliverToQt(this, [this, reason] {
    if (OnNotPublished) OnNotPublished(reason);
  });
}

}  // namespace vilkkula
