#pragma once

// What makes a sender's connections to Vilkkula receivers private: its code
// (shown when it starts serving and again whenever 3 wrong attempts made a
// new one), what it remembers of its pairs, the channel set on each
// connection whose hellos agree on it, and the lines that tell how each
// ended up. Shared by the one-file and the several-files sender.

#include "Connection.h"
#include "Console.h"
#include "PairStore.h"
#include "PrivateChannel.h"
#include "SenderCode.h"

#include <QCoreApplication>

#include <functional>
#include <memory>

namespace vilkkula::cli {

class SenderPrivacy {
  Q_DECLARE_TR_FUNCTIONS(vilkkula::cli::SenderPrivacy)

 public:
  // How a line about one receiver is told (collapsed per receiver by the
  // sender's own log gate).
  using Tell = std::function<void(const TSimpleTCPServerClient& client, const QString& text)>;

  // name: the sender's own, as --name gives it (the host name when empty).
  SenderPrivacy(const QString& name, Console& console, Tell tell);

  // Makes this program's key now, so that a folder it cannot be kept in is
  // told at once: AppError then.
  void Prepare() const;
  // The code's line.
  void ShowCode() const;
  // Sets the private channel on a connection whose hellos agreed on it.
  void MakePrivate(TSimpleTCPServerClient& client);

 private:
  void Handle(const TSimpleTCPServerClient& client, const PrivateOutcome& outcome);

  QByteArray m_name;
  Console& m_console;
  Tell m_tell;
  SenderCode m_code;
  std::shared_ptr<PairStore> m_pairs = std::make_shared<PairStore>();
};

}  // namespace vilkkula::cli
