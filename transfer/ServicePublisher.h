#pragma once

// Shows a listening sender in the local network through the system's Avahi
// daemon: publishes the service under an instance name, with the protocol
// version in its TXT record, and withdraws it on request or when it goes.
// A name that another service holds gives way as Avahi's rules say
// ("name #2"). Without a daemon it waits for one, and publishes again after
// the daemon restarts.

#include "AvahiClientThread.h"

#include <QObject>

#include <optional>
#include <string>

struct AvahiEntryGroup;

namespace vilkkula {

class ServicePublisher final : public QObject {
 public:
  ServicePublisher();
  // Withdraws what it published.
  ~ServicePublisher() override;

  // Publishes the service for port under name (the computer's host name
  // when empty), in place of what was published before.
  void Publish(const QString& name, quint16 port);
  void Withdraw();

  // On Qt's thread: the service is published, under this name.
  std::function<void(const QString& name)> OnPublished;
  // On Qt's thread: it is not (or no longer) published, in Avahi's words.
  std::function<void(const QString& reason)> OnNotPublished;

 private:
  struct Callbacks;
  struct Wanted {
    std::string Name;
    quint16 Port = 0;
  };

  // In the Avahi thread.
  void Running(AvahiClient* client);
  void Apply();
  void HandleGroupState(int state);
  // The next name by Avahi's rules, after a collision; false when this
  // name has been renamed too often.
  bool Rename();
  void NotPublished(const QString& reason);

  AvahiClientThread m_thread;
  // The Avahi thread's.
  AvahiClient* m_client = nullptr;
  AvahiEntryGroup* m_group = nullptr;
  std::optional<Wanted> m_wanted;
  std::string m_name;  // the name tried now
  int m_renames = 0;   // of the name asked for
  QString m_unavailable;  // why there is no daemon to publish with, while there is none
};

}  // namespace vilkkula
