/*
 * Turns the argument list into a CommandLine or an error text, and builds the help from the same
 * table the parser reads. ParseCommandLine settles the command first; ParseOptions then looks each
 * option up in kOptions and hands its value to the handler of the same name, which checks it and
 * writes it into the command's fields. Fields whose option is not given keep the values
 * CommandLine starts with. The texts are translated when they are asked for, so the help and the
 * errors follow whichever translator is installed by then.
 */
#include "CommandLine.h"

#include "Discovery.h"
#include "Version.h"

#include <QCoreApplication>

#include <algorithm>
#include <functional>
#include <map>

namespace vilkkula::cli {

namespace {

// Looks up at run time a text that QT_TRANSLATE_NOOP only marked in the table. The context has to
// be the one named in the marks, or no translation is found and the English text comes back. A
// count of -1 means the text has no plural forms.
QString Tr(const char* text, int count = -1) {
  return QCoreApplication::translate("CommandLine", text, nullptr, count);
}

// The table is built before main, when no translator can be installed yet, so it holds the
// untranslated literals and Tr translates them on use. A null value name makes the option a flag.
// One name may stand in several rows, as --port and --wait do, with a different help text for each
// command. The help lists options in the order of the rows. Defaults mentioned in the help are
// plain text: a changed default has to be changed here too. A new row also needs an entry in
// Handlers for its command.
const std::vector<OptionRow> kOptions = {
    {kSend, "--port", nullptr, QT_TRANSLATE_NOOP("CommandLine", "N"), ValueKind::Number,
     QT_TRANSLATE_NOOP("CommandLine", "port to listen on (default 2000)")},
    {kSend, "--keep-serving", nullptr, nullptr, ValueKind::None,
     QT_TRANSLATE_NOOP("CommandLine", "serves further receivers until Ctrl-C ends it")},
    {kSend, "--timeout", nullptr, QT_TRANSLATE_NOOP("CommandLine", "S"), ValueKind::Number,
     QT_TRANSLATE_NOOP("CommandLine",
                       "ends the transfer to a receiver that has asked for nothing for S seconds (default 60)")},
    {kSend, "--no-verify", nullptr, nullptr, ValueKind::None,
     QT_TRANSLATE_NOOP("CommandLine", "no checksum (SHA-256) with Vilkkula receivers")},
    {kSend, "--retry-for", nullptr, QT_TRANSLATE_NOOP("CommandLine", "S"), ValueKind::Number,
     QT_TRANSLATE_NOOP("CommandLine",
                       "waits S seconds (default 600) for a receiver whose connection broke to come back and "
                       "resume")},
    {kSend, "--name", nullptr, QT_TRANSLATE_NOOP("CommandLine", "NAME"), ValueKind::Text,
     QT_TRANSLATE_NOOP("CommandLine",
                       "the name the sender is seen under in the local network (default the computer's name; a "
                       "name another already uses gets a number after it)")},
    {kSend, "--allow-plain", nullptr, nullptr, ValueKind::None,
     QT_TRANSLATE_NOOP("CommandLine",
                       "serves also receivers that are not Vilkkula, in clear text (otherwise they are refused: "
                       "someone in between could pose as one)")},
    {kReceive, "--host", nullptr, QT_TRANSLATE_NOOP("CommandLine", "ADDRESS|NAME"), ValueKind::Host,
     QT_TRANSLATE_NOOP("CommandLine",
                       "the sender's address, or the name it is seen under in the local network (otherwise as a "
                       "host name). Without it the local network is searched: the one sender found is connected "
                       "to, the names of several are listed.")},
    {kReceive, "--port", nullptr, QT_TRANSLATE_NOOP("CommandLine", "N"), ValueKind::Number,
     QT_TRANSLATE_NOOP("CommandLine",
                       "the sender's port for an address (default 2000); a sender found by name brings its own")},
    {kReceive, "--wait", nullptr, QT_TRANSLATE_NOOP("CommandLine", "S"), ValueKind::Number,
     QT_TRANSLATE_NOOP("CommandLine", "looks for senders for at most S seconds (default 3)")},
    {kReceive, "--output", nullptr, QT_TRANSLATE_NOOP("CommandLine", "PATH"), ValueKind::Path,
     QT_TRANSLATE_NOOP("CommandLine",
                       "folder or file to save to (default the current folder). Into a folder the file goes under "
                       "the offered name; a file of that name is replaced only with --overwrite, and nothing is "
                       "ever saved through a symbolic link. A file named here is replaced. Standard output "
                       "(/dev/stdout) or a device will do too.")},
    {kReceive, "--packet-size", nullptr, QT_TRANSLATE_NOOP("CommandLine", "N"), ValueKind::Number,
     QT_TRANSLATE_NOOP("CommandLine", "packet size in bytes asked of a sender that is not Vilkkula (default 4194304)")},
    {kReceive, "--user", nullptr, QT_TRANSLATE_NOOP("CommandLine", "NAME"), ValueKind::Text,
     QT_TRANSLATE_NOOP("CommandLine", "user name (default User1)")},
    {kReceive, "--room", nullptr, QT_TRANSLATE_NOOP("CommandLine", "ROOM"), ValueKind::Text,
     QT_TRANSLATE_NOOP("CommandLine", "room (default Room1)")},
    {kReceive, "--resume", nullptr, QT_TRANSLATE_NOOP("CommandLine", "PARTIAL"), ValueKind::Path,
     QT_TRANSLATE_NOOP("CommandLine", "continues a broken download: the rest is appended to the file PARTIAL")},
    {kReceive, "--overwrite", nullptr, nullptr, ValueKind::None,
     QT_TRANSLATE_NOOP("CommandLine", "replaces a file of the same name already in the folder")},
    {kReceive, "--timeout", nullptr, QT_TRANSLATE_NOOP("CommandLine", "S"), ValueKind::Number,
     QT_TRANSLATE_NOOP("CommandLine",
                       "gives up when not one byte has come from the sender for S seconds while connecting or "
                       "while the file comes (default 60); an offer or an answer to a resume request is waited "
                       "for without a limit")},
    {kReceive, "--no-verify", nullptr, nullptr, ValueKind::None,
     QT_TRANSLATE_NOOP("CommandLine", "no checksum (SHA-256) with a Vilkkula sender")},
    {kReceive, "--retry-for", nullptr, QT_TRANSLATE_NOOP("CommandLine", "S"), ValueKind::Number,
     QT_TRANSLATE_NOOP("CommandLine",
                       "when the connection to a Vilkkula sender breaks during the download, reconnects and "
                       "resumes for S seconds (default 600; 0 does not try)")},
    {kList, "--wait", nullptr, QT_TRANSLATE_NOOP("CommandLine", "S"), ValueKind::Number,
     QT_TRANSLATE_NOOP("CommandLine", "how long to look, in seconds (default 3)")},
    {kPairs, "--forget", nullptr, QT_TRANSLATE_NOOP("CommandLine", "NAME"), ValueKind::Text,
     QT_TRANSLATE_NOOP("CommandLine", "forgets the pair NAME: the next connection with it needs the code")},
    {kEveryVerb, "--quiet", "-q", nullptr, ValueKind::None,
     QT_TRANSLATE_NOOP("CommandLine", "nothing on standard error but errors; standard output as without it")},
    {kEveryVerb, "--json", nullptr, nullptr, ValueKind::None,
     QT_TRANSLATE_NOOP("CommandLine",
                       "events as JSON objects on standard output, one a line, and no progress on standard error")},
};

// The whole text has to be a number; "20x" and "-1" fail in toUInt. The range is checked on the
// wide value before narrowing, since 65536 cut to 16 bits would become 0.
std::optional<quint16> ParsePort(const QString& text) {
  bool ok = false;
  const uint value = text.toUInt(&ok);
  if (!ok || value == 0 || value > 65535) return std::nullopt;
  return quint16(value);
}

// A result without a command is the failure; successful results carry the command and an empty
// error.
ParseResult Failure(const QString& error) { return {std::nullopt, error}; }

// How one option takes its value: a handler that returns an error text, or
// an empty text when the value is good. A flag's handler is given an empty
// value.
using Take = std::function<QString(const QString&)>;

// The handler keeps a reference to the field, so the CommandLine it belongs to must outlive it.
// The same goes for the other handler makers below.
Take Flag(bool& field) {
  return [&field](const QString&) {
    field = true;
    return QString();
  };
}

// Port 0 is refused too, so a port given by the user is a definite one. On an error the field
// keeps its earlier value.
Take PortOption(quint16& port) {
  return [&port](const QString& value) {
    const std::optional<quint16> parsed = ParsePort(value);
    if (!parsed) return QCoreApplication::translate("CommandLine", "invalid port: %1 (1-65535)").arg(value);
    port = *parsed;
    return QString();
  };
}

// Refuses "--output=" and an empty quoted argument alike. The name is kept as a bare pointer for
// the error text, so it must be a string literal or live as long as the handler.
Take TextOption(QString& field, const char* name) {
  return [&field, name](const QString& value) {
    if (value.isEmpty())
      return QCoreApplication::translate("CommandLine", "%1 may not be empty").arg(QLatin1String(name));
    field = value;
    return QString();
  };
}

// A whole number from least to most.
Take NumberOption(int& field, int least, int most, const char* name) {
  // Both bounds are allowed values. toInt also fails on trailing characters and on numbers too
  // large for an int, so these end in the same error as a number out of range. With least 1,
  // "--timeout 0" is refused; with least 0, "--retry-for 0" is accepted.
  return [&field, least, most, name](const QString& value) {
    bool ok = false;
    const int number = value.toInt(&ok);
    if (!ok || number < least || number > most) {
      return QCoreApplication::translate("CommandLine", "invalid value of %1: %2 (%3-%4)")
          .arg(QLatin1String(name), value)
          .arg(least)
          .arg(most);
    }
    field = number;
    return QString();
  };
}

// InstanceNameProblem returns a description of what is wrong, which becomes part of the error; an
// empty text means the name will do.
Take NameOption(QString& field) {
  return [&field](const QString& value) {
    if (const QString problem = InstanceNameProblem(value); !problem.isEmpty()) {
      return QCoreApplication::translate("CommandLine", "invalid name: %1").arg(problem);
    }
    field = value;
    return QString();
  };
}

// Finds the row by long or short name among the options that share a bit with verb, so that --port
// of send and --port of receive give different rows. Null when that command has no such option.
// The pointer leads into kOptions, which never changes, and so stays good.
const OptionRow* FindRow(unsigned verb, const QString& name) {
  const auto found = std::find_if(kOptions.begin(), kOptions.end(), [&](const OptionRow& row) {
    return (row.Verbs & verb) != 0 &&
           (name == QLatin1String(row.Name) || (row.Short && name == QLatin1String(row.Short)));
  });
  return found == kOptions.end() ? nullptr : &*found;
}

// The handlers of one command's options, by long name; every option of
// the table for that command has one.
std::map<QString, Take> Handlers(unsigned verb, CommandLine& command) {
  // These two are accepted with every command, so they are there before the switch adds the
  // command's own.
  std::map<QString, Take> handlers{
      {QStringLiteral("--quiet"), Flag(command.Output.Quiet)},
      {QStringLiteral("--json"), Flag(command.Output.Json)},
  };
  SendOptions& send = command.Send;
  ReceiveOptions& receive = command.Receive;
  // Only the fields of the chosen command get handlers. The same long name can thus write to
  // different places: --timeout goes to Send or to Receive, depending on the verb.
  switch (verb) {
    case kSend:
      handlers.insert({
          {QStringLiteral("--port"), PortOption(send.Port)},
          {QStringLiteral("--keep-serving"), Flag(send.KeepServing)},
          {QStringLiteral("--timeout"), NumberOption(send.TimeoutSeconds, 1, kMaxTimeoutSeconds, "--timeout")},
          {QStringLiteral("--no-verify"), Flag(send.NoVerify)},
          {QStringLiteral("--retry-for"), NumberOption(send.RetrySeconds, 0, kMaxTimeoutSeconds, "--retry-for")},
          {QStringLiteral("--name"), NameOption(send.Name)},
          {QStringLiteral("--allow-plain"), Flag(send.AllowPlain)},
      });
      break;
    case kReceive:
      handlers.insert({
          {QStringLiteral("--host"), TextOption(receive.Host, "--host")},
          {QStringLiteral("--port"), PortOption(receive.Port)},
          {QStringLiteral("--output"), TextOption(receive.Output, "--output")},
          {QStringLiteral("--packet-size"), NumberOption(receive.PacketSize, 1, kMaxPacketSize, "--packet-size")},
          {QStringLiteral("--user"), TextOption(receive.User, "--user")},
          {QStringLiteral("--room"), TextOption(receive.Room, "--room")},
          {QStringLiteral("--resume"), TextOption(receive.Resume, "--resume")},
          {QStringLiteral("--overwrite"), Flag(receive.Overwrite)},
          {QStringLiteral("--timeout"), NumberOption(receive.TimeoutSeconds, 1, kMaxTimeoutSeconds, "--timeout")},
          {QStringLiteral("--no-verify"), Flag(receive.NoVerify)},
          {QStringLiteral("--retry-for"), NumberOption(receive.RetrySeconds, 0, kMaxTimeoutSeconds, "--retry-for")},
          {QStringLiteral("--wait"), NumberOption(receive.WaitSeconds, 1, kMaxWaitSeconds, "--wait")},
      });
      break;
    case kList:
      handlers.insert(
          {{QStringLiteral("--wait"), NumberOption(command.List.WaitSeconds, 1, kMaxWaitSeconds, "--wait")}});
      break;
    case kPairs:
      handlers.insert({{QStringLiteral("--forget"), TextOption(command.Pairs.Forget, "--forget")}});
      break;
    default:
      break;
  }
  return handlers;
}

// Walks "--name value", "--name=value", flags ("--flag", "-q") and
// positional arguments; after "--" everything is positional.
QString ParseOptions(const QStringList& arguments, qsizetype first, unsigned verb, CommandLine& command,
                     QStringList& positional) {
  // The handlers write straight into command, so after an error it may hold the options that came
  // before the faulty one. The caller drops it then. An option given twice is handled twice, and
  // the later value stays.
  const std::map<QString, Take> handlers = Handlers(verb, command);
  bool optionsOver = false;
  for (qsizetype index = first; index < arguments.size(); ++index) {
    const QString& argument = arguments[index];
    // A lone "-" is an ordinary argument, not an option without a name.
    if (optionsOver || !argument.startsWith(u'-') || argument == QLatin1String("-")) {
      positional << argument;
      continue;
    }
    if (argument == QLatin1String("--")) {
      optionsOver = true;
      continue;
    }
    QString name = argument;
    QString value;
    // Only long options may carry their value after "=". The first "=" divides, so "--output=a=b"
    // gives the value "a=b". A short option with "=" is looked up whole and ends as an unknown
    // option.
    const qsizetype equals = argument.startsWith(QLatin1String("--")) ? argument.indexOf(u'=') : -1;
    if (equals >= 0) {
      name = argument.left(equals);
      value = argument.mid(equals + 1);
    }
    const OptionRow* const row = FindRow(verb, name);
    if (!row) return QCoreApplication::translate("CommandLine", "unknown option: %1").arg(name);
    // The row decides whether a value belongs to the option, not the form it was written in. This
    // is why equals is kept apart from value: "--quiet=" has an empty value but is still refused,
    // and "--output=" counts as having one.
    const bool flag = row->Value == nullptr;
    if (flag && equals >= 0) return QCoreApplication::translate("CommandLine", "option %1 takes no value").arg(name);
    if (!flag && equals < 0) {
      if (index + 1 >= arguments.size())
        return QCoreApplication::translate("CommandLine", "option %1 needs a value").arg(name);
      // The next argument is taken as it is, even when it begins with "-", and the index moves
      // past it so that it is not read again as an option or a path. This lets "--output -"
      // through.
      value = arguments[++index];
    }
    // The handlers are keyed by the long name, so "-q" reaches the one of --quiet. The lookup with
    // at() throws if a row of the table has no handler.
    if (const QString error = handlers.at(QLatin1String(row->Name))(value); !error.isEmpty()) return error;
  }
  return {};
}

// Words wrapped to fit width columns after an indent of indent columns.
QString Wrapped(const QString& text, int indent, int width) {
  // The first line gets no indent here, because the caller has already written up to column
  // indent. With indent 22 and width 79 a line has room for 57 characters.
  QString result;
  int column = indent;
  bool lineEmpty = true;
  for (const QString& word : text.split(u' ', Qt::SkipEmptyParts)) {
    // The 1 is the space before the word. At column 70 a word of 8 letters still fits, since 70 +
    // 1 + 8 is 79; one of 9 goes to the next line. A word too long for any line is not cut: it
    // gets a line to itself, as an empty line is never broken again.
    if (!lineEmpty && column + 1 + word.size() > width) {
      result += u'\n' + QString(indent, u' ');
      column = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      result += u' ';
      ++column;
    }
    result += word;
    column += int(word.size());
    lineEmpty = false;
  }
  return result;
}

// The last column the help may fill, wide enough for an 80-column terminal without touching its
// edge.
constexpr int kHelpWidth = 79;
// Where the descriptions of the options start, counted from 0.
constexpr int kHelpColumn = 22;

// One block of the help: the options of a single command, or those of every command when verb is
// kEveryVerb.
QString OptionLines(unsigned verb) {
  QString text;
  for (const OptionRow& row : kOptions) {
    // The second test keeps the options common to all commands out of each command's block; they
    // are printed once, under their own heading. Without it --quiet and --json would be repeated
    // under every command.
    if ((row.Verbs & verb) == 0 || (row.Verbs == kEveryVerb) != (verb == kEveryVerb)) continue;
    QString head = QStringLiteral("  ");
    if (row.Short) head += QLatin1String(row.Short) + QStringLiteral(", ");
    head += QLatin1String(row.Name);
    if (row.Value) head += u' ' + Tr(row.Value);
    // At least two spaces must separate the option from its description. "  --port N" is 10
    // characters and is padded to 22. "  --host ADDRESS|NAME" is 21, and 21 + 2 is over 22, so its
    // description starts on the next line, at the same column. The length is taken after
    // translation, so the choice may differ between languages.
    if (head.size() + 2 > kHelpColumn) {
      head += u'\n' + QString(kHelpColumn, u' ');
    } else {
      head = head.leftJustified(kHelpColumn);
    }
    text += head + Wrapped(Tr(row.Help), kHelpColumn, kHelpWidth) + u'\n';
  }
  return text;
}

// The indent is written here for the first line and by Wrapped for the lines after it.
QString Paragraph(const QString& text, int indent = 0) {
  return QString(indent, u' ') + Wrapped(text, indent, kHelpWidth) + u'\n';
}

// The command's name in the first column, its description beside it.
QString VerbParagraph(const char* name, const QString& text) {
  // The name column is 10 wide, and leftJustified does not shorten: a command name of 10 letters
  // or more would run into its description and push the first line past the width.
  return QString::fromLatin1(name).leftJustified(10) + Wrapped(text, 10, kHelpWidth) + u'\n';
}

}  // namespace

// Gives the table to code outside, so that it need not keep a list of options of its own.
const std::vector<OptionRow>& OptionTable() { return kOptions; }

// The command words are spelled out here, in VerbName and in ParseCommandLine; a new command has
// to be added to all three, and to the switch in Handlers if it has options of its own.
QStringList VerbNames() {
  return {QStringLiteral("send"), QStringLiteral("receive"), QStringLiteral("list"), QStringLiteral("pairs")};
}

// Empty for anything but a single command, kEveryVerb included.
QString VerbName(Verb verb) {
  switch (verb) {
    case kSend:
      return QStringLiteral("send");
    case kReceive:
      return QStringLiteral("receive");
    case kList:
      return QStringLiteral("list");
    case kPairs:
      return QStringLiteral("pairs");
    default:
      return {};
  }
}

// Expects the program's name as the first argument, as QCoreApplication gives it. The special
// actions (help, manual, version, completion) are settled before any option is parsed and return
// at once, so the rest of the arguments is not checked for them.
ParseResult ParseCommandLine(const QStringList& arguments) {
  CommandLine command;
  // Options of every command may also come before it.
  qsizetype verbAt = 1;
  // Options met before the command are only collected: which handlers apply is not known until the
  // command is.
  QStringList early;
  // FindRow alone is not enough, as it accepts any row sharing a bit with kEveryVerb; the second
  // test lets through only options that belong to all commands. These are flags, so one argument
  // is one option and no value has to be skipped.
  while (verbAt < arguments.size() && FindRow(kEveryVerb, arguments[verbAt]) &&
         FindRow(kEveryVerb, arguments[verbAt])->Verbs == kEveryVerb) {
    early << arguments[verbAt++];
  }
  if (verbAt >= arguments.size())
    return Failure(QCoreApplication::translate("CommandLine", "give a command: send, receive or list (see --help)"));
  const QString& verb = arguments[verbAt];
  // The bare word "help" counts only in the command's place, while --help and -h count anywhere.
  // "send --port x --help" therefore shows the help instead of complaining about the port.
  if (verb == QLatin1String("--help") || verb == QLatin1String("-h") || verb == QLatin1String("help") ||
      arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h"))) {
    command.What = CommandLine::Action::Help;
    return {command, {}};
  }
  // The manual page, for the build to install; not among the options.
  if (verb == QLatin1String("--manual")) {
    command.What = CommandLine::Action::Manual;
    return {command, {}};
  }
  if (verb == QLatin1String("--version")) {
    command.What = CommandLine::Action::Version;
    return {command, {}};
  }
  if (verb == QLatin1String("--completion") || verb.startsWith(QLatin1String("--completion="))) {
    command.What = CommandLine::Action::Completion;
    // Both "--completion=bash" and "--completion bash" are taken. An empty name after "=" gets
    // past the next check and is refused with the unknown shells.
    const qsizetype equals = verb.indexOf(u'=');
    if (equals < 0 && verbAt + 1 >= arguments.size())
      return Failure(QCoreApplication::translate("CommandLine", "option %1 needs a value").arg(verb));
    command.Shell = equals >= 0 ? verb.mid(equals + 1) : arguments[verbAt + 1];
    if (command.Shell != QLatin1String("bash") && command.Shell != QLatin1String("zsh") &&
        command.Shell != QLatin1String("fish")) {
      return Failure(QCoreApplication::translate("CommandLine", "no completion for the shell %1 (bash, zsh or fish)")
                         .arg(command.Shell));
    }
    return {command, {}};
  }

  // The bit chooses the options that are accepted, and What tells the caller which action to run;
  // each branch has to set both.
  unsigned verbBit = 0;
  if (verb == QLatin1String("send")) {
    verbBit = kSend;
    command.What = CommandLine::Action::Send;
  } else if (verb == QLatin1String("receive")) {
    verbBit = kReceive;
    command.What = CommandLine::Action::Receive;
  } else if (verb == QLatin1String("list")) {
    verbBit = kList;
    command.What = CommandLine::Action::List;
  } else if (verb == QLatin1String("pairs")) {
    verbBit = kPairs;
    command.What = CommandLine::Action::Pairs;
  } else {
    return Failure(QCoreApplication::translate("CommandLine", "unknown command: %1 (see --help)").arg(verb));
  }
  QStringList positional;
  // Puts the arguments together again without the command, so that options before and after it go
  // through the same parsing. From "vilkkula-cli -q send a.txt" comes "vilkkula-cli", "-q",
  // "a.txt"; the program's name stays in front and parsing starts at index 1.
  QStringList rest = early;
  rest.prepend(arguments.front());
  rest += arguments.mid(verbAt + 1);
  if (const QString error = ParseOptions(rest, 1, verbBit, command, positional); !error.isEmpty()) {
    return Failure(error);
  }
  if (verbBit == kSend) {
    if (positional.isEmpty()) return Failure(QCoreApplication::translate("CommandLine", "give the file to send"));
    // Several paths are one transfer of them all.
    command.Send.Paths = std::exchange(positional, {});
    // The first path is also kept alone in File. The exchange above has emptied positional, so the
    // check for extra arguments below passes for send; for the other commands any positional
    // argument is an error.
    command.Send.File = command.Send.Paths.front();
  }
  if (!positional.isEmpty())
    return Failure(QCoreApplication::translate("CommandLine", "extra argument: %1").arg(positional.front()));
  // The events go to standard output; a file written there would break them.
  const QStringList standardOutput{"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"};
  // Checked only after all options have been read, since --json and --output may come in either
  // order.
  if (command.Output.Json && verbBit == kReceive && standardOutput.contains(command.Receive.Output)) {
    return Failure(QCoreApplication::translate("CommandLine", "--json writes to standard output; save the file elsewhere"));
  }
  return {command, {}};
}

// Builds the texts anew on each call, in the current language. The English text is also the key of
// its translation: after any change to it, however small, the English is shown until the
// translations are updated.
AboutTexts About() {
  AboutTexts about;
  about.Usage = QCoreApplication::translate("CommandLine", "Usage:");
  // Printed as it stands, not wrapped, so the line breaks and the indent belong to the text and a
  // translation has to keep them.
  about.Synopsis = QCoreApplication::translate("CommandLine",
                                               "  vilkkula-cli send PATH... [OPTION...]\n"
                                               "  vilkkula-cli receive [OPTION...]\n"
                                               "  vilkkula-cli list [OPTION...]\n"
                                               "  vilkkula-cli pairs [OPTION...]\n"
                                               "  vilkkula-cli --help | --version | --completion bash|zsh|fish\n");
  about.Summary =
      QCoreApplication::translate("CommandLine",
                                  "Sends a file to another computer over TCP/IPv4, receives it and continues a broken "
                                  "download. Speaks the same language as the Vilkkula window.");
  about.Streaming = QCoreApplication::translate(
      "CommandLine",
      "When both ends are Vilkkula, the file may be of any size, it streams at the full speed "
      "of the connection, its SHA-256 is checked at both ends, and a broken download goes on by "
      "itself, checked.");
  about.Send =
      QCoreApplication::translate("CommandLine",
                                  "Listens on every local IPv4 address and offers FILE to every receiver that "
                                  "registers (each under its own user name). Answers resume requests by itself. "
                                  "Ends once a receiver has the whole file and no other transfer runs. FILE must "
                                  "be a regular file; it is opened once, so removing it meanwhile does no harm. "
                                  "While serving it is seen in the local network (DNS-SD, Avahi). Once a "
                                  "receiver has checked the file, its SHA-256 goes to standard output as "
                                  "sha256sum prints it.");
  // Kept apart from Send because HelpText prints it as a paragraph of its own from the left
  // margin, while Send stands beside the command's name. ReceiveSeveral is treated the same way.
  about.SendSeveral = QCoreApplication::translate(
      "CommandLine",
      "Several paths, or a folder, go as one transfer to a Vilkkula receiver: the files and folders under their "
      "names, empty folders too, with their permission bits (rwx) and modification times. Symbolic links are neither "
      "followed nor sent, nor are devices, FIFOs and sockets; each path skipped is listed with the reason. Only one "
      "file can go to a receiver that is not Vilkkula: send then ends with 2.");
  about.Receive =
      QCoreApplication::translate("CommandLine",
                                  "Connects to a sender, takes the first file offered and ends when the file "
                                  "is complete. From a Vilkkula sender a file saved into a folder is called "
                                  "NAME.part until it has all come and been checked; a NAME.part found is "
                                  "continued by itself. The SHA-256 of a successful check goes to standard "
                                  "output as sha256sum prints it.");
  about.ReceiveSeveral = QCoreApplication::translate(
      "CommandLine",
      "Several files and folders are saved into the folder --output under their own names, each file as NAME.part "
      "until it is checked; a name taken there gets a number (\"kuvat (2)\") unless --overwrite is given. Nothing "
      "is created outside the folder nor through a symbolic link.");
  about.List = QCoreApplication::translate("CommandLine",
                                           "Looks for Vilkkula senders in the local network and prints those found on "
                                           "standard output, one a line: NAME, tab, ADDRESS, tab, PORT.");
  about.Pairs = QCoreApplication::translate("CommandLine",
                                            "Lists the pairs remembered, one a line: NAME, tab, ADDRESS. A pair is "
                                            "remembered from its first connection made private with the code; the "
                                            "two need no code after it.");
  about.Private = QCoreApplication::translate(
      "CommandLine",
      "Between two Vilkkula programs the connection is private (TLS 1.3). send shows a code of 6 digits "
      "(\"Code:\"), which receive asks for when the sender is not a remembered pair; VILKKULA_CODE in the "
      "environment gives the code to either. The code is never given on the command line.");
  about.EveryCommand = QCoreApplication::translate("CommandLine", "Options of every command:");
  about.Interrupt = QCoreApplication::translate(
      "CommandLine",
      "Ctrl-C interrupts receiving; the partial file is kept and the download can be continued "
      "with --resume. Ctrl-C also ends sending.");
  about.ExitStatus = QCoreApplication::translate(
      "CommandLine",
      "Exit status: 0 success, 1 the transfer failed, 2 a wrong command (also a file to send "
      "that is not a regular file), 130 interrupted. A send ended with Ctrl-C returns 0 if at "
      "least one receiver got the whole file. list returns 0 also when no sender was found; "
      "receive without --host returns 1 when none was found and 2 when several were. Without "
      "Avahi (avahi-daemon) finding senders is unavailable: list and receive without --host "
      "return 1.");
  about.Language = QCoreApplication::translate(
      "CommandLine",
      "The language follows the locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG): Finnish when it "
      "begins with \"fi\", English otherwise.");
  return about;
}

// Lays the help out from top to bottom: usage, general paragraphs, one block for each command with
// its options, then what concerns all commands. Paragraph, VerbParagraph and OptionLines end their
// own last line, so each u'\n' added after them makes an empty line.
QString HelpText() {
  const AboutTexts about = About();
  // Synopsis ends with a newline of its own; the one added here leaves an empty line after it.
  QString text = about.Usage + u'\n' + about.Synopsis + u'\n';
  text += Paragraph(about.Summary) + u'\n';
  text += Paragraph(about.Streaming) + u'\n';
  text += VerbParagraph("send", about.Send) + Paragraph(about.SendSeveral) + OptionLines(kSend) + u'\n';
  text += VerbParagraph("receive", about.Receive) + Paragraph(about.ReceiveSeveral) + OptionLines(kReceive) + u'\n';
  text += VerbParagraph("list", about.List) + OptionLines(kList) + u'\n';
  text += VerbParagraph("pairs", about.Pairs) + OptionLines(kPairs) + u'\n';
  text += Paragraph(about.Private) + u'\n';
  // The heading is not wrapped and has no newline of its own, so the first one only ends it and
  // the options follow directly.
  text += about.EveryCommand + u'\n' + OptionLines(kEveryVerb) + u'\n';
  text += Paragraph(about.Interrupt) + u'\n';
  text += Paragraph(about.ExitStatus) + u'\n';
  // The last paragraph has no empty line after it, so the help ends with a single newline.
  text += Paragraph(about.Language);
  return text;
}

QString VersionText() { return QStringLiteral("vilkkula-cli %1\n").arg(QLatin1String(kFileVersion)); }

}  // namespace vilkkula::cli
