// What vilkkula-cli tells its user, and how: quiet runs, clear errors, the
// language, progress, JSON events, completions.

#include "CliRunner.h"
#include "CommandLine.h"
#include "PeerText.h"
#include "ProgressBoard.h"
#include "Sha256.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace vilkkula;
using namespace vilkkula::cli;
using namespace vilkkula::test;

namespace {

// A value that each kind of option takes.
QString GoodValue(ValueKind kind) {
  // The default branch gives plain text to the remaining kinds. A number and a shell need values
  // of their own: the parser names bash, zsh and fish as the shells it knows and refuses others,
  // so "x" would not do there.
  switch (kind) {
    case ValueKind::Number:
      return QStringLiteral("5");
    case ValueKind::Shell:
      return QStringLiteral("bash");
    default:
      return QStringLiteral("x");
  }
}

// The digest in hex, two spaces, the path and a newline, the form sha256sum prints. Callers
// compare it with the whole standard output, so one stray character more would fail them.
QString Sha256Line(const QByteArray& content, const QString& path) {
  return QString::fromLatin1(Sha256::Of(content).toHex()) + QStringLiteral("  ") + path + u'\n';
}

// Runs vilkkula-cli with arguments in a network namespace of its own whose
// resolver answers nothing: names are looked up without asking any real
// server. Skips when namespaces cannot be made here.
struct Isolated {
  int ExitCode = -1;
  QString Errors;
};
Isolated RunIsolated(const QStringList& arguments, Language language, bool& skipped) {
  QTemporaryDir folder;
  QFile resolver(folder.filePath("resolv.conf"));
  resolver.open(QIODevice::WriteOnly);
  resolver.write("nameserver 127.0.0.1\n");  // the namespace's own loopback, where nothing answers
  resolver.close();
  QProcess process;
  process.setProcessEnvironment(LocaleEnvironment(language));
  // Mapping the user to root lets an ordinary user make the two namespaces, and the bind mount
  // over resolv.conf is seen in the new mount namespace alone. In the shell $1 is the resolver
  // file; shift drops it, and exec puts vilkkula-cli in the shell's place, so the exit code read
  // below is the program's own. A mount that fails ends with 77 instead.
  process.start(QStringLiteral("unshare"),
                QStringList{"--net", "--mount", "--map-root-user", "sh", "-c",
                            "mount --bind \"$1\" /etc/resolv.conf || exit 77; shift; exec \"$@\"", "sh",
                            resolver.fileName(), CliPath()} +
                    arguments);
  Isolated result;
  // Three cases count as skipped: no end within kWaitMs, the 77 of a failed mount, and an error of
  // the process itself. UnknownError is what QProcess reports while nothing has gone wrong.
  skipped = !process.waitForFinished(kWaitMs) || process.exitCode() == 77 || process.error() != QProcess::UnknownError;
  result.ExitCode = process.exitCode();
  result.Errors = QString::fromUtf8(process.readAllStandardError());
  return result;
}

// What a terminal shows of text written to it: the lines as they stand
// after carriage returns and erasures, each as wide as it was drawn.
QStringList DrawnLines(const QString& text) {
  QStringList drawn;
  for (QString line : text.split(u'\n')) {
    // Cursor-up and erase sequences take up no columns, so they go before the caller measures
    // size(). "\r\033[K37%" becomes an empty piece and "37%", three characters wide.
    line.replace(QStringLiteral("\033[A"), QString()).replace(QStringLiteral("\033[K"), QString());
    // A piece drawn over later is kept too, so callers can check the width of each drawing, and
    // last() is the newest one.
    for (const QString& piece : line.split(u'\r')) drawn << piece;
  }
  return drawn;
}

// A qint64, so that products such as 5000 * kMiB (5242880000) do not overflow an int.
constexpr qint64 kMiB = 1024 * 1024;

// The other end of a pseudo-terminal of a given width, which a child takes
// as its standard error.
class Terminal {
 public:
  // Opens the pair at the given width and a height of 24 rows. When openpty fails both descriptors
  // stay -1, so a test asks IsOpen() first and skips itself if there is no terminal.
  explicit Terminal(int columns) {
    winsize size{};
    size.ws_col = quint16(columns);
    size.ws_row = 24;
    // The master must not block: Read() goes on until nothing is waiting, and since this object
    // holds the slave open as well, a blocking read would then wait for ever instead of seeing an
    // end.
    if (::openpty(&m_master, &m_slave, nullptr, nullptr, &size) == 0) {
      ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
  }
  // The slave stays open here until now, so the master sees no hang-up when the child ends, and
  // the last output can still be read after that.
  ~Terminal() {
    if (m_master >= 0) ::close(m_master);
    if (m_slave >= 0) ::close(m_slave);
  }
  // A copy would close the same two descriptors a second time, perhaps after the numbers had been
  // given to other files.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  bool IsOpen() const { return m_master >= 0; }
  // The returned function is meant for Cli's inChild: it runs in the child and puts the slave in
  // place of descriptor 2. It holds the descriptor's number and not this object, but the Terminal
  // must still be open when the child is started.
  std::function<void()> AsStandardError() const {
    return [slave = m_slave] { ::dup2(slave, STDERR_FILENO); };
  }
  // Takes what is waiting and returns everything read since the start, not just the new part. Call
  // it repeatedly while the child runs: a pseudo-terminal holds little, and a child writing to a
  // full one stops until somebody reads.
  QByteArray Read() {
    char buffer[4096];
    for (ssize_t count; (count = ::read(m_master, buffer, sizeof buffer)) > 0;) m_read.append(buffer, count);
    return m_read;
  }

 private:
  // -1 means not open, which both IsOpen() and the destructor go by.
  int m_master = -1;
  int m_slave = -1;
  QByteArray m_read;
};

}  // namespace

// Qt Test runs each private slot as a test, once for every row of the _data slot of the same name
// where there is one. The parser and the ProgressBoard are called directly, with times given as
// plain numbers; the rest start the real program. Cli speaks Finnish unless told otherwise, so a
// test that reads English messages has to pass Language::English.
class CliTellingTest : public QObject {
  Q_OBJECT
 private slots:
  // --- The option table and -q -------------------------------------------------

  void everyOptionOfTheTableParses() {
    // For each verb the shortest command line that parses: send needs a file, the others nothing.
    // Whatever fails below is then due to the option added.
    const std::pair<unsigned, QStringList> verbs[] = {{kSend, {"cli", "send", "file"}},
                                                      {kReceive, {"cli", "receive"}},
                                                      {kList, {"cli", "list"}},
                                                      {kPairs, {"cli", "pairs"}}};
    for (const OptionRow& row : OptionTable()) {
      for (const auto& [verb, start] : verbs) {
        // Verbs is a set of bits, one for each verb that takes the option, so an option shared by
        // two verbs is tried with both.
        if ((row.Verbs & verb) == 0) continue;
        QStringList arguments = start;
        arguments << QLatin1String(row.Name);
        // A row without a Value is a plain switch, and a word after it would be read as an
        // argument.
        if (row.Value) arguments << GoodValue(row.Kind);
        const ParseResult parsed = ParseCommandLine(arguments);
        QVERIFY2(parsed.Command, qPrintable(arguments.join(u' ') + ": " + parsed.Error));
      }
    }
  }

  void quietIsAnOptionAnywhere_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("-q after send") << QStringList{"cli", "send", "-q", "file"};
    QTest::newRow("--quiet at the end") << QStringList{"cli", "send", "file", "--quiet"};
    QTest::newRow("-q before the command") << QStringList{"cli", "-q", "receive"};
    // Here "h" belongs to --host, and the -q after it must still be seen as an option.
    QTest::newRow("-q on receive") << QStringList{"cli", "receive", "--host", "h", "-q"};
    QTest::newRow("-q on list") << QStringList{"cli", "list", "-q"};
  }
  void quietIsAnOptionAnywhere() {
    QFETCH(QStringList, arguments);
    const ParseResult parsed = ParseCommandLine(arguments);
    QVERIFY2(parsed.Command, qPrintable(parsed.Error));
    QVERIFY(parsed.Command->Output.Quiet);
    // With send, -q stands before the file or after it; either way it must not be taken for the
    // path.
    if (parsed.Command->What == CommandLine::Action::Send) QCOMPARE(parsed.Command->Send.File, QStringLiteral("file"));
  }

  void aDashIsAnOptionNotAnArgument_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown short option") << QStringList{"cli", "receive", "-x"} << "unknown option: -x";
    // The name=value form is refused for an option that takes no value, and the error names the
    // option without the "=1".
    QTest::newRow("-q takes no value") << QStringList{"cli", "receive", "--quiet=1"} << "option --quiet takes no value";
    // send takes several paths; receive takes none.
    QTest::newRow("an argument to receive") << QStringList{"cli", "receive", "b"} << "extra argument: b";
  }
  void aDashIsAnOptionNotAnArgument() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const ParseResult parsed = ParseCommandLine(arguments);
    QVERIFY(!parsed.Command);
    QCOMPARE(parsed.Error, error);
    // After "--" a name that begins with a dash is a file.
    QCOMPARE(ParseCommandLine({"cli", "send", "--", "-q"}).Command->Send.File, QStringLiteral("-q"));
  }

  void quietRunsSayNothingButErrors() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(300 * 1024 + 5, 3);
    WriteFile(folder.filePath("quiet.bin"), content);
    QVERIFY(QDir(folder.path()).mkdir("out"));

    // A quiet receiver: its standard output as without -q, its standard error empty.
    RunningSender sender = StartSender(folder.filePath("quiet.bin"));
    QVERIFY(sender.Port);
    Cli receiver({"receive", "-q", "--port", QString::number(sender.Port), "--output", folder.filePath("out")});
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 0);
    QCOMPARE(receiver.Errors(), QString());
    QCOMPARE(QString::fromUtf8(receiver.Output()), Sha256Line(content, folder.filePath("out/quiet.bin")));
    QVERIFY(sender.Process->Finish());

    // A quiet sender says nothing either; it is seen listening by the
    // receivers that reach it.
    const quint16 port = UnusedPort();
    // The port is chosen beforehand, because a quiet sender does not tell which one it got.
    Cli quietSender({"send", folder.filePath("quiet.bin"), "--port", QString::number(port), "--quiet"});
    std::unique_ptr<Cli> reached;
    // Each attempt is a new receiver run to its end. One that comes before the sender listens may
    // fail and is replaced by the next. The first that succeeds also ends the sender, which was
    // started without --keep-serving.
    QVERIFY(WaitFor([&] {
      reached = std::make_unique<Cli>(QStringList{"receive", "--port", QString::number(port), "--output",
                                                  folder.filePath("again.bin")});
      return reached->Finish() && reached->ExitCode() == 0;
    }));
    QVERIFY(quietSender.Finish());
    QCOMPARE(quietSender.ExitCode(), 0);
    QCOMPARE(quietSender.Errors(), QString());

    // An error is still told.
    Cli failing({"send", "-q", folder.filePath("missing.bin")});
    QVERIFY(failing.Finish());
    QVERIFY(failing.ExitCode() != 0);
    // startsWith, so that nothing comes before the error itself.
    QVERIFY(failing.Errors().startsWith(QStringLiteral("vilkkula-cli: ")));
  }

  // --- The language ---------------------------------------------------------

  void theLocaleChoosesTheLanguage_data() {
    QTest::addColumn<QStringList>("locale");
    QTest::addColumn<bool>("finnish");
    QTest::newRow("none") << QStringList{} << false;
    QTest::newRow("LANG Finnish") << QStringList{"LANG=fi_FI.UTF-8"} << true;
    QTest::newRow("LANG English") << QStringList{"LANG=en_GB.UTF-8"} << false;
    QTest::newRow("LANG C") << QStringList{"LANG=C.UTF-8"} << false;
    // The order of precedence, strongest first, is LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as with
    // gettext. Here LC_MESSAGES makes the run Finnish although LANG is English, and in the next
    // row LC_ALL=C makes it English although LANG is Finnish.
    QTest::newRow("LC_MESSAGES over LANG") << QStringList{"LANG=en_US.UTF-8", "LC_MESSAGES=fi_FI.UTF-8"} << true;
    QTest::newRow("LC_ALL over LANG") << QStringList{"LANG=fi_FI.UTF-8", "LC_ALL=C"} << false;
    // LANGUAGE may hold a list separated by colons; its first entry, fi, is the one expected to
    // count.
    QTest::newRow("LANGUAGE first") << QStringList{"LANG=C.UTF-8", "LANGUAGE=fi:en"} << true;
    QTest::newRow("LANGUAGE English") << QStringList{"LC_ALL=fi_FI.UTF-8", "LANGUAGE=en"} << false;
  }
  void theLocaleChoosesTheLanguage() {
    QFETCH(QStringList, locale);
    QFETCH(bool, finnish);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The settings of the machine running the test have to go first, or they would decide the rows
    // that set only one variable, and the row that sets none.
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) environment.remove(variable);
    // Split at the first equals sign: "LANG=fi_FI.UTF-8" gives the name LANG and the value
    // fi_FI.UTF-8.
    for (const QString& setting : locale) environment.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
    const auto run = [&](const QStringList& arguments) {
      QProcess process;
      process.setProcessEnvironment(environment);
      process.start(CliPath(), arguments);
      process.waitForFinished(kWaitMs);
      // Both streams are joined, so the same helper serves the help and the error message
      // whichever of them each is written to.
      return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    };
    const QString help = run({"--help"});
    QVERIFY2(help.startsWith(finnish ? "Käyttö:\n" : "Usage:\n"), qPrintable(help));
    QVERIFY(help.contains(finnish ? "--output POLKU" : "--output PATH"));
    QCOMPARE(run({"receive", "--port", "70000"}), finnish ? QStringLiteral("vilkkula-cli: virheellinen portti: 70000 (1-65535)\n")
                                                           : QStringLiteral("vilkkula-cli: invalid port: 70000 (1-65535)\n"));
  }

  // Every text of the program has its Finnish translation, and the two say
  // the same things: the same placeholders, the same options.
  void everyTextIsTranslated() {
    QFile file(QStringLiteral(CLI_TRANSLATION));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString ts = QString::fromUtf8(file.readAll());
    // Qt Linguist marks a text still waiting for its translation this way.
    QVERIFY(!ts.contains(QLatin1String("type=\"unfinished\"")));
    // The captures are lazy, so that each ends at the nearest closing tag, and the dot matches
    // newlines too, because a text may run over several lines.
    const QRegularExpression message(QStringLiteral("<source>(.*?)</source>\\s*<translation>(.*?)</translation>"),
                                     QRegularExpression::DotMatchesEverythingOption);
    // A mark is a placeholder such as %1 or %n, or a long option such as --port.
    const QRegularExpression marks(QStringLiteral("%[0-9n]|--[a-z-]+"));
    int count = 0;
    for (auto found = message.globalMatch(ts); found.hasNext(); ++count) {
      const QRegularExpressionMatch match = found.next();
      const auto marksOf = [&](QString text) {
        // A text with a plural has one numerusform for each form. Only the first is compared: two
        // forms with a %n each would give two marks where the source has one.
        if (text.contains(QLatin1String("<numerusform>"))) text = text.section(QLatin1String("</numerusform>"), 0, 0);
        QStringList list;
        for (auto mark = marks.globalMatch(text); mark.hasNext();) list << mark.next().captured();
        // Finnish may put the marks in another order than English, so the lists are sorted before
        // they are compared. A mark used twice must still appear twice.
        list.sort();
        return list;
      };
      QCOMPARE(marksOf(match.captured(2)), marksOf(match.captured(1)));
    }
    // Without this the test would pass with nothing checked if the expression stopped matching the
    // file.
    QVERIFY(count > 100);
  }

  // --- Progress ---------------------------------------------------------------

  void amountsShareOneUnit_data() {
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    // A total of zero, as for an empty file, must give a text as well.
    QTest::newRow("nothing") << qint64(0) << qint64(0) << "0 / 0 B";
    QTest::newRow("bytes") << qint64(17) << qint64(1000) << "17 / 1000 B";
    QTest::newRow("kibibytes") << qint64(512) << qint64(2048) << "0.5 / 2.0 KiB";
    // The total picks the unit for both amounts: 1024 MiB makes it GiB, and 1021 / 1024 = 0.997 is
    // shown as 1.00. GiB have two decimals, KiB and MiB one, bytes none.
    QTest::newRow("near a gibibyte") << 1021 * kMiB << 1024 * kMiB << "1.00 / 1.00 GiB";
    QTest::newRow("mebibytes") << 3 * kMiB / 2 << 100 * kMiB << "1.5 / 100.0 MiB";
    // 4500 / 1024 = 4.394 and 5000 / 1024 = 4.883, shown as 4.39 and 4.88.
    QTest::newRow("past 4 GiB") << 4500 * kMiB << 5000 * kMiB << "4.39 / 4.88 GiB";
  }
  void amountsShareOneUnit() {
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(QString, text);
    QCOMPARE(BytesPair(done, total), text);
  }

  void aTerminalLineFitsItsWidth_data() {
    QTest::addColumn<int>("columns");
    QTest::addColumn<QStringList>("shown");  // what the line keeps at that width
    // The narrower the terminal, the less is required: at 40 columns the name and the rate may be
    // gone, at 24 the amounts too, and at 5 just the percentage is left. The rows list what must
    // stay, not what must be dropped.
    QTest::newRow("80") << 80 << QStringList{"Maija (127.0.0.1):", "37%", "375.0 / 1000.0 MiB", "MiB/s", "left"};
    QTest::newRow("40") << 40 << QStringList{"37%", "375.0 / 1000.0 MiB", "left"};
    QTest::newRow("24") << 24 << QStringList{"37%", "left"};
    QTest::newRow("5") << 5 << QStringList{"37%"};
  }
  void aTerminalLineFitsItsWidth() {
    QFETCH(int, columns);
    QFETCH(QStringList, shown);
    ProgressBoard board(true);
    board.SetWidth(columns);
    QString written = board.Start(1, QStringLiteral("Maija (127.0.0.1)"), 1000 * kMiB, 0, 0);
    // An eighth of a MiB each millisecond, that is 125 MiB a second. The last call, at 3000 ms,
    // stands at 375 of 1000 MiB, which is 37.5 percent, shown as 37%.
    for (qint64 now = 250; now <= 3000; now += 250) written += board.Set(1, now * kMiB / 8, now);
    for (const QString& line : DrawnLines(written)) {
      QVERIFY2(line.size() < columns, qPrintable(line));  // never the last column, where it would wrap
    }
    const QString last = DrawnLines(written).last();
    for (const QString& part : shown) QVERIFY2(last.contains(part), qPrintable(last));
    QVERIFY2(last.count(QStringLiteral("iB")) <= 2, qPrintable(last));  // the amounts' unit and the rate's
  }

  void elsewhereAPlainLineEveryTenSeconds() {
    ProgressBoard board(false);
    QString written = board.Start(0, {}, 100 * kMiB, 0, 0);
    QStringList lines;
    // The whole 100 MiB takes 25 seconds at a steady 4 MiB a second, told to the board every 100
    // ms. Of these 250 calls just two may return text.
    for (qint64 now = 100; now <= 25000; now += 100) {
      const QString text = board.Set(0, now * kMiB / 250, now);
      if (!text.isEmpty()) lines << QStringLiteral("%1 %2").arg(now).arg(text);
      written += text;
    }
    QCOMPARE(lines.size(), 2);
    // At 10000 ms 40 MiB are done, and the remaining 60 MiB at 4 MiB/s take 15 seconds. The
    // leading 10000 is the time this test puts before the text, not part of the board's line.
    QVERIFY2(lines[0].startsWith(QStringLiteral("10000  40%  40.0 / 100.0 MiB  4.0 MiB/s  0:15 left\n")),
             qPrintable(lines[0]));
    QVERIFY(lines[1].startsWith(QStringLiteral("20000  80%")));
    // Carriage returns and escapes would be litter in a log file or a pipe.
    QVERIFY(!written.contains(u'\r') && !written.contains(u'\033'));
  }

  void theAverageLeavesOutReconnecting() {
    for (const bool terminal : {true, false}) {
      ProgressBoard board(terminal);
      board.Start(0, {}, 2 * kMiB, 0, 0);
      // One MiB in the first second; the note then stands from 1000 to 61000 ms, and the second
      // MiB takes one second more. Two seconds of transfer for 2 MiB make 1.0 MiB/s, where the
      // full 62 seconds would give about 0.03.
      board.Set(0, kMiB, 1000);
      board.SetNote(0, QStringLiteral("reconnecting"), 1000);
      QVERIFY(board.Line(0, 80, 30000).contains(QStringLiteral("reconnecting")));
      // An empty note ends the pause, and time counts for the average again from here.
      board.SetNote(0, {}, 61000);
      board.Set(0, 2 * kMiB, 62000);
      QCOMPARE(board.End(0, 62000).Summary, QStringLiteral("2.0 MiB in 0:02, 1.0 MiB/s on average"));
      // With its only line ended, the board has nothing left to draw.
      QVERIFY(!board.Active());
    }
  }

  void severalLinesAreRedrawnInPlace() {
    ProgressBoard board(true);
    board.SetWidth(60);
    QString written = board.Start(1, QStringLiteral("A"), 100, 0, 0);
    written += board.Start(2, QStringLiteral("B"), 100, 0, 0);
    QCOMPARE(written.count(u'\n'), 1);  // two lines, the cursor on the second
    // From the second line: back to its start and erase it, then up one and erase the first. The
    // cursor is left where the first line began, ready for other text.
    QCOMPARE(board.Clear(), QStringLiteral("\r\033[K\033[A\033[K"));
    // Nothing is drawn any more, so a second Clear must not move the cursor up into lines that are
    // not the board's.
    QCOMPARE(board.Clear(), QString());
    const ProgressBoard::Ended ended = board.End(1, 1000);
    // The ended line A is written for the last time and B is drawn again below it. Nothing is
    // erased first, as Clear has already done that.
    QVERIFY2(ended.Write.startsWith(QStringLiteral("A:")) && ended.Write.contains(QStringLiteral("\nB:")),
             qPrintable(ended.Write));
  }

  // A real run on a terminal of 40 columns: lines redrawn in place, none
  // wider than the terminal, the average at the end.
  void receivingOnANarrowTerminal() {
    Terminal terminal(40);
    if (!terminal.IsOpen()) QSKIP("no pseudo-terminal here");
    QTemporaryDir folder;
    RunningSender sender = StartSenderOf(folder.filePath("wide.bin"), RandomBytes(24 * kMiB, 11));
    QVERIFY(sender.Port);
    Cli receiver({"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("copy.bin")}, {},
                 terminal.AsStandardError(), Language::English);
    // The terminal is emptied on each round and Finish(0) only asks whether the run has ended.
    // Waiting for the end in one go would leave the terminal unread, and the receiver could stop
    // on a full one.
    QVERIFY(WaitFor([&] {
      terminal.Read();
      return receiver.Finish(0);
    }));
    QCOMPARE(receiver.ExitCode(), 0);
    const QString shown = QString::fromUtf8(terminal.Read());
    // Picks the progress lines from the other messages, which may be longer than the terminal. The
    // percentage may have spaces before it.
    const QRegularExpression progress(QStringLiteral("^ *[0-9]+%"));
    int drawn = 0;
    for (const QString& line : DrawnLines(shown)) {
      if (!progress.match(line).hasMatch()) continue;
      ++drawn;
      QVERIFY2(line.size() < 40, qPrintable(line));
    }
    // With no line matched the loop above would have checked nothing.
    QVERIFY(drawn > 0);
    // The last drawing must follow directly on a carriage return and an erase: drawn over the one
    // before it, not below it.
    QVERIFY2(shown.contains(QStringLiteral("\r\033[K100%  24.0 / 24.0 MiB")), qPrintable(shown));
    QVERIFY2(shown.contains(QRegularExpression(QStringLiteral("\n24.0 MiB in [0-9:]+, [0-9.]+ [KMG]iB/s on average"))),
             qPrintable(shown));
  }

  // --- The sender's SHA-256 --------------------------------------------------

  void theSenderPrintsTheDigestOnceVerified_data() {
    QTest::addColumn<QStringList>("senderOptions");
    QTest::addColumn<bool>("printed");
    QTest::newRow("verified") << QStringList{} << true;
    QTest::newRow("not verified") << QStringList{"--no-verify"} << false;
  }
  void theSenderPrintsTheDigestOnceVerified() {
    QFETCH(QStringList, senderOptions);
    QFETCH(bool, printed);
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(3 * kMiB + 1, 5);
    const QString path = folder.filePath("sum me.bin");
    // Two receivers are served one after the other, so the sender must not end after the first.
    RunningSender sender = StartSenderOf(path, content, senderOptions + QStringList{"--keep-serving"});
    QVERIFY(sender.Port);
    for (int receiver = 0; receiver < 2; ++receiver) {
      Cli receiving({"receive", "--port", QString::number(sender.Port), "--user", QStringLiteral("R%1").arg(receiver),
                     "--output", folder.filePath(QStringLiteral("copy%1.bin").arg(receiver))});
      QVERIFY(receiving.Finish());
      QCOMPARE(receiving.ExitCode(), 0);
    }
    // A receiver may end before its sender has dealt with the outcome. Waiting until the sender
    // names R1, the second receiver, keeps the signal from coming too early.
    QVERIFY(sender.Process->WaitForError(QStringLiteral("(R1 (127.0.0.1))")));
    // With --keep-serving the sender does not end by itself.
    sender.Process->Signal(SIGINT);
    QVERIFY(sender.Process->Finish());
    // Compared with the whole output: two receivers were served, but the digest stands there once,
    // or not at all when nothing was verified.
    QCOMPARE(QString::fromUtf8(sender.Process->Output()), printed ? Sha256Line(content, path) : QString());
  }

  // --- JSON events ------------------------------------------------------------

  void eventsAreJsonLines() {
    Terminal terminal(80);
    if (!terminal.IsOpen()) QSKIP("no pseudo-terminal here");
    QTemporaryDir folder;
    // A name that JSON must escape.
    const QString name = QStringLiteral("say \"hi\" \\ to Äiti.bin");
    const QByteArray content = RandomBytes(5 * kMiB + 3, 17);
    WriteFile(folder.filePath(name), content);
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const quint16 port = UnusedPort();
    Cli sender({"send", "--json", folder.filePath(name), "--port", QString::number(port)}, {}, {}, Language::English);
    // The listening event tells when a receiver may connect. Finish(0) ends the wait early if the
    // sender has already failed.
    QVERIFY(WaitFor([&] { return sender.Output().contains("\"listening\"") || sender.Finish(0); }));
    QElapsedTimer running;
    running.start();
    // Standard error is a terminal on purpose: that is where progress would be drawn, so its
    // absence below is due to --json and not to a plain stream.
    Cli receiver({"receive", "--json", "--port", QString::number(port), "--output", folder.filePath("out")}, {},
                 terminal.AsStandardError(), Language::English);
    QVERIFY(WaitFor([&] {
      terminal.Read();
      return receiver.Finish(0);
    }));
    QVERIFY(sender.Finish());
    // Rounded up to whole seconds, so that a transfer of less than a second still allows for some
    // progress events.
    const qint64 seconds = running.elapsed() / 1000 + 1;
    QCOMPARE(receiver.ExitCode(), 0);
    QCOMPARE(sender.ExitCode(), 0);

    const QString digest = QString::fromLatin1(Sha256::Of(content).toHex());
    // Saved under the offered name made safe: no folder part.
    const QString saved = QDir(folder.filePath("out")).filePath(SafeFileName(name));
    // Everything up to the backslash is dropped as a folder part, together with the space after
    // it.
    QCOMPARE(SafeFileName(name), QStringLiteral("to Äiti.bin"));
    for (Cli* const program : {&sender, &receiver}) {
      QStringList kinds;
      int progress = 0;
      // Each line has to be a whole JSON document by itself, so that a reader can take the output
      // line by line.
      for (const QByteArray& line : program->Output().split('\n')) {
        if (line.isEmpty()) continue;
        QJsonParseError error{};
        const QJsonObject event = QJsonDocument::fromJson(line, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
        QCOMPARE(event.value("v").toInt(), 1);
        const QString kind = event.value("event").toString();
        // How many progress events there are depends on the speed of the machine, so they are
        // counted apart; the other kinds must come exactly in the order compared below.
        if (kind == QLatin1String("progress")) {
          ++progress;
          QVERIFY(event.value("bytes").toInteger() <= content.size());
          QCOMPARE(event.value("total").toInteger(), content.size());
          continue;
        }
        kinds << kind;
        if (kind == QLatin1String("offer")) {
          // The offer carries the name as the sender has it, on both sides; only the path in the
          // receiver's complete event uses the safe one.
          QCOMPARE(event.value("name").toString(), name);
          QCOMPARE(event.value("size").toInteger(), content.size());
        }
        if (kind == QLatin1String("complete")) {
          QCOMPARE(event.value("path").toString(), program == &sender ? folder.filePath(name) : saved);
          QCOMPARE(event.value("size").toInteger(), content.size());
          QCOMPARE(event.value("sha256").toString(), digest);
        }
      }
      QCOMPARE(kinds, program == &sender ? QStringList({"listening", "connected", "offer", "complete"})
                                         : QStringList({"connected", "offer", "complete"}));
      QVERIFY(progress >= 1);
      // A run of 3.4 seconds gives seconds = 4 and allows for 10 events.
      QVERIFY2(progress <= 2 * seconds + 2, qPrintable(QString::number(progress)));  // a few a second at most
    }
    // Standard error still tells the person, but shows no progress.
    const QString shown = QString::fromUtf8(terminal.Read());
    QVERIFY2(shown.contains(QStringLiteral("File received: ")), qPrintable(shown));
    QVERIFY2(!shown.contains(QStringLiteral(" MiB/s")) && !shown.contains(u'%'), qPrintable(shown));
  }

  void failuresAreJsonEventsToo_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("message");
    // Nobody listens on an unused port, so the connection is refused at once.
    const QString closed = QString::number(UnusedPort());
    QTest::newRow("refused") << QStringList{"receive", "--json", "--host", "127.0.0.1", "--port", closed} << 1
                             << "connection error: Connection refused";
    QTest::newRow("command line") << QStringList{"receive", "--json", "--port", "x"} << 2 << "invalid port: x (1-65535)";
    // The file's bytes and the events would be mixed in one stream, so this is refused as a
    // command line error, with exit code 2, where a failed connection gives 1.
    QTest::newRow("file to standard output") << QStringList{"receive", "--json", "--output", "/dev/stdout"} << 2
                                             << "--json writes to standard output; save the file elsewhere";
  }
  void failuresAreJsonEventsToo() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exit);
    QFETCH(QString, message);
    Cli cli(arguments, {}, {}, Language::English);
    QVERIFY(cli.Finish());
    QCOMPARE(cli.ExitCode(), exit);
    // Trimmed first: the newline at the end would otherwise make the last piece an empty one. The
    // error has to be the last event, whatever came before it.
    const QList<QByteArray> lines = cli.Output().trimmed().split('\n');
    const QJsonObject last = QJsonDocument::fromJson(lines.last()).object();
    QCOMPARE(last.value("event").toString(), QStringLiteral("error"));
    QCOMPARE(last.value("v").toInt(), 1);
    QCOMPARE(last.value("message").toString(), message);
    // The event repeats the exit code of the process, so a program reading the events need not ask
    // for it separately.
    QCOMPARE(last.value("exit").toInt(), exit);
  }

  // --- Shell completion -------------------------------------------------------

  void completionsOfferTheOptionTable() {
    for (const char* shell : {"bash", "zsh", "fish"}) {
      QProcess process;
      process.start(CliPath(), {"--completion", QLatin1String(shell)});
      QVERIFY(process.waitForFinished(kWaitMs));
      QCOMPARE(process.exitCode(), 0);
      const QString script = QString::fromUtf8(process.readAllStandardOutput());
      // For fish the pointer is moved past the two dashes: --output is looked for as "-l output".
      for (const OptionRow& row : OptionTable()) {
        // fish names long options without their dashes.
        const QString name = QLatin1String(shell) == QLatin1String("fish") ? QStringLiteral("-l ") + (row.Name + 2)
                                                                           : QString::fromLatin1(row.Name);
        QVERIFY2(script.contains(name), qPrintable(QStringLiteral("%1: %2").arg(shell, name)));
      }
      // Checked by the shell itself where it is here.
      const QString program = QStandardPaths::findExecutable(QLatin1String(shell));
      // Only the syntax check is left out when the shell is not installed; the options have been
      // checked by then.
      if (program.isEmpty()) continue;
      QProcess check;
      // -n makes the shell read the script without running it. It comes through standard input, so
      // the channel has to be closed after writing, or the shell would wait for more.
      check.start(program, {"-n"});
      check.write(script.toUtf8());
      check.closeWriteChannel();
      QVERIFY(check.waitForFinished(kWaitMs));
      QVERIFY2(check.exitCode() == 0, check.readAllStandardError().constData());
    }
    QCOMPARE(ParseCommandLine({"cli", "--completion", "tcsh"}).Error,
             QStringLiteral("no completion for the shell tcsh (bash, zsh or fish)"));
  }

  void bashCompletes_data() {
    QTest::addColumn<QString>("line");  // the words typed, the last being completed
    QTest::addColumn<QString>("offered");
    QTest::newRow("a command") << "vilkkula-cli re" << "receive";
    // The space at the end matters: it means a new, still empty word is being completed, so
    // everything that may stand there is offered.
    QTest::newRow("the first word") << "vilkkula-cli "
                                    << "send receive list pairs --help --version --completion -q --quiet --json";
    QTest::newRow("an option of receive") << "vilkkula-cli receive --o" << "--output --overwrite";
    QTest::newRow("an option of send") << "vilkkula-cli send --k" << "--keep-serving";
    // A port number cannot be guessed, so nothing is offered, not even options.
    QTest::newRow("a port") << "vilkkula-cli send --port " << "";
    QTest::newRow("a shell") << "vilkkula-cli --completion f" << "fish";
    QTest::newRow("quiet anywhere") << "vilkkula-cli list --q" << "--quiet";
  }
  void bashCompletes() {
    QFETCH(QString, line);
    QFETCH(QString, offered);
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (bash.isEmpty()) QSKIP("no bash here");
    QProcess completion;
    completion.start(CliPath(), {"--completion", "bash"});
    QVERIFY(completion.waitForFinished(kWaitMs));
    QTemporaryDir folder;  // empty: no file names in the way
    QProcess shell;
    shell.setWorkingDirectory(folder.path());
    // Does by hand what bash does at a Tab. $1 is the completion script and $2 the typed line,
    // split into COMP_WORDS; an empty word is added if the line ends in a space. COMP_CWORD is the
    // index of the last word: 1 for "vilkkula-cli re". The offers come back joined by spaces. No
    // startup files are read, so the user's own settings cannot change the result.
    shell.start(bash, {"--norc", "--noprofile", "-c",
                       "eval \"$1\"; COMP_WORDS=($2); [[ $2 == *' ' ]] && COMP_WORDS+=(''); "
                       "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vilkkula_cli; echo \"${COMPREPLY[*]}\"",
                       "bash", QString::fromUtf8(completion.readAllStandardOutput()), line});
    QVERIFY(shell.waitForFinished(kWaitMs));
    QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()).trimmed(), offered);
  }

  // --- The manual page -------------------------------------------------------

  void theManualPageHasItsSections_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("sections");
    QTest::newRow("English") << "en" << QStringList{"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"};
    QTest::newRow("Finnish") << "fi" << QStringList{"NIMI", "YLEISKATSAUS", "KUVAUS", "VALITSIMET", "PALUUARVO"};
  }
  void theManualPageHasItsSections() {
    QFETCH(QString, language);
    QFETCH(QStringList, sections);
    QProcessEnvironment environment = LocaleEnvironment(Language::English);
    // LANGUAGE wins over the English locale set above, so this one variable chooses the language
    // of the page.
    environment.insert(QStringLiteral("LANGUAGE"), language);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(CliPath(), {"--manual"});
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitCode(), 0);
    const QString page = QString::fromUtf8(process.readAllStandardOutput());
    // Real sections in their order, not one preformatted block.
    qsizetype at = 0;
    for (const QString& section : sections) {
      // The search starts from the section before, so one out of order is not found; indexOf then
      // gives -1, which is less than at, and the check fails.
      const qsizetype found = page.indexOf(QStringLiteral(".SH ") + section + u'\n', at);
      QVERIFY2(found >= at, qPrintable(section));
      at = found;
    }
    QVERIFY(!page.contains(QLatin1String(".nf")));
    for (const OptionRow& row : OptionTable()) {
      // The page prints an option in bold with its dashes escaped, so --output is looked for as
      // \fB\-\-output. In roff a bare dash may come out as a hyphen, which cannot be copied to a
      // command line.
      QVERIFY(page.contains(QStringLiteral("\\fB") + QString::fromLatin1(row.Name).replace(u'-', QLatin1String("\\-"))));
    }
    // As man reads it: no warnings (lintian asks the same).
    const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
    // Without man the test ends here and passes on the checks made so far.
    if (man.isEmpty()) return;
    QTemporaryDir folder;
    QFile file(folder.filePath("vilkkula-cli.1"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The title line is put before the sections here, as a page read by man begins with .TH.
    file.write(".TH VILKKULA\\-CLI 1 \"2026-12-15\" \"Vilkkula\" \"User Commands\"\n" + page.toUtf8());
    file.close();
    QProcess reading;
    QProcessEnvironment readingEnvironment = LocaleEnvironment(Language::English);
    // A fixed width, so that the result does not depend on where the test is run.
    readingEnvironment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    reading.setProcessEnvironment(readingEnvironment);
    // --warnings sends the formatter's complaints to standard error, which must stay empty, and -l
    // reads the page from a file instead of the installed ones.
    reading.start(man, {"--warnings", "-E", "UTF-8", "-l", file.fileName()});
    QVERIFY(reading.waitForFinished(kWaitMs));
    QCOMPARE(QString::fromUtf8(reading.readAllStandardError()), QString());
    // The heading of the last section shows that the page was formatted to its end.
    QVERIFY(reading.readAllStandardOutput().contains(language == QLatin1String("fi") ? "PALUUARVO" : "EXIT STATUS"));
  }

  // --- Clear errors ----------------------------------------------------------

  void anUnknownHostIsNotFound_data() {
    QTest::addColumn<Language>("language");
    QTest::addColumn<QString>("said");
    // The domain .invalid is reserved and no real host can have a name in it.
    QTest::newRow("English") << Language::English << "vilkkula-cli: host not found: no-such-sender.invalid\n";
    QTest::newRow("Finnish") << Language::Finnish << "vilkkula-cli: isäntää ei löytynyt: no-such-sender.invalid\n";
  }
  void anUnknownHostIsNotFound() {
    QFETCH(Language, language);
    QFETCH(QString, said);
    bool skipped = false;
    const Isolated run = RunIsolated({"receive", "--host", "no-such-sender.invalid", "--wait", "1"}, language, skipped);
    // Asked before the results are read: when the namespace could not be set up, the exit code and
    // the errors are not those of vilkkula-cli.
    if (skipped) QSKIP("no network namespace here");
    QCOMPARE(run.ExitCode, 1);
    // Only the end is compared, as other messages may come before the error.
    QVERIFY2(run.Errors.endsWith(said), qPrintable(run.Errors));
  }
};

// Makes a main with a QCoreApplication and no GUI, so the tests run without a display but still
// have the event loop that Cli needs. The moc file is included after it because the class with
// Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(CliTellingTest)
#include "CliTellingTest.moc"
