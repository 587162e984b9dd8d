#pragma once

// How Vilkkula senders show themselves in the local network (DNS-SD over
// mDNS, docs/protocol.md): what a sender publishes and what a receiver finds.

#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace vilkkula {

inline constexpr char kServiceType[] = "_vilkkula._tcp";
// The TXT record's key for the version of the protocol the sender speaks.
inline constexpr char kProtocolKey[] = "protocol";
// An instance name is one DNS label.
inline constexpr int kMaxInstanceNameBytes = 63;
// How many services one browser keeps track of: a network that announces
// more is not served beyond them.
inline constexpr int kMaxServices = 256;

// A sender found in the network.
struct FoundSender {
  QString Name;     // its instance name, control characters replaced
  QString Address;  // IPv4, dotted
  quint16 Port = 0;
  int ProtocolVersion = 0;  // from its TXT record; 0 when it tells none
};

// The sender of that name, ignoring case as a person typing it would.
std::optional<FoundSender> FindNamed(const std::vector<FoundSender>& senders, const QString& name);
// How many different names senders holds.
int CountNames(const std::vector<FoundSender>& senders);

// The port a listening socket is bound to (what port 0 became), or 0: what
// a sender publishes.
quint16 PortListenedOn(int socket);

// Why name cannot be an instance name, or empty when it can.
QString InstanceNameProblem(const QString& name);
// The name to publish under when none is given: the computer's host name,
// cut to what one label holds.
QString DefaultInstanceName();

}  // namespace vilkkula
