#pragma once

// What makes a sender's connections to Vilkkula receivers private: its code
// (shown when it starts serving and again whenever 3 wrong attempts made a
// new one), what it remembers of its pairs, the channel set on each
// connection whose hellos agree on it, and the lines that tell how each
// ended up. Shared by the one-file and the several-files sender.

#include "Connection.h"
#include "Console.h"
#include "PrivateSending.h"

#include <QCoreApplication>

#include <functional>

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
  void Prepare() const { m_sending.Prepare(); }
  // The code's line.
  void ShowCode() const;
  // Sets the private channel on a connection whose hellos agreed on it.
  void MakePrivate(TSimpleTCPServerClient& client) { m_sending.MakePrivate(client); }

 private:
  void Handle(const TSimpleTCPServerClient& client, const PrivateOutcome& outcome, bool codeChanged);

  Console& m_console;
  Tell m_tell;
  PrivateSending m_sending;
};

}  // namespace vilkkula::cli
