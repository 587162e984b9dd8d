#include "ClientEndpoint.h"
#include "CommandLine.h"
#include "FileReceiver.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace vilkkula;
using namespace vilkkula::cli;
using namespace vilkkula::test;

namespace {

QByteArray RandomBytes(qsizetype size, quint32 seed) {
  QRandomGenerator generator(seed);
  QByteArray bytes(size, Qt::Uninitialized);
  generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
  for (qsizetype index = size / 4 * 4; index < size; ++index) bytes[index] = char(generator.generate());
  return bytes;
}

void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 FileSize(const QString& path) { return QFileInfo(path).size(); }

// One run of vilkkula-cli, stopped if still running when the test ends.
class Cli {
 public:
  explicit Cli(const QStringList& arguments, const QString& folder = {}) {
    if (!folder.isEmpty()) m_process.setWorkingDirectory(folder);
    m_process.start(QStringLiteral(VILKKULA_CLI), arguments);
    m_process.waitForStarted();
  }
  ~Cli() {
    if (m_process.state() != QProcess::NotRunning) {
      m_process.kill();
      m_process.waitForFinished();
    }
  }

  qint64 Pid() const { return m_process.processId(); }
  void Signal(int signal) const { ::kill(pid_t(Pid()), signal); }

  // Waits for the end, running the test's own event loop meanwhile.
  bool Finish(int timeoutMs = kWaitMs) {
    return WaitFor([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
  }
  int ExitCode() const {
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
  }
  // Everything written to standard error so far.
  QString Errors() {
    m_errors += QString::fromLocal8Bit(m_process.readAllStandardError());
    return m_errors;
  }
  bool WaitForError(const QString& text) {
    return WaitFor([&] { return Errors().contains(text) || m_process.state() == QProcess::NotRunning; }) &&
           Errors().contains(text);
  }

 private:
  QProcess m_process;
  QString m_errors;
};

// A sender started on a free port and seen listening.
struct RunningSender {
  quint16 Port = 0;
  std::unique_ptr<Cli> Process;
};

RunningSender StartSender(const QString& file) {
  RunningSender sender;
  sender.Port = UnusedPort();
  sender.Process = std::make_unique<Cli>(QStringList{"send", file, "--port", QString::number(sender.Port)});
  if (!sender.Process->WaitForError(QStringLiteral("portti: %1").arg(sender.Port))) sender.Port = 0;
  return sender;
}

// A test-driven sender on the wire: registers a receiver and offers it a
// stream, then sends exactly the packets the test asks for.
class ScriptedSender {
 public:
  quint16 Port() const { return m_listener.Port(); }

  // Takes the receiver's connection and registers it; true when it accepted
  // an offer of size bytes called name, with its packet size in packetSize.
  bool Offer(qint32 size, const QByteArray& name, qint32* packetSize = nullptr) {
    m_peer = m_listener.Accept();
    if (!m_peer.IsOpen()) return false;
    m_peer.Write(Frame(pidRequestUserName));
    if (ReadInt32LE(m_peer.ReadFrame().constData() + 4) != pidUserName) return false;
    m_peer.Write(Frame(pidAccepted));
    m_peer.Write(Frame(pidNewStream, EncodeNewStream(size, name)));
    const QByteArray answer = m_peer.ReadFrame();
    if (answer.size() != 12 || ReadInt32LE(answer.constData() + 4) != pidAcceptStream) return false;
    if (packetSize) *packetSize = ReadInt32LE(answer.constData() + 8);
    return true;
  }
  // Sends one data packet and returns the id of the receiver's answer.
  qint32 SendData(const QByteArray& bytes) {
    m_peer.Write(Frame(pidStreamData, bytes));
    const QByteArray answer = m_peer.ReadFrame();
    return answer.size() >= 8 ? ReadInt32LE(answer.constData() + 4) : -1;
  }

 private:
  RawListener m_listener;
  RawSocket m_peer;
};

}  // namespace

class CliTest : public QObject {
  Q_OBJECT
 private slots:
  // --- The command line ------------------------------------------------------

  void parsesReceiveOptions() {
    const ParseResult parsed =
        ParseCommandLine({"cli", "receive", "--host", "example.org", "--port=2100", "--output", "downloads/x",
                          "--packet-size", "4096", "--user", "Maija", "--room", "Huone", "--resume", "part.bin",
                          "--overwrite", "--timeout=5"});
    QVERIFY2(parsed.Command, qPrintable(parsed.Error));
    const ReceiveOptions& options = parsed.Command->Receive;
    QCOMPARE(parsed.Command->What, CommandLine::Action::Receive);
    QCOMPARE(options.Host, QStringLiteral("example.org"));
    QCOMPARE(options.Port, quint16(2100));
    QCOMPARE(options.Output, QStringLiteral("downloads/x"));
    QCOMPARE(options.PacketSize, 4096);
    QCOMPARE(options.User, QStringLiteral("Maija"));
    QCOMPARE(options.Room, QStringLiteral("Huone"));
    QCOMPARE(options.Resume, QStringLiteral("part.bin"));
    QVERIFY(options.Overwrite);
    QCOMPARE(options.TimeoutSeconds, 5);
  }

  void receiveDefaults() {
    const ParseResult parsed = ParseCommandLine({"cli", "receive"});
    QVERIFY(parsed.Command);
    const ReceiveOptions& options = parsed.Command->Receive;
    QCOMPARE(options.Host, QStringLiteral("127.0.0.1"));
    QCOMPARE(options.Port, quint16(2000));
    QCOMPARE(options.Output, QStringLiteral("."));
    QCOMPARE(options.PacketSize, 15360);
    QCOMPARE(options.User, QStringLiteral("User1"));
    QCOMPARE(options.Room, QStringLiteral("Room1"));
    QVERIFY(options.Resume.isEmpty());
    QVERIFY(!options.Overwrite);
    QCOMPARE(options.TimeoutSeconds, 60);
  }

  void parsesSend() {
    const ParseResult parsed = ParseCommandLine({"cli", "send", "file.bin", "--port", "2001"});
    QVERIFY(parsed.Command);
    QCOMPARE(parsed.Command->What, CommandLine::Action::Send);
    QCOMPARE(parsed.Command->Send.File, QStringLiteral("file.bin"));
    QCOMPARE(parsed.Command->Send.Port, quint16(2001));
    QVERIFY(!parsed.Command->Send.KeepServing);
    QCOMPARE(ParseCommandLine({"cli", "send", "file.bin"}).Command->Send.Port, quint16(2000));
    QVERIFY(ParseCommandLine({"cli", "send", "--keep-serving", "file.bin"}).Command->Send.KeepServing);
  }

  void refusesBadCommandLines_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no command") << QStringList{"cli"};
    QTest::newRow("unknown command") << QStringList{"cli", "fetch"};
    QTest::newRow("send without file") << QStringList{"cli", "send"};
    QTest::newRow("send with two files") << QStringList{"cli", "send", "a", "b"};
    QTest::newRow("port not a number") << QStringList{"cli", "send", "a", "--port", "x"};
    QTest::newRow("port zero") << QStringList{"cli", "receive", "--port", "0"};
    QTest::newRow("port too large") << QStringList{"cli", "receive", "--port", "65536"};
    QTest::newRow("option without value") << QStringList{"cli", "receive", "--host"};
    QTest::newRow("unknown option") << QStringList{"cli", "receive", "--speed", "9"};
    QTest::newRow("send option on receive") << QStringList{"cli", "receive", "file"};
    QTest::newRow("packet size zero") << QStringList{"cli", "receive", "--packet-size", "0"};
    QTest::newRow("packet size negative") << QStringList{"cli", "receive", "--packet-size=-5"};
    QTest::newRow("packet size too large") << QStringList{"cli", "receive", "--packet-size", "2147483647"};
    QTest::newRow("empty user") << QStringList{"cli", "receive", "--user", ""};
    QTest::newRow("timeout zero") << QStringList{"cli", "receive", "--timeout", "0"};
    QTest::newRow("timeout not a number") << QStringList{"cli", "receive", "--timeout", "1m"};
    QTest::newRow("flag given a value") << QStringList{"cli", "receive", "--overwrite=yes"};
    QTest::newRow("receive flag on send") << QStringList{"cli", "send", "a", "--overwrite"};
  }
  void refusesBadCommandLines() {
    QFETCH(QStringList, arguments);
    const ParseResult parsed = ParseCommandLine(arguments);
    QVERIFY(!parsed.Command);
    QVERIFY(!parsed.Error.isEmpty());
  }

  void helpAndVersion_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("output");
    QTest::newRow("help") << QStringList{"--help"} << "Käyttö:";
    QTest::newRow("help after command") << QStringList{"receive", "--help"} << "Käyttö:";
    QTest::newRow("version") << QStringList{"--version"} << "vilkkula-cli 1.0.0.1";
  }
  void helpAndVersion() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, output);
    QProcess process;
    process.start(QStringLiteral(VILKKULA_CLI), arguments);
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(QString::fromUtf8(process.readAllStandardOutput()).startsWith(output));
  }

  // --- End to end through the two commands -----------------------------------

  void fileArrivesWhole() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(6 * 1024 * 1024 + 123, 7);
    WriteFile(folder.filePath("data.bin"), content);
    QVERIFY(QDir(folder.path()).mkdir("out"));

    RunningSender sender = StartSender(folder.filePath("data.bin"));
    QVERIFY(sender.Port);
    Cli receiver({"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("out")});
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 0);
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 0);
    QCOMPARE(ReadFile(folder.filePath("out/data.bin")), content);
  }

  void emptyFileArrivesAndOutputMayNameTheFile() {
    QTemporaryDir folder;
    WriteFile(folder.filePath("empty.bin"), {});
    RunningSender sender = StartSender(folder.filePath("empty.bin"));
    QVERIFY(sender.Port);
    Cli receiver({"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("copy.bin")});
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 0);
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 0);
    QVERIFY(QFileInfo::exists(folder.filePath("copy.bin")));
    QCOMPARE(FileSize(folder.filePath("copy.bin")), 0);
  }

  void senderKeepsListeningAfterARefusal() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(100000, 11);
    WriteFile(folder.filePath("data.bin"), content);
    RunningSender sender = StartSender(folder.filePath("data.bin"));
    QVERIFY(sender.Port);

    // A receiver that refuses the offer and goes away.
    {
      TSimpleTCPClientm refuser;
      refuser.SetHost("127.0.0.1");
      refuser.SetPort(sender.Port);
      refuser.SetUserName("User1");
      refuser.SetRoom("Room1");
      bool offered = false;
      refuser.OnNewStreamComing = [&](qint32, const QByteArray&, bool& accept, qint32&) {
        offered = true;
        accept = false;
      };
      refuser.SetConnected(true);
      QVERIFY(WaitFor([&] { return offered; }));
      QVERIFY(sender.Process->WaitForError(QStringLiteral("kieltäytyi")));
    }

    Cli receiver({"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("copy.bin")});
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 0);
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 0);
    QCOMPARE(ReadFile(folder.filePath("copy.bin")), content);
  }

  void brokenReceiveResumes() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(8 * 1024 * 1024, 3);
    WriteFile(folder.filePath("data.bin"), content);
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString partial = folder.filePath("out/data.bin");

    RunningSender sender = StartSender(folder.filePath("data.bin"));
    QVERIFY(sender.Port);
    {
      // Small packets make the first receive long enough to break it off.
      Cli receiver({"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("out"),
                    "--packet-size", "1024"});
      QVERIFY(WaitFor([&] { return FileSize(partial) >= 256 * 1024; }));
      sender.Process->Signal(SIGSTOP);  // nothing more leaves while the receiver dies
      receiver.Signal(SIGKILL);
      QVERIFY(receiver.Finish());
      sender.Process->Signal(SIGCONT);
    }
    QVERIFY(FileSize(partial) < content.size());
    QVERIFY(content.startsWith(ReadFile(partial)));

    Cli resumed({"receive", "--port", QString::number(sender.Port), "--resume", partial});
    QVERIFY(resumed.Finish());
    QVERIFY2(resumed.ExitCode() == 0, qPrintable(resumed.Errors()));
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 0);
    QCOMPARE(ReadFile(partial), content);
  }

  void refusedResumeKeepsThePartialFile_data() {
    QTest::addColumn<QString>("partialName");
    QTest::addColumn<qsizetype>("partialSize");
    QTest::addColumn<QString>("message");
    QTest::newRow("another file") << "other.bin" << qsizetype(1000)
                                  << "Serveri ei suostu jatkamaan tiedoston lataamista.";
    QTest::newRow("already whole") << "data.bin" << qsizetype(5000)
                                   << "Tiedostovirhe! Olet joko ladannut koko tiedoston tai serveri ei tunnista "
                                      "tiedostoa.";
    QTest::newRow("longer than the file") << "data.bin" << qsizetype(6000)
                                          << "Tiedostovirhe! Olet joko ladannut koko tiedoston tai serveri ei "
                                             "tunnista tiedostoa.";
  }
  void refusedResumeKeepsThePartialFile() {
    QFETCH(QString, partialName);
    QFETCH(qsizetype, partialSize);
    QFETCH(QString, message);
    QTemporaryDir folder;
    WriteFile(folder.filePath("data.bin"), RandomBytes(5000, 5));
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString partial = folder.filePath("out/" + partialName);
    const QByteArray partialContent = RandomBytes(partialSize, 9);
    WriteFile(partial, partialContent);

    RunningSender sender = StartSender(folder.filePath("data.bin"));
    QVERIFY(sender.Port);
    Cli resumed({"receive", "--port", QString::number(sender.Port), "--resume", partial});
    QVERIFY(resumed.Finish());
    QCOMPARE(resumed.ExitCode(), 1);
    QVERIFY2(resumed.Errors().contains(message), qPrintable(resumed.Errors()));
    QCOMPARE(ReadFile(partial), partialContent);
  }

  void offeredNamesStayInTheOutputFolder_data() {
    QTest::addColumn<QByteArray>("offered");
    QTest::addColumn<QString>("written");
    QTest::newRow("parent folders") << QByteArray("../../x") << "x";
    QTest::newRow("subfolder") << QByteArray("a/b") << "b";
    QTest::newRow("windows path") << QByteArray("..\\..\\C:\\w.txt") << "w.txt";
    QTest::newRow("windows-1252 name") << QByteArray("p\xE4iv\xE4.txt") << QString::fromUtf8("päivä.txt");
    QTest::newRow("nothing safe left") << QByteArray("..") << "";
  }
  void offeredNamesStayInTheOutputFolder() {
    QFETCH(QByteArray, offered);
    QFETCH(QString, written);
    QTemporaryDir folder;
    const QString out = folder.filePath("a/b/out");
    QVERIFY(QDir().mkpath(out));

    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), "--output", out});
    if (written.isEmpty()) {
      // The offer is refused rather than written anywhere.
      QVERIFY(!sender.Offer(3, offered));
      QVERIFY(receiver.Finish());
      QCOMPARE(receiver.ExitCode(), 1);
    } else {
      QVERIFY(sender.Offer(3, offered));
      QCOMPARE(sender.SendData("abc"), qint32(pidStreamReceived));
      QVERIFY(receiver.Finish());
      QCOMPARE(receiver.ExitCode(), 0);
      QCOMPARE(ReadFile(QDir(out).filePath(written)), QByteArray("abc"));
    }
    const QStringList everything =
        QDir(folder.path()).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden) +
        QDir(folder.filePath("a")).entryList(QDir::Files | QDir::Hidden) +
        QDir(folder.filePath("a/b")).entryList(QDir::Files | QDir::Hidden);
    QVERIFY2(everything.isEmpty(), qPrintable(everything.join(", ")));
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(),
             written.isEmpty() ? 0 : 1);
  }

  void interruptAsksTheSenderToStopAndKeepsThePartialFile() {
    QTemporaryDir folder;
    const QString target = folder.filePath("part.bin");
    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), "--output", target, "--packet-size", "4"});
    qint32 packetSize = 0;
    QVERIFY(sender.Offer(12, "whole.bin", &packetSize));
    QCOMPARE(packetSize, 4);
    QCOMPARE(sender.SendData("abcd"), qint32(pidNextPacket));

    receiver.Signal(SIGINT);
    QVERIFY(receiver.WaitForError(QStringLiteral("Keskeytetään")));
    // The stop request rides on the answer to the next packet.
    QCOMPARE(sender.SendData("efgh"), qint32(pidStopReceiving));
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 130);
    QCOMPARE(ReadFile(target), QByteArray("abcdefgh"));
  }

  void failuresPrintOneLineAndExitNonZero_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString closedPort = QString::number(UnusedPort());
    QTest::newRow("refused connection") << QStringList{"receive", "--port", closedPort} << 1 << "Connection refused";
    QTest::newRow("unknown host") << QStringList{"receive", "--host", "no-such-host.invalid"} << 1 << "Bad address";
    QTest::newRow("missing file") << QStringList{"send", "no-such-file.bin", "--port", closedPort} << 1
                                  << "no-such-file.bin";
    QTest::newRow("missing partial file") << QStringList{"receive", "--port", closedPort, "--resume", "nothing.bin"}
                                          << 1 << "nothing.bin";
    QTest::newRow("bad option") << QStringList{"receive", "--port", "seven"} << 2 << "seven";
  }
  void failuresPrintOneLineAndExitNonZero() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QTemporaryDir folder;
    Cli cli(arguments, folder.path());
    QVERIFY(cli.Finish());
    QCOMPARE(cli.ExitCode(), exitCode);
    const QStringList failures = cli.Errors().split('\n').filter(QStringLiteral("vilkkula-cli: "));
    QCOMPARE(failures.size(), 1);
    QVERIFY2(failures[0].contains(message), qPrintable(failures[0]));
  }

  void unwritableOutputIsRefused() {
    QTemporaryDir folder;
    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), "--output",
                  folder.filePath("no-such-folder/file.bin")});
    QVERIFY(!sender.Offer(3, "file.bin"));
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    QVERIFY(receiver.Errors().contains(QStringLiteral("tiedostoa ei voi luoda")));
  }

  void brokenConnectionFailsAndKeepsThePartialFile() {
    QTemporaryDir folder;
    const QString target = folder.filePath("part.bin");
    auto sender = std::make_unique<ScriptedSender>();
    Cli receiver({"receive", "--port", QString::number(sender->Port()), "--output", target});
    QVERIFY(sender->Offer(10, "whole.bin"));
    QCOMPARE(sender->SendData("abcd"), qint32(pidNextPacket));
    sender.reset();  // the sender goes away mid-file
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    QVERIFY(receiver.Errors().contains(QStringLiteral("katkesi")));
    QCOMPARE(ReadFile(target), QByteArray("abcd"));
  }
};

QTEST_GUILESS_MAIN(CliTest)
#include "CliTest.moc"
