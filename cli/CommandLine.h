#pragma once

// What the user asked of vilkkula-cli, read from its arguments through the
// option table, which also makes --help and the shell completions.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vilkkula::cli {

inline constexpr quint16 kDefaultPort = 2000;
// What serves a sender that knows only the plain protocol best: the most it
// sends in one packet, so that a round trip moves as much as it can. With a
// Vilkkula sender the packets stream and this is not used.
inline constexpr qint32 kDefaultPacketSize = 4 * 1024 * 1024;
// Large enough for any sensible network; it bounds what one data packet
// makes both sides hold in memory.
inline constexpr qint32 kMaxPacketSize = 64 * 1024 * 1024;
inline constexpr int kDefaultTimeoutSeconds = 60;
// A day: longer silences are better ended by the user.
inline constexpr int kMaxTimeoutSeconds = 24 * 60 * 60;
// How long a download that broke off is resumed by itself.
inline constexpr int kDefaultRetrySeconds = 10 * 60;
// How long senders are looked for in the local network.
inline constexpr int kDefaultWaitSeconds = 3;
inline constexpr int kMaxWaitSeconds = 10 * 60;

struct SendOptions {
  QString File;        // the first path given
  QStringList Paths;   // every path given: several, or a folder, go as one transfer
  quint16 Port = kDefaultPort;
  bool KeepServing = false;  // serve further receivers until interrupted
  int TimeoutSeconds = kDefaultTimeoutSeconds;  // longest a transfer may wait for its receiver
  bool NoVerify = false;  // no SHA-256 with Vilkkula receivers
  int RetrySeconds = kDefaultRetrySeconds;  // how long a receiver that broke off is waited for
  QString Name;  // shown in the local network under this name; the host name when empty
  bool AllowPlain = false;  // serves receivers that are not Vilkkula, in clear text
};

struct ReceiveOptions {
  QString Host;  // an address, or a sender's name; empty: the one sender found in the local network
  quint16 Port = kDefaultPort;
  QString Output = QStringLiteral(".");
  qint32 PacketSize = kDefaultPacketSize;
  QString User = QStringLiteral("User1");
  QString Room = QStringLiteral("Room1");
  QString Resume;  // the partial file to continue, when not empty
  bool Overwrite = false;  // may replace a file (or use a folder) of the offered name in the output folder
  int TimeoutSeconds = kDefaultTimeoutSeconds;  // longest silence of the sender
  bool NoVerify = false;  // no SHA-256 with a Vilkkula sender
  int RetrySeconds = kDefaultRetrySeconds;  // reconnecting after a break; 0 for never
  int WaitSeconds = kDefaultWaitSeconds;  // looking for senders in the local network
};

struct ListOptions {
  int WaitSeconds = kDefaultWaitSeconds;
};

struct PairsOptions {
  QString Forget;  // the remembered peer to forget; empty: list them
};

// How the program talks: to a person on standard error, and in JSON lines
// to another program on standard output when asked.
struct OutputOptions {
  bool Quiet = false;  // standard error holds only errors
  bool Json = false;   // events as JSON lines on standard output
};

struct CommandLine {
  enum class Action { Help, Version, Completion, Manual, Send, Receive, List, Pairs };
  Action What = Action::Help;
  SendOptions Send;
  ReceiveOptions Receive;
  ListOptions List;
  PairsOptions Pairs;
  OutputOptions Output;
  QString Shell;  // whose completion script --completion prints
};

// The parsed command line, or the error to show.
struct ParseResult {
  std::optional<CommandLine> Command;
  QString Error;
};

ParseResult ParseCommandLine(const QStringList& arguments);

// --- The option table -----------------------------------------------------

enum Verb : unsigned {
  kSend = 1,
  kReceive = 2,
  kList = 4,
  kPairs = 8,
  kEveryVerb = kSend | kReceive | kList | kPairs,
};

// What an option's value is, for the completions.
enum class ValueKind { None, Number, Text, Host, Path, Folder, Shell };

struct OptionRow {
  unsigned Verbs;         // which commands take it
  const char* Name;       // "--port"
  const char* Short;      // "-q", or null
  const char* Value;      // the value's placeholder in --help (translated), null for a flag
  ValueKind Kind;
  const char* Help;       // one sentence for --help (translated)
};

const std::vector<OptionRow>& OptionTable();
// The command names, in the order --help shows them.
QStringList VerbNames();
QString VerbName(Verb verb);

// The texts --help and the manual page share, in the user's language.
struct AboutTexts {
  QString Usage;      // the heading of the synopsis
  QString Synopsis;   // its lines, each indented and ended
  QString Summary;    // what the program does
  QString Streaming;  // what it does with another Vilkkula
  QString Send;       // each command
  QString SendSeveral;
  QString Receive;
  QString ReceiveSeveral;
  QString List;
  QString Pairs;
  QString Private;  // what makes the connection private
  QString EveryCommand;  // the heading of the options every command takes
  QString Interrupt;     // what Ctrl-C does
  QString ExitStatus;
  QString Language;  // how the language is chosen
};
AboutTexts About();

QString HelpText();
QString VersionText();

}  // namespace vilkkula::cli
