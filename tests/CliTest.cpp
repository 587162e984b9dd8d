/*
 * Checks vilkkula-cli from the outside: command lines are parsed in this process, while transfers
 * run the real program as a child and judge it by exit code, message text and the files left on
 * disk. Transfers pair the two commands with each other, or one command with a hand-driven peer
 * that sends and reads single packets. The usual order is to open the listening side first, start
 * the child on its port, walk through registration, offer and data, and wait for Finish before
 * reading the exit code. The expected messages are Finnish, so a change of wording in the program
 * shows up here.
 */
#include "ClientEndpoint.h"
#include "CliRunner.h"
#include "CommandLine.h"
#include "DownloadLock.h"
#include "ExtensionPackets.h"
#include "FileReceiver.h"
#include "ResumePackets.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vilkkula;
using namespace vilkkula::cli;
using namespace vilkkula::test;

namespace {

// In a frame the id is a little-endian 32-bit number at offset 4 and the payload starts at offset
// 8. Anything shorter than 8 bytes, including the empty array of a read that got nothing, gives
// -1, so a packet that never came fails the comparison with the expected id instead of being read
// out of bounds.
qint32 IdOf(const QByteArray& frame) { return frame.size() >= 8 ? ReadInt32LE(frame.constData() + 4) : -1; }

// A test-driven sender on the wire: registers a receiver and offers it a
// stream, then sends exactly the packets the test asks for.
class ScriptedSender {
 public:
  // The port can be handed to a child at once: the listener is a member, so it exists before the
  // child starts, and the system takes the connection even if Welcome is called later or not at
  // all.
  quint16 Port() const { return m_listener.Port(); }

  // Takes the receiver's connection and registers it.
  bool Welcome() {
    // The steps below follow the handshake strictly: ask for the user name, read the hello, read
    // the name, accept. Each read takes exactly one frame, so a receiver that sent another packet
    // in between would make this return false.
    m_peer = m_listener.Accept();
    if (!m_peer.IsOpen()) return false;
    m_peer.Write(Frame(pidRequestUserName));
    // vilkkula-cli announces itself first; this sender knows only the plain
    // protocol and drops that unanswered.
    if (IdOf(m_peer.ReadFrame()) != pidExtHello) return false;
    if (IdOf(m_peer.ReadFrame()) != pidUserName) return false;
    m_peer.Write(Frame(pidAccepted));
    return true;
  }
  // Welcomes the receiver; true when it accepted an offer of size bytes
  // called name, with its packet size in packetSize.
  bool Offer(qint32 size, const QByteArray& name, qint32* packetSize = nullptr) {
    // False covers a refused offer, a closed connection and a failed registration alike. Tests
    // that expect a refusal therefore also check the receiver's exit code, its message or the
    // files on disk.
    if (!Welcome()) return false;
    m_peer.Write(Frame(pidNewStream, EncodeNewStream(size, name)));
    const QByteArray answer = m_peer.ReadFrame();
    // An acceptance is 12 bytes long: the 8 bytes before the payload and one 32-bit packet size at
    // offset 8. The length is checked first, so the read of the packet size below stays inside the
    // frame.
    if (answer.size() != 12 || IdOf(answer) != pidAcceptStream) return false;
    if (packetSize) *packetSize = ReadInt32LE(answer.constData() + 8);
    return true;
  }
  // Sends one data packet and returns the id of the receiver's answer.
  qint32 SendData(const QByteArray& bytes) {
    // Waiting for the answer also puts the test in step with the receiver. The answer is
    // pidNextPacket while bytes are still due, pidStreamReceived once the announced size is
    // reached and pidStopReceiving when the receiver wants no more.
    m_peer.Write(Frame(pidStreamData, bytes));
    return NextId();
  }
  // Sends without waiting, for packets that get no answer, for pieces of a frame and for several
  // frames that have to arrive together.
  void Write(const QByteArray& bytes) { m_peer.Write(bytes); }
  // The id of the receiver's next packet; -1 when none came.
  qint32 NextId() { return IdOf(m_peer.ReadFrame()); }

 private:
  RawListener m_listener;
  RawSocket m_peer;
};

// A receiver on the wire, driven step by step by the test: it registers,
// takes the sender's offer and asks for packets when told.
class RawReceiver {
 public:
  // Registers as userName and reads the offer that follows.
  bool Join(quint16 port, const QByteArray& userName) {
    if (!Register(m_peer, port, userName)) return false;
    const QByteArray offer = m_peer.ReadFrame();
    if (IdOf(offer) != pidNewStream) return false;
    // The size from the offer is what ReceiveRest counts against, so Join has to succeed before it
    // is called. The offer's payload begins after the first 8 bytes.
    m_size = DecodeNewStream(offer.mid(8)).StreamSize;
    return true;
  }
  // Accepts the offer and takes the first data packet.
  bool Accept(qint32 packetSize) {
    // Takes just one packet, which leaves the transfer open part way whenever packetSize is below
    // the file size. Tests use that to keep one receiver unfinished while something else happens.
    m_peer.Write(Frame(pidAcceptStream, EncodeAcceptStream(packetSize)));
    return TakeData();
  }
  // Refuses the offer and asks to continue after partial instead; true once
  // the sender has agreed.
  bool Resume(const QByteArray& partial, const QByteArray& name) {
    m_peer.Write(Frame(pidDenyStream));
    // The request carries the length of the partial file and its name, not its bytes. The offer is
    // turned down first, since the resume takes the place of the transfer from the beginning.
    m_peer.Write(Frame(pidResumeRequest, EncodeResumeRequest({qint32(partial.size()), name})));
    if (IdOf(m_peer.ReadFrame()) != pidResumeAccepted) return false;
    // What is already there counts as received, so ReceiveRest asks just for the remainder: with
    // 1000 of 5000 bytes in partial, 4000 are still due, and Received() ends up as the whole file.
    // No data flows until StartResume, which lets a test leave the resume agreed but not begun.
    m_received = partial;
    return true;
  }
  // Starts the agreed resume and takes the first data packet.
  bool StartResume() {
    m_peer.Write(Frame(pidResumeStart));
    return TakeData();
  }
  // Asks for packets until the whole file is here, then reports it complete.
  bool ReceiveRest() {
    // Each round asks for one packet and takes it. After Accept(1000) on a file of 5000 bytes this
    // makes four rounds; if the first packet already held everything the loop is skipped and only
    // the final report is sent.
    while (m_received.size() < m_size) {
      m_peer.Write(Frame(pidNextPacket));
      if (!TakeData()) return false;
    }
    m_peer.Write(Frame(pidStreamReceived));
    return true;
  }
  void Write(const QByteArray& bytes) { m_peer.Write(bytes); }
  QByteArray ReadFrame() { return m_peer.ReadFrame(); }
  const QByteArray& Received() const { return m_received; }

 private:
  bool TakeData() {
    // A frame with another id leaves m_received as it was and returns false, so what Received()
    // gives holds stream data alone, after the partial content of a resume.
    const QByteArray frame = m_peer.ReadFrame();
    if (IdOf(frame) != pidStreamData) return false;
    m_received += frame.mid(8);
    return true;
  }

  RawSocket m_peer;
  qint32 m_size = 0;
  QByteArray m_received;
};

// A FIFO whose read end the test holds: what a receiver writes into it can
// be read, or left unread so that the writer has to wait.
class Fifo {
 public:
  // Creates the name in the file system and opens nothing. Until OpenReadEnd is called the FIFO
  // has no reader, which is the very state some tests need.
  explicit Fifo(const QString& path) : m_path(QFile::encodeName(path)) { ::mkfifo(m_path.constData(), 0600); }
  ~Fifo() {
    // Just the descriptor is released here. The FIFO's name stays behind and goes with the
    // temporary folder around it.
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would hold the same descriptor and close it a second time.
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  bool OpenReadEnd() {
    // With O_NONBLOCK this open returns at once although nobody writes yet, and later reads return
    // instead of waiting on an empty pipe. O_CLOEXEC keeps the read end out of the started
    // programs; a receiver that inherited it would count as a reader of its own output.
    m_fd = ::open(m_path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return m_fd >= 0;
  }
  QByteArray ReadAvailable() {
    QByteArray bytes;
    char buffer[65536];
    // The loop ends on 0, when no writer has the FIFO open, and on -1, when it is empty for the
    // moment. An empty result does not tell the two apart, so callers poll this until the writer's
    // process has ended.
    for (ssize_t count; (count = ::read(m_fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, count);
    return bytes;
  }
  // Bytes written into it and not read yet.
  int Held() const {
    int held = 0;
    // The system's count of unread bytes; asking takes nothing out of the pipe. A failed call
    // gives -1, which matches no expected amount.
    return ::ioctl(m_fd, FIONREAD, &held) == 0 ? held : -1;
  }

 private:
  QByteArray m_path;
  int m_fd = -1;
};

// Standard error as a peer could have shaped it: any control character but
// the line break would let the peer drive the user's terminal.
QString FirstControlCharacter(const QString& text) {
  for (const QChar character : text) {
    const char16_t code = character.unicode();
    // Three ranges count: below 0x20 except the line break, 0x7F itself, and 0x80 to 0x9F, which
    // some terminals obey like escape sequences. Tab and carriage return are reported as well.
    // Line breaks pass because the program's own messages end with them.
    if ((code < 0x20 && code != u'\n') || (code >= 0x7F && code <= 0x9F)) {
      // The code is returned as text, for example U+001b for the escape character, so that a
      // failing test can print it without sending the character itself to the terminal.
      return QStringLiteral("U+%1").arg(int(code), 4, 16, QLatin1Char('0'));
    }
  }
  return {};
}

}  // namespace

// Qt Test runs every private slot as a test, except that a slot named with the ending _data fills
// the table for its namesake, which then runs once per row and reads its columns with QFETCH. The
// column names and types in the two must agree. QVERIFY and QCOMPARE return from the function they
// stand in, so inside a lambda they leave the lambda, not the test.
class CliTest : public QObject {
  Q_OBJECT
 private slots:
  // --- The command line ------------------------------------------------------

  void parsesReceiveOptions() {
    // The first element stands for the program name, as in argv. The list mixes both spellings, a
    // value as its own argument and a value after an equals sign, and every option carries
    // something other than its default, so an ignored option cannot pass unnoticed.
    const ParseResult parsed =
        ParseCommandLine({"cli", "receive", "--host", "example.org", "--port=2100", "--output", "downloads/x",
                          "--packet-size", "4096", "--user", "Maija", "--room", "Huone", "--resume", "part.bin",
                          "--overwrite", "--timeout=5"});
    // Command is tested before anything is read through it, as it is empty when parsing failed.
    // The parser's own error text goes into the test log.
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
    QVERIFY(options.Host.isEmpty());  // the one sender found in the local network
    QCOMPARE(options.Port, quint16(2000));
    QCOMPARE(options.WaitSeconds, 3);
    QCOMPARE(options.Output, QStringLiteral("."));
    QCOMPARE(options.PacketSize, 4194304);  // the most a plain sender sends at once
    QCOMPARE(options.User, QStringLiteral("User1"));
    QCOMPARE(options.Room, QStringLiteral("Room1"));
    QVERIFY(options.Resume.isEmpty());
    QVERIFY(!options.Overwrite);
    QCOMPARE(options.TimeoutSeconds, 60);
    QVERIFY(!options.NoVerify);
    QCOMPARE(options.RetrySeconds, 600);
  }

  void parsesSend() {
    const ParseResult parsed = ParseCommandLine({"cli", "send", "file.bin", "--port", "2001"});
    QVERIFY(parsed.Command);
    QCOMPARE(parsed.Command->What, CommandLine::Action::Send);
    QCOMPARE(parsed.Command->Send.File, QStringLiteral("file.bin"));
    QCOMPARE(parsed.Command->Send.Port, quint16(2001));
    QVERIFY(!parsed.Command->Send.KeepServing);
    QCOMPARE(parsed.Command->Send.TimeoutSeconds, 60);
    QCOMPARE(ParseCommandLine({"cli", "send", "file.bin"}).Command->Send.Port, quint16(2000));
    QCOMPARE(ParseCommandLine({"cli", "send", "file.bin", "--timeout=7"}).Command->Send.TimeoutSeconds, 7);
    // The flag stands right before the file here: it must not swallow file.bin as its value.
    QVERIFY(ParseCommandLine({"cli", "send", "--keep-serving", "file.bin"}).Command->Send.KeepServing);
  }

  void refusesBadCommandLines_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no command") << QStringList{"cli"};
    QTest::newRow("unknown command") << QStringList{"cli", "fetch"};
    QTest::newRow("send without file") << QStringList{"cli", "send"};
    QTest::newRow("port not a number") << QStringList{"cli", "send", "a", "--port", "x"};
    QTest::newRow("port zero") << QStringList{"cli", "receive", "--port", "0"};
    // One past the largest 16-bit port. Cut down to 16 bits it would become 0, so the range has to
    // be checked before the number is narrowed.
    QTest::newRow("port too large") << QStringList{"cli", "receive", "--port", "65536"};
    QTest::newRow("option without value") << QStringList{"cli", "receive", "--host"};
    QTest::newRow("unknown option") << QStringList{"cli", "receive", "--speed", "9"};
    // The extra word is a plain argument, which send takes as a path and receive has no use for.
    QTest::newRow("send option on receive") << QStringList{"cli", "receive", "file"};
    QTest::newRow("packet size zero") << QStringList{"cli", "receive", "--packet-size", "0"};
    QTest::newRow("packet size negative") << QStringList{"cli", "receive", "--packet-size=-5"};
    QTest::newRow("packet size too large") << QStringList{"cli", "receive", "--packet-size", "2147483647"};
    QTest::newRow("empty user") << QStringList{"cli", "receive", "--user", ""};
    QTest::newRow("timeout zero") << QStringList{"cli", "receive", "--timeout", "0"};
    // The text begins with a valid number, so this row fails a parser that reads leading digits
    // and drops the rest.
    QTest::newRow("timeout not a number") << QStringList{"cli", "receive", "--timeout", "1m"};
    QTest::newRow("flag given a value") << QStringList{"cli", "receive", "--overwrite=yes"};
    QTest::newRow("receive flag on send") << QStringList{"cli", "send", "a", "--overwrite"};
    QTest::newRow("send timeout zero") << QStringList{"cli", "send", "a", "--timeout", "0"};
    QTest::newRow("empty name") << QStringList{"cli", "send", "a", "--name", ""};
    // One DNS label: 63 bytes of UTF-8, "ä" being two.
    QTest::newRow("name too long") << QStringList{"cli", "send", "a", "--name", QString(32, u'ä')};
    QTest::newRow("name with a line break") << QStringList{"cli", "send", "a", "--name", "a\nb"};
    QTest::newRow("wait zero") << QStringList{"cli", "list", "--wait", "0"};
    // One second above the limit; parsesDiscoveryOptions checks that 600 itself is accepted. A
    // change of the limit has to move both.
    QTest::newRow("wait too long") << QStringList{"cli", "receive", "--wait", "601"};
    QTest::newRow("list with an argument") << QStringList{"cli", "list", "x"};
    QTest::newRow("send option on list") << QStringList{"cli", "list", "--port", "2000"};
  }

  // Several paths are one transfer of them all; the first stays the file
  // of a single-file send.
  void sendTakesSeveralPaths() {
    // An option with its value stands between the paths. The paths must be collected around it in
    // their order, without 2001 slipping in among them.
    const ParseResult several = ParseCommandLine({"cli", "send", "a", "--port", "2001", "kansio", "b"});
    QVERIFY(several.Command);
    QCOMPARE(several.Command->Send.Paths, (QStringList{"a", "kansio", "b"}));
    QCOMPARE(several.Command->Send.File, QStringLiteral("a"));
    QCOMPARE(ParseCommandLine({"cli", "send", "a"}).Command->Send.Paths, QStringList{"a"});
  }

  void parsesDiscoveryOptions() {
    // Exactly at the limit: 31 letters of two bytes and one of a single byte make 63 bytes. The
    // refused row has 32 two-byte letters, 64 bytes, though both names count 32 characters, so a
    // limit in characters would not tell them apart.
    const ParseResult send = ParseCommandLine({"cli", "send", "a", "--name", QString(31, u'ä') + "b"});
    QVERIFY(send.Command);
    QCOMPARE(send.Command->Send.Name, QString(31, u'ä') + "b");
    QVERIFY(ParseCommandLine({"cli", "send", "a"}).Command->Send.Name.isEmpty());  // the host name
    const ParseResult list = ParseCommandLine({"cli", "list", "--wait=1"});
    QVERIFY(list.Command);
    QCOMPARE(list.Command->What, CommandLine::Action::List);
    QCOMPARE(list.Command->List.WaitSeconds, 1);
    QCOMPARE(ParseCommandLine({"cli", "list"}).Command->List.WaitSeconds, 3);
    const ParseResult receive = ParseCommandLine({"cli", "receive", "--wait", "600", "--host", "Maijan kone"});
    QCOMPARE(receive.Command->Receive.WaitSeconds, 600);
    QCOMPARE(receive.Command->Receive.Host, QStringLiteral("Maijan kone"));
  }
  void refusesBadCommandLines() {
    QFETCH(QStringList, arguments);
    const ParseResult parsed = ParseCommandLine(arguments);
    // Both halves matter: a refused line must yield no command that could be run by mistake, and
    // it must say why.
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
    // The expected output begins with a Finnish word, so the child's language is set explicitly
    // instead of being taken from the machine that runs the tests.
    process.setProcessEnvironment(LocaleEnvironment(Language::Finnish));
    process.start(CliPath(), arguments);
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(QString::fromUtf8(process.readAllStandardOutput()).startsWith(output));
  }

  // --- End to end through the two commands -----------------------------------

  void fileArrivesWhole() {
    QTemporaryDir folder;
    // More than one packet's worth: the receiver asks for at most 4194304 bytes at a time by
    // default and the file has 6291579, so at least two data packets are needed. The odd 123 bytes
    // keep the end off any round boundary.
    const QByteArray content = RandomBytes(6 * 1024 * 1024 + 123, 7);
    WriteFile(folder.filePath("data.bin"), content);
    QVERIFY(QDir(folder.path()).mkdir("out"));

    RunningSender sender = StartSender(folder.filePath("data.bin"));
    // A port of zero means that the sender did not come up; going on would only produce a less
    // clear failure later.
    QVERIFY(sender.Port);
    QVERIFY(ReceiveFrom(sender, {"--output", folder.filePath("out")}));
    QCOMPARE(ReadFile(folder.filePath("out/data.bin")), content);
  }

  void emptyFileArrivesAndOutputMayNameTheFile() {
    QTemporaryDir folder;
    WriteFile(folder.filePath("empty.bin"), {});
    RunningSender sender = StartSender(folder.filePath("empty.bin"));
    QVERIFY(sender.Port);
    QVERIFY(ReceiveFrom(sender, {"--output", folder.filePath("copy.bin")}));
    // Existence and size are checked apart. The file has to be created even though not a single
    // byte arrives for it.
    QVERIFY(QFileInfo::exists(folder.filePath("copy.bin")));
    QCOMPARE(FileSize(folder.filePath("copy.bin")), 0);
  }

  // A sender started without --keep-serving ends once a receiver has the file. A refusal must not
  // count as that, or the second receiver below would find nobody listening.
  void senderKeepsListeningAfterARefusal() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(100000, 11);
    RunningSender sender = StartSenderOf(folder.filePath("data.bin"), content);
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
      // The flag turns true inside the callback, before the refusal has travelled to the sender.
      // Waiting for the sender's own message makes sure the refusal was handled before the client
      // goes out of scope and its connection with it.
      QVERIFY(sender.Process->WaitForError(QStringLiteral("kieltäytyi")));
    }

    QVERIFY(ReceiveFrom(sender, {"--output", folder.filePath("copy.bin")}));
    QCOMPARE(ReadFile(folder.filePath("copy.bin")), content);
  }

  // A receive that broke off (here killed while the sender's bytes were
  // held up on the way) leaves its partial file; --resume continues it,
  // checked against the file, and it ends whole.
  void brokenReceiveResumes() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(32 * 1024 * 1024, 3);
    RunningSender sender = StartSenderOf(folder.filePath("data.bin"), content);
    QVERIFY(sender.Port);
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString partial = folder.filePath("out/data.bin");  // resumed by its name
    {
      TestProxy proxy(sender.Port);
      proxy.HoldAfter(4 * 1024 * 1024);
      Cli receiver({"receive", "--port", QString::number(proxy.Port()), "--output", partial});
      // The proxy stops passing bytes after 4 MiB of the 32, so the receive is certain to be under
      // way when it is killed. The file is required to hold just 3 MiB, which leaves room for
      // bytes that got past the proxy but have not reached the disk.
      QVERIFY(WaitFor([&] { return proxy.Holding() && FileSize(partial) >= 3 * 1024 * 1024; }));
      // SIGKILL cannot be caught, so the receiver gets no chance to tidy up or flush. What the
      // file holds now is what it wrote while receiving.
      receiver.Signal(SIGKILL);
      QVERIFY(receiver.Finish());
      proxy.ResetAll();
    }
    QVERIFY(FileSize(partial) < content.size());
    // Resuming appends to what is there, so the partial file must be an exact beginning of the
    // source, with no gaps or foreign bytes.
    QVERIFY(content.startsWith(ReadFile(partial)));

    // This one connects to the sender directly, not through the proxy. It also shows that the
    // broken transfer neither ended the sender nor counted as a delivery: the sender exits with 0
    // only after this receive.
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
                                  << "Tiedostovirhe! Olet joko ladannut koko tiedoston tai serveri ei tunnista "
                                     "tiedostoa.";
    // Same name and same length as the sender's file, so neither of those gives it away; the bytes
    // have to be compared. That is why this row expects a different message from the other two.
    QTest::newRow("as long, other bytes") << "data.bin" << qsizetype(5000) << "lähettäjän tiedosto on muuttunut";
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
    // The seed differs from that of the source above, so the contents differ even where the
    // lengths are equal.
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
    // Backslashes count as separators and the drive part goes too, although neither means anything
    // special in a file name on the system the test runs on.
    QTest::newRow("windows path") << QByteArray("..\\..\\C:\\w.txt") << "w.txt";
    // The byte E4 is not valid UTF-8 in this place; it is read as Windows-1252, where it is the
    // letter ä, and the name on disk is Unicode.
    QTest::newRow("windows-1252 name") << QByteArray("p\xE4iv\xE4.txt") << QString::fromUtf8("päivä.txt");
    // An empty second column marks an offer that has to be refused, since no file name remains.
    QTest::newRow("nothing safe left") << QByteArray("..") << "";
  }
  void offeredNamesStayInTheOutputFolder() {
    QFETCH(QByteArray, offered);
    QFETCH(QString, written);
    QTemporaryDir folder;
    // The output folder lies three levels down so that an escape lands where the test can see it.
    // Followed literally, ../../x from a/b/out would write a/x, and a is one of the folders
    // searched at the end.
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
    // Only files are listed, because the folders a and a/b are meant to be there. Hidden ones are
    // included, so a stray file with a leading dot would be found as well.
    const QStringList everything =
        QDir(folder.path()).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden) +
        QDir(folder.filePath("a")).entryList(QDir::Files | QDir::Hidden) +
        QDir(folder.filePath("a/b")).entryList(QDir::Files | QDir::Hidden);
    QVERIFY2(everything.isEmpty(), qPrintable(everything.join(", ")));
    // Inside the output folder everything counts, subfolders too: one entry after a successful
    // receive and none after a refusal.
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
    // The value given with --packet-size travels to the sender in the acceptance, which is why the
    // test can send four bytes at a time and stop between packets.
    QCOMPARE(packetSize, 4);
    QCOMPARE(sender.SendData("abcd"), qint32(pidNextPacket));

    receiver.Signal(SIGINT);
    // Without this wait the next packet could reach the receiver before the signal does, and the
    // answer would be an ordinary pidNextPacket.
    QVERIFY(receiver.WaitForError(QStringLiteral("Keskeytetään")));
    // The stop request rides on the answer to the next packet.
    QCOMPARE(sender.SendData("efgh"), qint32(pidStopReceiving));
    QVERIFY(receiver.Finish());
    // By shell convention a program ended by a signal reports 128 plus its number, and SIGINT is
    // 2. The packet that was answered with the stop request is still written, so the file holds 8
    // of the 12 bytes.
    QCOMPARE(receiver.ExitCode(), 130);
    QCOMPARE(ReadFile(target), QByteArray("abcdefgh"));
  }

  void failuresPrintOneLineAndExitNonZero_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString closedPort = QString::number(UnusedPort());
    QTest::newRow("refused connection") << QStringList{"receive", "--port", closedPort} << 1 << "Connection refused";
    // Names under .invalid are reserved never to resolve, so this row does not depend on the
    // network it runs in.
    QTest::newRow("unknown host") << QStringList{"receive", "--host", "no-such-host.invalid"} << 1
                                  << "no-such-host.invalid";
    QTest::newRow("missing file") << QStringList{"send", "no-such-file.bin", "--port", closedPort} << 1
                                  << "no-such-file.bin";
    QTest::newRow("missing partial file") << QStringList{"receive", "--port", closedPort, "--resume", "nothing.bin"}
                                          << 1 << "nothing.bin";
    // Exit code 2 stands for a command line that cannot be used, 1 for a command that was
    // understood but failed.
    QTest::newRow("bad option") << QStringList{"receive", "--port", "seven"} << 2 << "seven";
  }
  void failuresPrintOneLineAndExitNonZero() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QTemporaryDir folder;
    // The empty temporary folder is the working folder, so the relative names in the table cannot
    // happen to exist.
    Cli cli(arguments, folder.path());
    QVERIFY(cli.Finish());
    QCOMPARE(cli.ExitCode(), exitCode);
    // Progress messages may share standard error; the lines with the program's prefix are the
    // failures, and there must be exactly one.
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
    // Held by pointer so that the test can destroy it in the middle of the transfer, which closes
    // the connection from the sender's side. The answer to the first packet is awaited before
    // that, so those four bytes have been dealt with.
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

  // A file that another download writes (a window, another vilkkula-cli;
  // here this test holds its lock) is neither resumed nor replaced.
  void aFileThatAnotherDownloadWritesIsLeftAlone_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("message");
    QTest::newRow("resuming it") << "--resume" << "osittaista tiedostoa";
    QTest::newRow("saving over it") << "--output" << "tiedostoa";
  }
  void aFileThatAnotherDownloadWritesIsLeftAlone() {
    QFETCH(QString, option);
    QFETCH(QString, message);
    QTemporaryDir folder;
    const QString path = folder.filePath("busy.bin");
    WriteFile(path, "abcd");
    QFile other(path);
    QVERIFY(other.open(QIODevice::ReadWrite));
    // The lock belongs to the open file, so other has to stay open until the receiver has
    // finished. Closing it earlier would let the download through.
    QVERIFY(LockForDownload(other.handle()));

    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), option, path});
    // The output is opened when an offer arrives, so this row has to make one and see it refused.
    // The partial file of a resume is checked without any offer, and the receiver ends by itself.
    if (option == QLatin1String("--output")) QVERIFY(!sender.Offer(8, "busy.bin"));
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    const QString errors = receiver.Errors();
    QVERIFY2(errors.contains(message) && errors.contains(QStringLiteral("toinen lataus")), qPrintable(errors));
    QCOMPARE(ReadFile(path), QByteArray("abcd"));
  }

  // --- Where the received file goes ------------------------------------------

  // Output that is no regular file gets every byte; completion counts the
  // bytes written, since what the disk holds says nothing there.
  void outputThatIsNoRegularFileGetsEveryByte_data() {
    QTest::addColumn<QString>("output");
    QTest::newRow("standard output, a pipe") << "/dev/stdout";
    QTest::newRow("null device") << "/dev/null";
    QTest::newRow("fifo with a reader") << "fifo";
  }
  void outputThatIsNoRegularFileGetsEveryByte() {
    QFETCH(QString, output);
    QTemporaryDir folder;
    std::unique_ptr<Fifo> fifo;
    if (output == QLatin1String("fifo")) {
      output = folder.filePath("fifo");
      fifo = std::make_unique<Fifo>(output);
      // The read end has to be open before the receiver opens the FIFO for writing; with no reader
      // it would be refused as an output.
      QVERIFY(fifo->OpenReadEnd());
    }
    const QByteArray content = RandomBytes(200000, 53);
    RunningSender sender = StartSenderOf(folder.filePath("data.bin"), content);
    QVERIFY(sender.Port);
    Cli receiver({"receive", "--port", QString::number(sender.Port), "--output", output});
    QByteArray written;
    // The content is larger than the 65536 bytes a Linux pipe holds by default, so the receiver
    // can finish only if the FIFO is emptied while it runs. Each poll reads what is there, and
    // Finish(0) merely asks whether the process has ended.
    QVERIFY(WaitFor([&] {
      if (fifo) written += fifo->ReadAvailable();
      return receiver.Finish(0);
    }));
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QVERIFY2(receiver.Errors().contains(QStringLiteral("Tiedosto vastaanotettu")), qPrintable(receiver.Errors()));
    // One more read after the exit picks up what was written between the last poll and the end of
    // the process.
    if (fifo) QCOMPARE(written + fifo->ReadAvailable(), content);
    // The comparison is exact, so nothing but the file may appear on standard output; every
    // message has to go to standard error.
    if (output == QLatin1String("/dev/stdout")) QCOMPARE(receiver.Output(), content);
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 0);
  }

  // Nothing waits in open(). A FIFO that nobody reads is refused as the
  // output when the file comes; a partial file to continue must be a
  // regular file.
  void outputsThatCannotTakeTheFileAreRefused_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("message");
    QTest::newRow("output fifo nobody reads") << "--output" << "fifo" << "jota kukaan ei lue";
    QTest::newRow("partial file a fifo") << "--resume" << "fifo" << "eikä ole tavallinen tiedosto";
    QTest::newRow("partial file a device") << "--resume" << "/dev/null" << "eikä ole tavallinen tiedosto";
    QTest::newRow("partial file a folder") << "--resume" << "folder" << "eikä ole tavallinen tiedosto";
  }
  void outputsThatCannotTakeTheFileAreRefused() {
    QFETCH(QString, option);
    QFETCH(QString, what);
    QFETCH(QString, message);
    QTemporaryDir folder;
    const QString path = what.startsWith('/') ? what : folder.filePath(what);
    std::unique_ptr<Fifo> fifo;
    // The FIFO is created but its read end stays closed, and that makes it the one nobody reads. A
    // path starting with a slash is a device and is used as it stands.
    if (what == QLatin1String("fifo")) fifo = std::make_unique<Fifo>(path);
    if (what == QLatin1String("folder")) QVERIFY(QDir().mkdir(path));
    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), option, path});
    if (option == QLatin1String("--output")) QVERIFY(!sender.Offer(3, "x.bin"));
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    QVERIFY2(receiver.Errors().contains(path) && receiver.Errors().contains(message), qPrintable(receiver.Errors()));
  }

  // Ctrl-C ends the receiver whatever it is doing, also while it waits for
  // a reader of its output.
  void interruptWorksInEveryPhase_data() {
    QTest::addColumn<QString>("phase");
    QTest::newRow("registering") << "registering";
    QTest::newRow("waiting for an offer") << "waiting";
    QTest::newRow("writing to a fifo nobody reads") << "writing";
  }
  void interruptWorksInEveryPhase() {
    QFETCH(QString, phase);
    QTemporaryDir folder;
    const QString output = folder.filePath("fifo");
    Fifo fifo(output);
    QVERIFY(fifo.OpenReadEnd());
    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), "--output", output});
    // Waiting for this message makes sure the program has got as far as connecting, so the signal
    // meets a running receiver and not one still starting up.
    QVERIFY(receiver.WaitForError(QStringLiteral("Yhdistetään")));
    // In the registering row this is left out: the receiver is connected but never asked for its
    // name. In the waiting row it is registered and no offer follows.
    if (phase == QLatin1String("waiting")) QVERIFY(sender.Welcome());
    if (phase == QLatin1String("writing")) {
      // The first packet fills the pipe; the writing of the second waits.
      constexpr int kPipe = 65536;
      // Four pipefuls are announced, so bytes are still due after both packets and the receiver
      // cannot have finished when the signal comes.
      QVERIFY(sender.Offer(4 * kPipe, "x.bin"));
      QCOMPARE(sender.SendData(RandomBytes(kPipe, 59)), qint32(pidNextPacket));
      // Confirms that the pipe is full to the brim. The test rests on it: were there room left,
      // the second packet could be written and the receiver would not be stuck.
      QCOMPARE(fifo.Held(), kPipe);
      // Sent without waiting for an answer, as none can come while the receiver is held up
      // writing.
      sender.Write(Frame(pidStreamData, RandomBytes(kPipe, 61)));
    }
    receiver.Signal(SIGINT);
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 130);
  }

  // Success is reported only for a file still there under its name.
  void successOnlyForAFileStillThere_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("output folder removed") << "folder";
    QTest::newRow("file removed") << "file";
    QTest::newRow("file replaced") << "replaced";
  }
  void successOnlyForAFileStillThere() {
    QFETCH(QString, change);
    QTemporaryDir folder;
    const QString out = folder.filePath("out");
    QVERIFY(QDir().mkpath(out));
    const QString saved = QDir(out).filePath("v.bin");
    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), "--output", out});
    QVERIFY(sender.Offer(8, "v.bin"));
    QCOMPARE(sender.SendData("abcd"), qint32(pidNextPacket));
    if (change == QLatin1String("folder")) {
      QVERIFY(QDir(out).removeRecursively());
    } else {
      // Removing the name does not disturb a file that is open: the receiver goes on writing to it
      // without an error. The loss shows only when the name is looked up again at the end.
      QVERIFY(QFile::remove(saved));
      // A different file now sits under the name, so asking whether the name exists is not enough;
      // it has to be the file that was written.
      if (change == QLatin1String("replaced")) WriteFile(saved, "another");
    }
    // The sender is told that the stream arrived, since every byte did. The missing file is the
    // receiver's own matter and shows in its exit code and message.
    QCOMPARE(sender.SendData("efgh"), qint32(pidStreamReceived));
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    const QString errors = receiver.Errors();
    QVERIFY2(errors.contains(QStringLiteral("poistettiin")) && errors.contains(saved) &&
                 !errors.contains(QStringLiteral("Tiedosto vastaanotettu")),
             qPrintable(errors));
  }

  // --- What a sender can do to a receiver ------------------------------------

  void resumeWritesNothingBeforeTheAcceptance() {
    QTemporaryDir folder;
    const QString partial = folder.filePath("data.bin");
    WriteFile(partial, "abcd");
    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), "--resume", partial});
    QVERIFY(sender.Welcome());
    QCOMPARE(sender.NextId(), qint32(pidResumeRequest));
    // Data comes ahead of the acceptance that would allow it. Both packets are sent without a
    // pause, so the receiver has to refuse by their order and cannot be rescued by the acceptance
    // that follows.
    sender.Write(Frame(pidStreamData, "XXXX"));
    sender.Write(Frame(pidResumeAccepted, EncodeResumeAccepted(8)));
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    QVERIFY2(receiver.Errors().contains(QStringLiteral("ennen kuin siirto oli sovittu")), qPrintable(receiver.Errors()));
    QCOMPARE(ReadFile(partial), QByteArray("abcd"));
  }

  void silentSenderTimesOut_data() {
    QTest::addColumn<bool>("midFile");
    QTest::newRow("while registering") << false;
    QTest::newRow("while the file comes") << true;
  }
  void silentSenderTimesOut() {
    QFETCH(bool, midFile);
    QTemporaryDir folder;
    const QString target = folder.filePath("part.bin");
    ScriptedSender sender;  // its connection is taken by the system even before it is accepted
    Cli receiver({"receive", "--port", QString::number(sender.Port()), "--output", target, "--timeout", "1"});
    if (midFile) {
      QVERIFY(sender.Offer(12, "whole.bin"));
      QCOMPARE(sender.SendData("abcd"), qint32(pidNextPacket));
    }
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    QVERIFY2(receiver.Errors().contains(QStringLiteral("1 sekuntiin")), qPrintable(receiver.Errors()));
    // Once something has been written, the message also points to --resume and the partial file
    // stays. While registering there is nothing to continue.
    if (midFile) {
      QVERIFY(receiver.Errors().contains(QStringLiteral("--resume")));
      QCOMPARE(ReadFile(target), QByteArray("abcd"));
    }
  }

  void tricklingPacketIsNoSilence() {
    QTemporaryDir folder;
    const QString target = folder.filePath("copy.bin");
    const QByteArray content = RandomBytes(4000, 29);
    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), "--output", target, "--timeout", "2"});
    QVERIFY(sender.Offer(qint32(content.size()), "copy.bin"));
    // One packet that takes longer than the time-out to arrive, a piece at a time.
    const QByteArray frame = Frame(pidStreamData, content);
    constexpr int kPieces = 10;
    constexpr int kPauseMs = 300;
    for (int piece = 0; piece < kPieces; ++piece) {
      // Both ends of a piece come from the same product, so the pieces join without gap or overlap
      // in spite of the rounding. The frame has 4008 bytes: the first piece is 0 to 400, the
      // second 400 to 801, and the tenth ends at 4008.
      const qsizetype begin = piece * frame.size() / kPieces;
      sender.Write(frame.mid(begin, (piece + 1) * frame.size() / kPieces - begin));
      QElapsedTimer pause;
      pause.start();
      // Serves as a pause only. Ten pauses of 300 ms make about 3 seconds, longer than the
      // time-out of 2, while each single gap stays well below it. The transfer survives only if
      // the time-out starts again with every arriving piece.
      WaitFor([&] { return pause.elapsed() >= kPauseMs; });
    }
    QCOMPARE(sender.NextId(), qint32(pidStreamReceived));
    QVERIFY(receiver.Finish());
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QCOMPARE(ReadFile(target), content);
  }

  void senderThatStopsLeavesAPartialFileToResume() {
    QTemporaryDir folder;
    const QString target = folder.filePath("part.bin");
    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), "--output", target});
    QVERIFY(sender.Offer(12, "whole.bin"));
    QCOMPARE(sender.SendData("abcd"), qint32(pidNextPacket));
    sender.Write(Frame(pidStopSending));
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    const QString errors = receiver.Errors();
    QVERIFY2(errors.contains(QStringLiteral("lähettäjä lopetti lähettämisen")), qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("(4 / 12 tavua)")) && errors.contains(QStringLiteral("--resume")),
             qPrintable(errors));
    QCOMPARE(ReadFile(target), QByteArray("abcd"));
  }

  void savingUnderTheOfferedNameNeverReplacesOrFollows_data() {
    QTest::addColumn<QString>("existing");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("saved");
    const QStringList overwrite{"--overwrite"};
    QTest::newRow("existing file") << "file" << QStringList() << false;
    QTest::newRow("existing file, --overwrite") << "file" << overwrite << true;
    QTest::newRow("link to a file outside") << "link" << QStringList() << false;
    QTest::newRow("link to a file outside, --overwrite") << "link" << overwrite << false;
    QTest::newRow("link to nothing yet") << "dangling link" << QStringList() << false;
    QTest::newRow("link to nothing yet, --overwrite") << "dangling link" << overwrite << false;
    // A file the user named is the user's choice.
    QTest::newRow("existing file named with --output") << "file" << QStringList{"--output", "out/x.bin"} << true;
  }
  void savingUnderTheOfferedNameNeverReplacesOrFollows() {
    QFETCH(QString, existing);
    QFETCH(QStringList, options);
    QFETCH(bool, saved);
    QTemporaryDir folder;
    const QString out = folder.filePath("out");
    QVERIFY(QDir().mkpath(out));
    const QString named = QDir(out).filePath("x.bin");
    const QString outside = folder.filePath("outside.txt");
    // Longer than the three bytes that replace it, so a file that was overwritten without being
    // cut short would keep a tail and fail the comparison.
    const QByteArray older("an older, longer file");
    if (existing == QLatin1String("file")) {
      WriteFile(named, older);
    } else {
      if (existing == QLatin1String("link")) WriteFile(outside, "secret");
      // The link points from the offered name to a file outside the output folder. In the dangling
      // row that file is never created, so writing through the link would make it appear.
      QVERIFY(QFile::link(outside, named));
    }

    ScriptedSender sender;
    // The options come last, so in the final row a second --output overrides the first one. Its
    // relative path is resolved from the working folder, which is why folder.path() is passed on.
    Cli receiver(QStringList{"receive", "--port", QString::number(sender.Port()), "--output", out} + options,
                 folder.path());
    QCOMPARE(sender.Offer(3, "x.bin"), saved);
    if (saved) QCOMPARE(sender.SendData("abc"), qint32(pidStreamReceived));
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), saved ? 0 : 1);

    if (existing == QLatin1String("file")) {
      QCOMPARE(ReadFile(named), saved ? QByteArray("abc") : older);
      if (!saved) {
        QVERIFY2(receiver.Errors().contains(QStringLiteral("--resume")) &&
                     receiver.Errors().contains(QStringLiteral("--overwrite")),
                 qPrintable(receiver.Errors()));
      }
    } else {
      // The link itself must survive too, --overwrite or not: it is neither followed nor swapped
      // for a regular file.
      QVERIFY(QFileInfo(named).isSymLink());
      if (existing == QLatin1String("link")) {
        QCOMPARE(ReadFile(outside), QByteArray("secret"));
      } else {
        QVERIFY(!QFileInfo::exists(outside));
      }
      QVERIFY2(receiver.Errors().contains(QStringLiteral("symbolinen linkki")), qPrintable(receiver.Errors()));
    }
  }

  // --- Messages that say what happened ---------------------------------------

  // What a sender sends beyond the size it announced is not written.
  void nothingIsWrittenPastTheAnnouncedSize() {
    QTemporaryDir folder;
    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), "--output", folder.filePath("x.bin")});
    QVERIFY(sender.Offer(3, "x.bin"));
    // Six bytes arrive for an announced three. The surplus is cut off, the transfer counts as
    // complete and the exit code is 0.
    QCOMPARE(sender.SendData("abcdef"), qint32(pidStreamReceived));
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 0);
    QCOMPARE(ReadFile(folder.filePath("x.bin")), QByteArray("abc"));
  }

  // A sender with nothing more to send while bytes are still due has
  // stopped: the receiver says so and keeps what came, instead of asking
  // again for ever.
  void anEmptyPacketWhileBytesAreDueEndsTheDownload() {
    QTemporaryDir folder;
    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), "--output", folder.filePath("x.bin")});
    QVERIFY(sender.Offer(10, "x.bin"));
    QCOMPARE(sender.SendData("abcd"), qint32(pidNextPacket));
    QCOMPARE(sender.SendData({}), qint32(pidStopReceiving));
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    const QString errors = receiver.Errors();
    QVERIFY2(errors.contains(QStringLiteral("lopetti lähettämisen")) && errors.contains(QStringLiteral("4 / 10")),
             qPrintable(errors));
    QCOMPARE(ReadFile(folder.filePath("x.bin")), QByteArray("abcd"));
  }

  void failedWriteGivesTheSystemsReason_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<qint64>("sizeLimit");
    QTest::addColumn<QString>("reason");
    // Linux provides this device for the purpose: every write to it fails as if the disk were
    // full.
    QTest::newRow("full device") << "/dev/full" << qint64(0) << "No space left on device";
    // A write that crosses the limit is taken in part before the one that fails.
    QTest::newRow("file size limit") << "" << qint64(10000) << "File too large";
  }
  void failedWriteGivesTheSystemsReason() {
    QFETCH(QString, output);
    QFETCH(qint64, sizeLimit);
    QFETCH(QString, reason);
    if (!output.isEmpty() && !QFileInfo::exists(output)) QSKIP("no such device here");
    QTemporaryDir folder;
    if (output.isEmpty()) output = folder.filePath("x.bin");
    // Applied to the receiver, not to this process, which has larger files to write. Both the
    // limit and the ignored signal are kept across exec, so the started program runs under them. A
    // limit of zero marks the row that needs neither.
    const auto limitFileSize = [sizeLimit] {
      if (sizeLimit <= 0) return;
      const rlimit limit{rlim_t(sizeLimit), rlim_t(sizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
    };
    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), "--output", output, "--packet-size", "4096"},
                 {}, limitFileSize);
    constexpr qint32 kSize = 20000;
    QVERIFY(sender.Offer(kSize, "x.bin"));
    const QByteArray packet = RandomBytes(4096, 37);
    // Stops at the first answer that does not ask for more. With the limit of 10000, two packets
    // of 4096 fit; of the third, 1808 bytes can be taken before the system refuses the rest. If no
    // write failed, the loop would end by itself after five packets.
    for (qint32 sent = 0; sent < kSize && sender.SendData(packet) == pidNextPacket; sent += qint32(packet.size())) {
    }
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    QVERIFY2(receiver.Errors().contains(reason), qPrintable(receiver.Errors()));
  }

  void strayPacketAfterTheWholeFileKeepsSuccess_data() {
    QTest::addColumn<QByteArray>("stray");
    QTest::newRow("data") << Frame(pidStreamData, "zzz");
    QTest::newRow("stop sending") << Frame(pidStopSending);
    QTest::newRow("kick out") << Frame(pidKickYouOut);
    QTest::newRow("another offer") << Frame(pidNewStream, EncodeNewStream(3, "y.bin"));
  }
  void strayPacketAfterTheWholeFileKeepsSuccess() {
    QFETCH(QByteArray, stray);
    QTemporaryDir folder;
    const QString target = folder.filePath("x.bin");
    ScriptedSender sender;
    Cli receiver({"receive", "--port", QString::number(sender.Port()), "--output", target});
    QVERIFY(sender.Offer(3, "x.bin"));
    sender.Write(Frame(pidStreamData, "abc") + stray);  // together, so the stray one is read before the end
    QVERIFY(receiver.Finish());
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QCOMPARE(ReadFile(target), QByteArray("abc"));
  }

  // --- Several receivers and what they may claim -----------------------------

  void keepServingUntilInterrupted_data() {
    QTest::addColumn<int>("receivers");
    QTest::addColumn<int>("exitCode");
    // An interrupted sender reports success if somebody got the file and 130 if nobody did.
    QTest::newRow("several at once") << 4 << 0;
    QTest::newRow("nobody came") << 0 << 130;
  }
  void keepServingUntilInterrupted() {
    QFETCH(int, receivers);
    QFETCH(int, exitCode);
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(2 * 1024 * 1024 + 7, 19);
    RunningSender sender = StartSenderOf(folder.filePath("data.bin"), content, {"--keep-serving"});
    QVERIFY(sender.Port);

    const auto receive = [&](int index) {
      return std::make_unique<Cli>(QStringList{"receive", "--port", QString::number(sender.Port), "--user",
                                               QStringLiteral("Vastaanottaja%1").arg(index), "--output",
                                               folder.filePath(QStringLiteral("copy%1.bin").arg(index))});
    };
    std::vector<std::unique_ptr<Cli>> running;
    // All are started before any is waited for, so the sender has several transfers to serve side
    // by side. Each has its own user name and its own output file.
    for (int index = 0; index < receivers; ++index) running.push_back(receive(index));
    for (const auto& receiver : running) {
      QVERIFY(receiver->Finish());
      QVERIFY2(receiver->ExitCode() == 0, qPrintable(receiver->Errors()));
    }
    if (receivers > 0) {
      // Still listening once everyone so far has the file.
      const std::unique_ptr<Cli> late = receive(receivers);
      QVERIFY(late->Finish());
      QCOMPARE(late->ExitCode(), 0);
      ++receivers;
    }
    for (int index = 0; index < receivers; ++index) {
      QCOMPARE(ReadFile(folder.filePath(QStringLiteral("copy%1.bin").arg(index))), content);
    }
    // Finish(0) does not wait, it just tells that the process is still there: with --keep-serving,
    // no number of completed transfers ends it.
    QVERIFY(!sender.Process->Finish(0));
    sender.Process->Signal(SIGINT);
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), exitCode);
  }

  // Another receiver finishes, or claims to, while one transfer runs: only a
  // whole file sent counts, and the running transfer goes on either way.
  void completionLeavesOtherTransfersRunning_data() {
    QTest::addColumn<bool>("runningResumes");
    QTest::addColumn<bool>("otherAccepts");
    QTest::addColumn<bool>("otherReceivesAll");
    QTest::newRow("whole file received") << false << true << true;
    QTest::newRow("whole file received while a resume waits to start") << true << true << true;
    QTest::newRow("claimed with nothing sent") << false << false << false;
    QTest::newRow("claimed part way") << false << true << false;
  }
  void completionLeavesOtherTransfersRunning() {
    QFETCH(bool, runningResumes);
    QFETCH(bool, otherAccepts);
    QFETCH(bool, otherReceivesAll);
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(5000, 17);
    RunningSender sender = StartSenderOf(folder.filePath("data.bin"), content);
    QVERIFY(sender.Port);

    RawReceiver running;
    RawReceiver other;
    QVERIFY(running.Join(sender.Port, "Kesken"));
    if (runningResumes) {
      // The resume is agreed but not started. Such a receiver takes no data at the moment, yet the
      // sender has to count it as under way and stay for it.
      QVERIFY(running.Resume(content.left(1000), "data.bin"));
    } else {
      QVERIFY(running.Accept(1000));
    }
    QVERIFY(other.Join(sender.Port, "Toinen"));
    if (otherAccepts) QVERIFY(other.Accept(1000));
    if (otherReceivesAll) {
      QVERIFY(other.ReceiveRest());
      // The running transfer is continued only after the sender has dealt with the other's
      // completion, so this is the moment at which a sender that quits too early would be gone.
      QVERIFY(sender.Process->WaitForError(QStringLiteral("onnistuneesti! (Toinen")));
      QCOMPARE(other.Received(), content);
    } else {
      // The claim comes after nothing or after 1000 of 5000 bytes, depending on the row. The
      // sender goes by what it has sent, puts the receiver out and does not take the file as
      // delivered.
      other.Write(Frame(pidStreamReceived));
      QCOMPARE(other.ReadFrame(), Frame(pidKickYouOut));
      QVERIFY(sender.Process->WaitForError(QStringLiteral("Toinen (127.0.0.1) ilmoitti saaneensa")));
    }

    if (runningResumes) QVERIFY2(running.StartResume(), qPrintable(sender.Process->Errors()));
    QVERIFY2(running.ReceiveRest(), qPrintable(sender.Process->Errors()));
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 0);
    QCOMPARE(running.Received(), content);
    // The word appears once for each delivery the sender believes in: for the running receiver,
    // and for the other one only if it really took the whole file.
    QCOMPARE(sender.Process->Errors().count(QStringLiteral("onnistuneesti")), otherReceivesAll ? 2 : 1);
  }

  // A receiver that stops asking is given up after --timeout and reported;
  // it no longer keeps the sender running once another has the file.
  // Packets that ask for nothing do not count as asking.
  void stalledReceiverIsGivenUp_data() {
    QTest::addColumn<QString>("stall");
    QTest::newRow("silent after the first packet") << "silent";
    QTest::newRow("sends messages instead of asking") << "messages";
    QTest::newRow("agreed resume never started") << "resume";
  }
  void stalledReceiverIsGivenUp() {
    QFETCH(QString, stall);
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(300000, 67);
    RunningSender sender = StartSenderOf(folder.filePath("data.bin"), content, {"--timeout", "1"});
    QVERIFY(sender.Port);
    RawReceiver stalled;
    QVERIFY(stalled.Join(sender.Port, "Jumissa"));
    if (stall == QLatin1String("resume")) {
      QVERIFY(stalled.Resume(content.left(1000), "data.bin"));
    } else {
      QVERIFY(stalled.Accept(1000));
    }

    Cli honest({"receive", "--port", QString::number(sender.Port), "--output", folder.filePath("copy.bin")});
    QElapsedTimer sinceMessage;
    sinceMessage.start();
    QVERIFY(WaitFor([&] {
      // Five times within each second the stalled receiver sends something that is not a request.
      // If mere traffic counted, the time-out of 1 second would never run out and the sender would
      // not finish.
      if (stall == QLatin1String("messages") && sinceMessage.elapsed() >= 200) {
        stalled.Write(Frame(pidMessage, "hei") + Frame(1999, "?"));
        sinceMessage.restart();
      }
      return honest.Finish(0) && sender.Process->Finish(0);
    }));
    QVERIFY2(honest.ExitCode() == 0, qPrintable(honest.Errors()));
    QCOMPARE(ReadFile(folder.filePath("copy.bin")), content);
    QCOMPARE(sender.Process->ExitCode(), 0);
    const QString errors = sender.Process->Errors();
    QVERIFY2(errors.contains(QStringLiteral("Jumissa (127.0.0.1) ei pyytänyt mitään 1 sekuntiin")), qPrintable(errors));
    // A receiver that had accepted the stream is told that nothing more will come, as the next
    // frame after its first data packet. The row with the unstarted resume makes no such check.
    if (stall != QLatin1String("resume")) QCOMPARE(stalled.ReadFrame(), Frame(pidStopSending));
  }

  void unreadableFileBreaksOnlyThatTransfer() {
    QTemporaryDir folder;
    const QString source = folder.filePath("data.bin");
    const QByteArray content = RandomBytes(5000, 23);
    RunningSender sender = StartSenderOf(source, content);
    QVERIFY(sender.Port);

    RawReceiver reader;
    QVERIFY(reader.Join(sender.Port, "Lukija"));
    QVERIFY(reader.Accept(1000));
    // Shrinks the file in place, so the sender's already open file is affected; the next request
    // then asks for bytes that are gone. For the same reason the content is later written back
    // under the same name without removing it first: the sender keeps reading the file it opened
    // at its start.
    QVERIFY(QFile::resize(source, 0));  // the file shrinks under the sender
    reader.Write(Frame(pidNextPacket));
    QVERIFY(sender.Process->WaitForError(QStringLiteral("lukeminen epäonnistui")));
    QVERIFY(sender.Process->Errors().contains(QStringLiteral("Lukija")));

    // The sender goes on serving; with the file whole again the next one gets it.
    WriteFile(source, content);
    QVERIFY(ReceiveFrom(sender, {"--output", folder.filePath("copy.bin")}));
    QCOMPARE(ReadFile(folder.filePath("copy.bin")), content);
  }

  // --- The file to send ------------------------------------------------------

  // Only a regular file is sent alone, anything else refused as a bad
  // argument, and at once: a device has no size to offer, a kernel
  // pseudo-file claims to be empty, and a FIFO with no writer would hold
  // open() where Ctrl-C cannot reach. A folder goes as a transfer of
  // several files (CliTreeTest).
  void sendRefusesWhatIsNotARegularFile_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("message");
    QTest::newRow("endless device") << "/dev/zero" << "on laite";
    QTest::newRow("kernel pseudo-file") << "/proc/self/status" << "on järjestelmän näennäistiedosto";
    QTest::newRow("fifo without a writer") << "fifo" << "on nimetty putki (FIFO)";
  }
  void sendRefusesWhatIsNotARegularFile() {
    QFETCH(QString, what);
    QFETCH(QString, message);
    QTemporaryDir folder;
    const QString path = what.startsWith('/') ? what : folder.filePath(what);
    if (what == QLatin1String("folder")) QVERIFY(QDir().mkdir(path));
    // The result is checked, because without the FIFO the sender would complain about a missing
    // file and the row would test something else.
    if (what == QLatin1String("fifo")) QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    Cli sender({"send", path, "--port", QString::number(UnusedPort())});
    QVERIFY(sender.Finish());
    // Refused as an unusable argument, with the code for a bad command line, where a file that
    // does not exist gives 1.
    QCOMPARE(sender.ExitCode(), 2);
    const QStringList failures = sender.Errors().split('\n').filter(QStringLiteral("vilkkula-cli: "));
    QCOMPARE(failures.size(), 1);
    QVERIFY2(failures[0].contains(path) && failures[0].contains(message) &&
                 failures[0].contains(QStringLiteral("vain tavallisen tiedoston voi lähettää")),
             qPrintable(failures[0]));
  }

  // The file is opened once, when the sender starts: deleted or replaced
  // under its name afterwards, it still goes whole to every receiver.
  void sourceGoneAfterTheStartStillGoesWhole_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("midTransfer");
    QTest::newRow("deleted before anyone came") << "delete" << false;
    QTest::newRow("deleted during a transfer") << "delete" << true;
    QTest::newRow("replaced under its name") << "replace" << false;
  }
  void sourceGoneAfterTheStartStillGoesWhole() {
    QFETCH(QString, change);
    QFETCH(bool, midTransfer);
    QTemporaryDir folder;
    const QString source = folder.filePath("data.bin");
    const QByteArray content = RandomBytes(300000, 41);
    RunningSender sender = StartSenderOf(source, content);
    QVERIFY(sender.Port);
    const auto changeSource = [&] {
      // The name is removed first, so what is written next is a new file and not new content in
      // the one the sender has open. The replacement has 1000 bytes against 300000; reading it by
      // mistake would show at once.
      QVERIFY(QFile::remove(source));
      if (change == QLatin1String("replace")) WriteFile(source, RandomBytes(1000, 43));
    };

    if (midTransfer) {
      RawReceiver early;
      QVERIFY(early.Join(sender.Port, "Aikainen"));
      QVERIFY(early.Accept(1000));
      changeSource();
      QVERIFY2(early.ReceiveRest(), qPrintable(sender.Process->Errors()));
      QCOMPARE(early.Received(), content);
      QVERIFY(sender.Process->Finish());
      QCOMPARE(sender.Process->ExitCode(), 0);
      // The receiver has the whole file and the sender has ended, so the part below would find
      // nobody to receive from.
      return;
    }
    changeSource();
    QVERIFY(ReceiveFrom(sender, {"--output", folder.filePath("copy.bin")}));
    QCOMPARE(ReadFile(folder.filePath("copy.bin")), content);
  }

  // A source that can no longer give what was offered stops the transfer
  // with pidStopSending: the receiver says so at once, not after its time-out.
  void brokenSourceStopsTheReceiverAtOnce() {
    QTemporaryDir folder;
    const QString source = folder.filePath("data.bin");
    const QByteArray content = RandomBytes(64 * 1024 * 1024, 47);
    RunningSender sender = StartSenderOf(source, content, {"--keep-serving"});
    QVERIFY(sender.Port);
    const QString target = folder.filePath("copy.bin");
    // Held up on the way, so that the sender still has most of the file to
    // read when it shrinks.
    TestProxy proxy(sender.Port);
    proxy.HoldAfter(1024 * 1024);
    // The time-out is an hour, far beyond what the test waits. The receiver can end in time only
    // because the sender tells it to stop.
    Cli receiver({"receive", "--port", QString::number(proxy.Port()), "--output", target, "--timeout", "3600"});
    QVERIFY(WaitFor([&] { return proxy.Holding() && FileSize(target) > 0; }));
    // The file is cut while the proxy holds the traffic after 1 MiB of the 64, and the receiver
    // has already written something. On release the sender is asked for more and finds nothing
    // left to read.
    QVERIFY(QFile::resize(source, 0));
    proxy.Release();
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    QVERIFY2(receiver.Errors().contains(QStringLiteral("lähettäjä ei voinut lukea tiedostoaan")),
             qPrintable(receiver.Errors()));
    QVERIFY(sender.Process->WaitForError(QStringLiteral("lukeminen epäonnistui")));
  }

  // --- Texts from peers ------------------------------------------------------

  void peerTextReachesTheTerminalWithoutControlCharacters_data() {
    QTest::addColumn<QString>("where");
    QTest::newRow("offered file name") << "offer";
    QTest::newRow("registered user name") << "user";
    QTest::newRow("name in a resume request") << "resume";
  }
  void peerTextReachesTheTerminalWithoutControlCharacters() {
    QFETCH(QString, where);
    // Holds sequences that clear the screen and set the window title, a bell, a carriage return, a
    // line break, a control byte above 0x80 and a delete character. The readable nimi in the
    // middle has to survive, so dropping the whole name is no way to pass.
    const QByteArray hostile("\x1b[2J\x1b]0;owned\x07nimi\r\n\x81\x7f.txt");
    QTemporaryDir folder;
    QString errors;
    if (where == QLatin1String("offer")) {
      ScriptedSender sender;
      Cli receiver({"receive", "--port", QString::number(sender.Port()), "--output", folder.path()});
      QVERIFY(sender.Offer(3, hostile));
      QCOMPARE(sender.SendData("abc"), qint32(pidStreamReceived));
      QVERIFY(receiver.Finish());
      QCOMPARE(receiver.ExitCode(), 0);
      errors = receiver.Errors();
      QVERIFY(errors.contains(QStringLiteral("Nimi: ")));
    } else {
      WriteFile(folder.filePath("data.bin"), RandomBytes(100, 31));
      RunningSender sender = StartSender(folder.filePath("data.bin"));
      QVERIFY(sender.Port);
      RawReceiver peer;
      QVERIFY(peer.Join(sender.Port, where == QLatin1String("user") ? hostile : QByteArray("Maija")));
      if (where == QLatin1String("resume")) {
        // The name matches no file of the sender, so the request is refused, but the sender still
        // prints it, and that message is what the test examines.
        peer.Write(Frame(pidResumeRequest, EncodeResumeRequest({10, hostile})));
        QCOMPARE(IdOf(peer.ReadFrame()), qint32(pidResumeRefused));
      }
      QVERIFY(sender.Process->WaitForError(where == QLatin1String("user") ? QStringLiteral("rekisteröityi")
                                                                           : QStringLiteral("haluaa jatkaa")));
      errors = sender.Process->Errors();
    }
    // Checked first, so that a message without the peer's text cannot pass as one free of control
    // characters.
    QVERIFY2(errors.contains(QStringLiteral("nimi")), qPrintable(errors));
    QVERIFY2(FirstControlCharacter(errors).isEmpty(), qPrintable(FirstControlCharacter(errors)));
  }
};

// Starts an application object without a graphical interface, so the tests run where there is no
// display. Since the class with Q_OBJECT is defined in a source file, its generated moc code has
// to be included below it.
QTEST_GUILESS_MAIN(CliTest)
#include "CliTest.moc"
