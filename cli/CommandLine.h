#pragma once

// What the user asked of vilkkula-cli, read from its arguments.

#include <QString>
#include <QStringList>

#include <optional>

namespace vilkkula::cli {

inline constexpr quint16 kDefaultPort = 2000;
inline constexpr qint32 kDefaultPacketSize = 15360;
// Large enough for any sensible network; it bounds what one data packet
// makes both sides hold in memory.
inline constexpr qint32 kMaxPacketSize = 64 * 1024 * 1024;

struct SendOptions {
  QString File;
  quint16 Port = kDefaultPort;
};

struct ReceiveOptions {
  QString Host = QStringLiteral("127.0.0.1");
  quint16 Port = kDefaultPort;
  QString Output = QStringLiteral(".");
  qint32 PacketSize = kDefaultPacketSize;
  QString User = QStringLiteral("User1");
  QString Room = QStringLiteral("Room1");
  QString Resume;  // the partial file to continue, when not empty
};

struct CommandLine {
  enum class Action { Help, Version, Send, Receive };
  Action What = Action::Help;
  SendOptions Send;
  ReceiveOptions Receive;
};

// The parsed command line, or the error to show (in Finnish).
struct ParseResult {
  std::optional<CommandLine> Command;
  QString Error;
};

ParseResult ParseCommandLine(const QStringList& arguments);

QString HelpText();
QString VersionText();

}  // namespace vilkkula::cli
