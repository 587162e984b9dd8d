/*
 * Puts a private channel, in the sender's role, on each connection that agreed to it, all sharing
 * one code and one store of pairs. The channel's callbacks point back here, so this object must
 * outlive those connections.
 */
#include "PrivateSending.h"

#include "PrivatePackets.h"

namespace vilkkula {

PrivateSending::PrivateSending(const QString& name, Outcome outcome)
    : m_name(MakePrivateName(name)), m_outcome(std::move(outcome)) {}

void PrivateSending::MakePrivate(TSimpleTCPServerClient& client) {
  if (!client.Agreed(kCapPrivate)) return;
  PrivateParty party;
  party.Sender = true;
  party.Name = m_name;
  party.Pairs = m_pairs;
  party.Code = [this] { return m_code.Current(); };
  // The channel belongs to the connection, so the connection outlives it.
  const TSimpleTCPServerClient* const connection = &client;
  party.OnOutcome = [this, connection](const PrivateOutcome& outcome) {
    // Only a wrong code counts as a failed attempt; other outcomes never reach Failed().
    const bool codeChanged = outcome.What == PrivateOutcome::Kind::WrongCode && m_code.Failed();
    m_outcome(*connection, outcome, codeChanged);
  };
  client.SetByteFilter(std::make_unique<PrivateChannel>(std::move(party), client.Host()));
}

}  // namespace vilkkula
