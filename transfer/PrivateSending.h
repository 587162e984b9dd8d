#pragma once

// The sending side of private connections, as both programs serve them:
// the code (a new one after 3 wrong attempts), the pairs remembered and the
// private channel set on each connection whose hellos agreed on it. How an
// outcome is told is the program's own.

#include "Connection.h"
#include "PairStore.h"
#include "PrivateChannel.h"
#include "SenderCode.h"

#include <QString>

#include <functional>
#include <memory>

namespace vilkkula {

class PrivateSending {
 public:
  // Once per private connection as it is settled; codeChanged: a wrong code
  // was the last attempt the code allowed, and Code() is a new one.
  using Outcome = std::function<void(const TSimpleTCPServerClient& client, const PrivateOutcome& outcome, bool codeChanged)>;

  // name: the sender's own as its user wants it (the host name when empty).
  PrivateSending(const QString& name, Outcome outcome);

  // Makes this program's key now, so that a folder it cannot be kept in is
  // told at once: AppError then.
  void Prepare() const { m_pairs->OwnKeyId(); }
  const QByteArray& Code() const { return m_code.Current(); }
  // Sets the private channel on a connection whose hellos agreed on it;
  // nothing otherwise.
  void MakePrivate(TSimpleTCPServerClient& client);

 private:
  QByteArray m_name;
  Outcome m_outcome;
  SenderCode m_code;
  std::shared_ptr<PairStore> m_pairs = std::make_shared<PairStore>();
};

}  // namespace vilkkula
