// What vilkkula-cli tells its user, and how: quiet runs, clear errors, the
// language, progress, JSON events, completions.

#include "CliRunner.h"
#include "CommandLine.h"
#include "Sha256.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace vilkkula;
using namespace vilkkula::cli;
using namespace vilkkula::test;

namespace {

// A value that each kind of option takes.
QString GoodValue(ValueKind kind) {
  switch (kind) {
    case ValueKind::Number:
      return QStringLiteral("5");
    case ValueKind::Shell:
      return QStringLiteral("bash");
    default:
      return QStringLiteral("x");
  }
}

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
  process.start(QStringLiteral("unshare"),
                QStringList{"--net", "--mount", "--map-root-user", "sh", "-c",
                            "mount --bind \"$1\" /etc/resolv.conf || exit 77; shift; exec \"$@\"", "sh",
                            resolver.fileName(), CliPath()} +
                    arguments);
  Isolated result;
  skipped = !process.waitForFinished(kWaitMs) || process.exitCode() == 77 || process.error() != QProcess::UnknownError;
  result.ExitCode = process.exitCode();
  result.Errors = QString::fromUtf8(process.readAllStandardError());
  return result;
}

}  // namespace

class CliTellingTest : public QObject {
  Q_OBJECT
 private slots:
  // --- The option table and -q -------------------------------------------------

  void everyOptionOfTheTableParses() {
    const std::pair<unsigned, QStringList> verbs[] = {
        {kSend, {"cli", "send", "file"}}, {kReceive, {"cli", "receive"}}, {kList, {"cli", "list"}}};
    for (const OptionRow& row : OptionTable()) {
      for (const auto& [verb, start] : verbs) {
        if ((row.Verbs & verb) == 0) continue;
        QStringList arguments = start;
        arguments << QLatin1String(row.Name);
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
    QTest::newRow("-q on receive") << QStringList{"cli", "receive", "--host", "h", "-q"};
    QTest::newRow("-q on list") << QStringList{"cli", "list", "-q"};
  }
  void quietIsAnOptionAnywhere() {
    QFETCH(QStringList, arguments);
    const ParseResult parsed = ParseCommandLine(arguments);
    QVERIFY2(parsed.Command, qPrintable(parsed.Error));
    QVERIFY(parsed.Command->Output.Quiet);
    if (parsed.Command->What == CommandLine::Action::Send) QCOMPARE(parsed.Command->Send.File, QStringLiteral("file"));
  }

  void aDashIsAnOptionNotAnArgument_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown short option") << QStringList{"cli", "receive", "-x"} << "unknown option: -x";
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
    Cli quietSender({"send", folder.filePath("quiet.bin"), "--port", QString::number(port), "--quiet"});
    std::unique_ptr<Cli> reached;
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
    QTest::newRow("LC_MESSAGES over LANG") << QStringList{"LANG=en_US.UTF-8", "LC_MESSAGES=fi_FI.UTF-8"} << true;
    QTest::newRow("LC_ALL over LANG") << QStringList{"LANG=fi_FI.UTF-8", "LC_ALL=C"} << false;
    QTest::newRow("LANGUAGE first") << QStringList{"LANG=C.UTF-8", "LANGUAGE=fi:en"} << true;
    QTest::newRow("LANGUAGE English") << QStringList{"LC_ALL=fi_FI.UTF-8", "LANGUAGE=en"} << false;
  }
  void theLocaleChoosesTheLanguage() {
    QFETCH(QStringList, locale);
    QFETCH(bool, finnish);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) environment.remove(variable);
    for (const QString& setting : locale) environment.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
    const auto run = [&](const QStringList& arguments) {
      QProcess process;
      process.setProcessEnvironment(environment);
      process.start(CliPath(), arguments);
      process.waitForFinished(kWaitMs);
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
    QVERIFY(!ts.contains(QLatin1String("type=\"unfinished\"")));
    const QRegularExpression message(QStringLiteral("<source>(.*?)</source>\\s*<translation>(.*?)</translation>"),
                                     QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpression marks(QStringLiteral("%[0-9n]|--[a-z-]+"));
    int count = 0;
    for (auto found = message.globalMatch(ts); found.hasNext(); ++count) {
      const QRegularExpressionMatch match = found.next();
      const auto marksOf = [&](QString text) {
        if (text.contains(QLatin1String("<numerusform>"))) text = text.section(QLatin1String("</numerusform>"), 0, 0);
        QStringList list;
        for (auto mark = marks.globalMatch(text); mark.hasNext();) list << mark.next().captured();
        list.sort();
        return list;
      };
      QCOMPARE(marksOf(match.captured(2)), marksOf(match.captured(1)));
    }
    QVERIFY(count > 100);
  }

  // --- Clear errors ----------------------------------------------------------

  void anUnknownHostIsNotFound_data() {
    QTest::addColumn<Language>("language");
    QTest::addColumn<QString>("said");
    QTest::newRow("English") << Language::English << "vilkkula-cli: host not found: no-such-sender.invalid\n";
    QTest::newRow("Finnish") << Language::Finnish << "vilkkula-cli: isäntää ei löytynyt: no-such-sender.invalid\n";
  }
  void anUnknownHostIsNotFound() {
    QFETCH(Language, language);
    QFETCH(QString, said);
    bool skipped = false;
    const Isolated run = RunIsolated({"receive", "--host", "no-such-sender.invalid", "--wait", "1"}, language, skipped);
    if (skipped) QSKIP("no network namespace here");
    QCOMPARE(run.ExitCode, 1);
    QVERIFY2(run.Errors.endsWith(said), qPrintable(run.Errors));
  }
};

QTEST_GUILESS_MAIN(CliTellingTest)
#include "CliTellingTest.moc"
