// Private transfers between two runs of vilkkula-cli, for real: TLS on
// loopback sockets, codes in the environment, what each run remembers in a
// folder of its own. What a listener records carries nothing of the file;
// a wrong code, a missing one, three wrong ones, a remembered pair, a
// changed key, peers without privacy, and a resume inside the private
// session.

#include "CliRunner.h"
#include "ExtensionPackets.h"
#include "PacketFrame.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// The id is the second 32-bit integer of the frame, so the first is read only to step over it. A
// frame shorter than the header gives -1 before the reader touches it.
qint32 FrameId(const QByteArray& frame) {
  if (frame.size() < kFrameHeaderSize) return -1;
  PayloadReader reader(frame);
  reader.ReadInt32();
  return reader.ReadInt32();
}

// Replaces the fresh data home that Cli gives each run. Two runs remember each other's doings only
// when both are given the same Home.
QString Home(const QString& path) { return QStringLiteral("XDG_DATA_HOME=") + path; }
QString Code(const char* code) { return QStringLiteral("VILKKULA_CODE=") + QLatin1String(code); }
// The empty value makes Cli take the variable out of the child's environment. Without this entry
// the run would get kTestCode, which Cli sets by default.
const QString kNoCode = QStringLiteral("VILKKULA_CODE=");
// Speaks English whatever the machine's locale.
const QStringList kEnglish{"LANGUAGE=", "LC_MESSAGES=", "LC_ALL=C", "LANG=C"};

// A sender of content under name in folder, serving until ended.
struct Sender {
  // Port is declared before Process and so has its value when the command line is built. With the
  // default option the sender goes on after a transfer; tests that pass an empty list expect it to
  // end by itself after a successful one.
  Sender(const QString& folder, const QString& name, const QByteArray& content, const QStringList& environment,
         const QStringList& options = {"--keep-serving"})
      : Port(UnusedPort()) {
    const QString path = folder + u'/' + name;
    WriteFile(path, content);
    // The environment is applied after the locale that Language::Finnish sets, so kEnglish among
    // the settings still turns this sender to English.
    Process = std::make_unique<Cli>(QStringList{"send", path, "--port", QString::number(Port)} + options, QString(),
                                    std::function<void()>(), Language::Finnish, environment);
  }
  // In either language: "portti: N" or "port: N".
  bool Listening() {
    const QString finnish = QStringLiteral("portti: %1").arg(Port);
    const QString english = QStringLiteral("port: %1").arg(Port);
    return WaitFor([&] { return Process->Errors().contains(finnish) || Process->Errors().contains(english); });
  }
  // The codes shown so far, in order.
  QStringList Codes() {
    // Searches all that the sender has written so far, so the size is the number of codes ever
    // shown and the last is the current one. A line read only in part, such as "Code: 1234", does
    // not count until its six digits are there.
    QStringList codes;
    const QRegularExpression line(QStringLiteral("^(?:Code|Koodi): (\\d{6})$"), QRegularExpression::MultilineOption);
    for (auto match = line.globalMatch(Process->Errors()); match.hasNext();) codes << match.next().captured(1);
    return codes;
  }
  quint16 Port;
  // Destroying it kills a sender that still runs, which is how the ones that keep serving end with
  // their test.
  std::unique_ptr<Cli> Process;
};

QStringList Receive(quint16 port, const QString& output) {
  return {"receive", "--port", QString::number(port), "--output", output};
}

}  // namespace

// Each test starts its own processes on its own port. A run remembers nothing from another unless
// the test gives both the same Home, so the tests do not depend on their order.
class CliPrivateTest : public QObject {
  Q_OBJECT
 private slots:
  void whatPassesCarriesNothingOfTheFile() {
    QTemporaryDir folder;
    // The size is 3145735 bytes, an odd number that can be searched for in the recording both as
    // digits and as binary.
    const QByteArray content = RandomBytes(3 * kMiB + 7, 5);
    const QString name = QStringLiteral("salainen-nimi-4711.bin");
    Sender sender(folder.path(), name, content, {Code("314159")}, {});
    QVERIFY(sender.Listening());
    TestProxy proxy(sender.Port);
    // Recording starts before the receiver does, so the opening of the connection is searched as
    // well.
    proxy.Record();
    QVERIFY(QDir(folder.path()).mkdir("out"));
    Cli receiver(Receive(proxy.Port(), folder.filePath("out")), QString(), {}, Language::Finnish, {Code("314159")});
    QVERIFY(receiver.Finish());
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QCOMPARE(ReadFile(folder.filePath("out/" + name)), content);
    QVERIFY(sender.Process->Finish());
    QCOMPARE(sender.Process->ExitCode(), 0);

    const QByteArray recorded = proxy.Recorded();
    // Shows that the whole transfer went through the proxy. An empty recording would pass all the
    // searches below.
    QVERIFY(recorded.size() > content.size());
    QVERIFY(!recorded.contains(name.toLatin1()));
    QVERIFY(!recorded.contains("salainen"));
    QVERIFY(!recorded.contains(QByteArray::number(content.size())));
    // The size as a 64-bit little-endian integer: 3145735 is 0x300007, so the bytes sought are 07
    // 00 30 00 00 00 00 00.
    QByteArray size;
    AppendInt64LE(size, content.size());
    QVERIFY(!recorded.contains(size));
    // Looks for 16 bytes at a time from twelve places, at 0, 262155, 524310 and on to 2883705. The
    // extra 11 in the step moves each place after the first off a multiple of 256 KiB.
    for (qsizetype at = 0; at + 16 <= content.size(); at += 256 * 1024 + 11) {
      QVERIFY2(!recorded.contains(content.mid(at, 16)), qPrintable(QString::number(at)));
    }
    QVERIFY(receiver.Errors().contains(QStringLiteral("salattu koodilla")));
    QVERIFY(sender.Process->Errors().contains(QStringLiteral("salattu koodilla")));
  }

  void theCodeIsShownInTheUsersLanguage_data() {
    QTest::addColumn<QStringList>("locale");
    QTest::addColumn<QString>("line");
    QTest::newRow("English") << kEnglish << "Code: 271828";
    // The empty settings remove their variables, which leaves LANG alone to choose the language.
    QTest::newRow("Finnish") << QStringList{"LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG=fi_FI.UTF-8"}
                             << "Koodi: 271828";
    // LANGUAGE is a list in order of preference. Its first entry must win here even though LANG
    // says C.
    QTest::newRow("Finnish first among languages") << QStringList{"LANGUAGE=fi:en", "LANG=C"} << "Koodi: 271828";
  }

  void theCodeIsShownInTheUsersLanguage() {
    QFETCH(QStringList, locale);
    QFETCH(QString, line);
    QTemporaryDir folder;
    // The row's settings come last and are applied in order over Cli's Finnish default.
    Sender sender(folder.path(), "a.bin", "abc", QStringList{Code("271828")} + locale);
    QVERIFY(sender.Listening());
    // The newline is part of the match, so a longer number that begins with these digits would not
    // pass.
    QVERIFY(sender.Process->WaitForError(line + u'\n'));
  }

  void aFreshCodeEachTime() {
    QTemporaryDir folder;
    // With the variable removed the sender has to make a code of its own; otherwise both would
    // show the same kTestCode.
    Sender first(folder.path(), "a.bin", "abc", QStringList{kNoCode} + kEnglish);
    Sender second(folder.path(), "b.bin", "abc", QStringList{kNoCode} + kEnglish);
    QVERIFY(first.Listening() && second.Listening());
    // The code need not have arrived when the port line has, so it is waited for before Codes() is
    // indexed.
    QVERIFY(WaitFor([&] { return first.Codes().size() == 1 && second.Codes().size() == 1; }));
    QVERIFY(first.Codes()[0] != second.Codes()[0]);  // one chance in a million to fail
    QVERIFY(!first.Process->Errors().contains("--"));
  }

  void aWrongCodeEndsItOnBothSidesAndNothingIsWritten() {
    QTemporaryDir folder;
    // This sender keeps serving, so it is still there to report the wrong code after the receiver
    // has ended.
    Sender sender(folder.path(), "data.bin", RandomBytes(kMiB, 6), {Code("111111")});
    QVERIFY(sender.Listening());
    QVERIFY(QDir(folder.path()).mkdir("out"));
    Cli receiver(Receive(sender.Port, folder.filePath("out")), QString(), {}, Language::Finnish, {Code("222222")});
    QVERIFY(receiver.Finish());
    QCOMPARE(receiver.ExitCode(), 1);
    QVERIFY2(receiver.Errors().contains(QStringLiteral("väärä koodi")), qPrintable(receiver.Errors()));
    QVERIFY(sender.Process->WaitForError(QStringLiteral("antoi väärän koodin; mitään ei lähetetty")));
    // A leftover data.bin.part would fail this as well as a finished file.
    QVERIFY(QDir(folder.filePath("out")).isEmpty());
  }

  void withoutATerminalOrACodeItEndsWithTwo() {
    QTemporaryDir folder;
    Sender sender(folder.path(), "data.bin", RandomBytes(kMiB, 7), {Code("111111")});
    QVERIFY(sender.Listening());
    QVERIFY(QDir(folder.path()).mkdir("out"));
    // QProcess connects the child's standard input to a pipe, not a terminal, and kNoCode removes
    // the variable. That leaves the receiver with no code to give.
    Cli receiver(Receive(sender.Port, folder.filePath("out")), QString(), {}, Language::Finnish, {kNoCode});
    QVERIFY(receiver.Finish());
    // A missing code ends with 2, while a wrong one ends with 1, so a script can tell the two
    // apart.
    QCOMPARE(receiver.ExitCode(), 2);
    QVERIFY2(receiver.Errors().contains(QStringLiteral("VILKKULA_CODE")), qPrintable(receiver.Errors()));
    QVERIFY(QDir(folder.filePath("out")).isEmpty());
    QVERIFY(sender.Process->WaitForError(QStringLiteral("ei ollut koodia")));
  }

  void threeWrongCodesMakeANewOne() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(kMiB, 8);
    // Without --keep-serving the sender must still outlive the failed attempts: only the last
    // receiver below completes a transfer.
    Sender sender(folder.path(), "data.bin", content, QStringList{Code("111111")} + kEnglish, {});
    QVERIFY(sender.Listening());
    QVERIFY(QDir(folder.path()).mkdir("out"));
    for (int attempt = 1; attempt <= 3; ++attempt) {
      Cli guess(Receive(sender.Port, folder.filePath("out")), QString(), {}, Language::Finnish, {Code("222222")});
      QVERIFY(guess.Finish());
      QCOMPARE(guess.ExitCode(), 1);
      // The first two failures must leave the code as it was. The third replaces it, and that is
      // waited for after the loop because the new line can arrive later than the receiver's exit.
      if (attempt < 3) {  // the sender speaks English here
        QVERIFY(sender.Process->WaitForError(QStringLiteral("gave a wrong code")));
        QCOMPARE(sender.Codes().size(), 1);
      }
    }
    QVERIFY(WaitFor([&] { return sender.Codes().size() == 2; }));
    // Codes are listed in the order shown: index 0 is 111111 and index 1 its replacement.
    const QString fresh = sender.Codes()[1];
    QVERIFY(fresh != QLatin1String("111111"));
    // The old code no longer works; the new one does.
    Cli old(Receive(sender.Port, folder.filePath("out")), QString(), {}, Language::Finnish, {Code("111111")});
    // This is a fourth wrong guess in all, but it must not use up the new code, which the next
    // receiver gives with success.
    QVERIFY(old.Finish());
    QCOMPARE(old.ExitCode(), 1);
    Cli right(Receive(sender.Port, folder.filePath("out")), QString(), {}, Language::Finnish, {Code(qPrintable(fresh))});
    QVERIFY(right.Finish());
    QVERIFY2(right.ExitCode() == 0, qPrintable(right.Errors()));
    QCOMPARE(ReadFile(folder.filePath("out/data.bin")), content);
  }

  void aRememberedPairNeedsNoCodeAndCanBeForgotten() {
    QTemporaryDir folder;
    const QString senderHome = FreshDataHome();
    const QString receiverHome = FreshDataHome();
    const QByteArray content = RandomBytes(kMiB, 9);
    // Both homes are named so that they can be inspected below, and so that later receivers find
    // what the first one stored.
    Sender sender(folder.path(), "data.bin", content, {Home(senderHome), Code("123456")});
    QVERIFY(sender.Listening());
    QVERIFY(QDir(folder.path()).mkdir("first"));
    Cli first(Receive(sender.Port, folder.filePath("first")), QString(), {}, Language::Finnish, {Home(receiverHome), Code("123456")});
    QVERIFY(first.Finish());
    QVERIFY2(first.ExitCode() == 0, qPrintable(first.Errors()));

    // Both remember, readable by their user alone.
    for (const QString& home : {senderHome, receiverHome}) {
      for (const char* file : {"/vilkkula/key", "/vilkkula/pairs"}) {
        // In Qt's permission flags the two lowest hexadecimal digits are group and others. A file
        // of mode 0600 gives 0x6600, which the mask turns to 0; mode 0644 gives 0x6644, which
        // leaves 0x44 and fails.
        QCOMPARE(QFile::permissions(home + QLatin1String(file)) & 0x0077, QFileDevice::Permissions());
      }
    }
    Cli listed({"pairs"}, QString(), {}, Language::Finnish, {Home(receiverHome)});
    QVERIFY(listed.Finish());
    QCOMPARE(listed.ExitCode(), 0);
    const QList<QByteArray> lines = listed.Output().trimmed().split('\n');
    // Splitting empty output also gives one element, an empty one, so it is the next check that
    // proves a pair is listed.
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines[0].endsWith("\t127.0.0.1"));
    // A line is the peer's name, a tab and its address. The name is what --forget takes below.
    const QString peerName = QString::fromUtf8(lines[0].split('\t')[0]);

    QVERIFY(QDir(folder.path()).mkdir("second"));
    // The same receiver home but no code: only the remembered pair can let this run through, where
    // a new receiver would end with 2.
    Cli second(Receive(sender.Port, folder.filePath("second")), QString(), {}, Language::Finnish, {Home(receiverHome), kNoCode});
    QVERIFY(second.Finish());
    QVERIFY2(second.ExitCode() == 0, qPrintable(second.Errors()));
    QVERIFY(second.Errors().contains(QStringLiteral("salattu (muistettu pari)")));
    QCOMPARE(ReadFile(folder.filePath("second/data.bin")), content);

    Cli forget({"pairs", "--forget", peerName}, QString(), {}, Language::Finnish, {Home(receiverHome)});
    QVERIFY(forget.Finish());
    QCOMPARE(forget.ExitCode(), 0);
    // Forgetting the same name again must fail, which shows that the first call really removed the
    // pair.
    Cli again({"pairs", "--forget", peerName}, QString(), {}, Language::Finnish, {Home(receiverHome)});
    QVERIFY(again.Finish());
    QCOMPARE(again.ExitCode(), 1);
    // Forgotten here, the sender needs its code again: without one, the
    // receiver ends with 2.
    QVERIFY(QDir(folder.path()).mkdir("third"));
    Cli third(Receive(sender.Port, folder.filePath("third")), QString(), {}, Language::Finnish, {Home(receiverHome), kNoCode});
    QVERIFY(third.Finish());
    QCOMPARE(third.ExitCode(), 2);
  }

  void aChangedKeyIsRefused() {
    QTemporaryDir folder;
    const QString receiverHome = FreshDataHome();
    const QByteArray content = RandomBytes(kMiB, 10);
    {
      // Given no Home, this sender has a fresh one and so a key of its own, as has the second
      // sender below. Only the receiver's home is carried from one to the other.
      Sender original(folder.path(), "data.bin", content, {Code("123456")}, {});
      QVERIFY(original.Listening());
      QVERIFY(QDir(folder.path()).mkdir("first"));
      Cli first(Receive(original.Port, folder.filePath("first")), QString(), {}, Language::Finnish, {Home(receiverHome), Code("123456")});
      QVERIFY(first.Finish());
      QVERIFY2(first.ExitCode() == 0, qPrintable(first.Errors()));
    }
    // The same name with another key (a home of its own): refused, even
    // with the right code.
    Sender impostor(folder.path(), "data.bin", content, {Code("123456")});
    QVERIFY(impostor.Listening());
    QVERIFY(QDir(folder.path()).mkdir("second"));
    // The code is the right one, so a refusal can come only from comparing the key with the one
    // remembered.
    Cli second(Receive(impostor.Port, folder.filePath("second")), QString(), {}, Language::Finnish, {Home(receiverHome), Code("123456")});
    QVERIFY(second.Finish());
    QCOMPARE(second.ExitCode(), 1);
    QVERIFY2(second.Errors().contains(QStringLiteral("eri avaimella kuin muistettu pari")), qPrintable(second.Errors()));
    // The message has to name the command that clears the pair, since the user can accept a new
    // key only after forgetting the old one.
    QVERIFY(second.Errors().contains(QStringLiteral("pairs --forget")));
    QVERIFY(QDir(folder.filePath("second")).isEmpty());
    QVERIFY(impostor.Process->WaitForError(QStringLiteral("eri avaimella ja torjui yhteyden")));
  }

  void aReceiverThatIsNotVilkkulaNeedsAllowPlain_data() {
    QTest::addColumn<bool>("allowed");
    QTest::newRow("refused") << false;
    QTest::newRow("allowed") << true;
  }

  void aReceiverThatIsNotVilkkulaNeedsAllowPlain() {
    QFETCH(bool, allowed);
    QTemporaryDir folder;
    Sender sender(folder.path(), "data.bin", "content", {},
                  allowed ? QStringList{"--allow-plain"} : QStringList{});
    QVERIFY(sender.Listening());
    // A bare socket that registers and does nothing for privacy, which stands for a receiver that
    // is some other program.
    RawSocket peer;
    QVERIFY(Register(peer, sender.Port, "Plain"));
    // The first frame after registration shows the decision: a new stream when plain transfer is
    // allowed, a disconnect when it is not.
    const QByteArray next = peer.ReadFrame();
    if (allowed) {
      QCOMPARE(FrameId(next), pidNewStream);
      QVERIFY(sender.Process->WaitForError(QStringLiteral("ei ole salattu")));
    } else {
      QCOMPARE(FrameId(next), pidDisconnectYou);
      QVERIFY(sender.Process->WaitForError(QStringLiteral("ei ole Vilkkula: salaamaton siirto torjuttiin")));
    }
  }

  void aSenderWithoutPrivacyIsTold_andRefusedWhereAPairWas() {
    QTemporaryDir folder;
    const QString receiverHome = FreshDataHome();
    // A server inside the test process that offers no privacy and sends no file. It stays up for
    // both the first receiver and the refused one.
    TSimpleTCPServerm plain;
    plain.OnError = [](TCustomSimpleSocketm&, int, int, const QString&) {};
    quint16 port = 0;
    QVERIFY(Listen(plain, port));
    QVERIFY(QDir(folder.path()).mkdir("out"));
    {
      // This receiver is not expected to finish, as nothing is sent to it. Leaving the block kills
      // it once its message has been seen.
      Cli told(Receive(port, folder.filePath("out")), QString(), {}, Language::Finnish, {Home(receiverHome)});
      QVERIFY(told.WaitForError(QStringLiteral("Yhteys lähettäjään 127.0.0.1 ei ole salattu.")));
    }
    // Once paired with a Vilkkula sender at this address, a sender there
    // without privacy is someone else, or someone in between.
    Sender vilkkula(folder.path(), "data.bin", RandomBytes(1000, 11), {Code("123456")}, {});
    QVERIFY(vilkkula.Listening());
    // Stores the pair in the home that the first receiver used. The Vilkkula sender and the plain
    // server have different ports, so the refusal below rests on the address alone.
    Cli pairing(Receive(vilkkula.Port, folder.filePath("out")), QString(), {}, Language::Finnish, {Home(receiverHome), Code("123456")});
    QVERIFY(pairing.Finish());
    QCOMPARE(pairing.ExitCode(), 0);
    QVERIFY(QDir(folder.path()).mkdir("refused"));
    // The same server was only reported as not encrypted before the pairing; now the run must end
    // with 1. The pair in receiverHome is what has changed.
    Cli refused(Receive(port, folder.filePath("refused")), QString(), {}, Language::Finnish, {Home(receiverHome)});
    QVERIFY(refused.Finish());
    QCOMPARE(refused.ExitCode(), 1);
    QVERIFY2(refused.Errors().contains(QStringLiteral("ei salaa yhteyttä")), qPrintable(refused.Errors()));
    QVERIFY(QDir(folder.filePath("refused")).isEmpty());
  }

  void aBreakIsResumedInsideThePrivateSession() {
    QTemporaryDir folder;
    const QByteArray content = RandomBytes(16 * kMiB, 12);
    Sender sender(folder.path(), "data.bin", content, {Code("123456")}, {});
    QVERIFY(sender.Listening());
    TestProxy proxy(sender.Port);
    // Holds the traffic after 4 MiB of the 16, so that the break falls in the middle of the file
    // however fast the machine is.
    proxy.HoldAfter(4 * kMiB);
    proxy.Record();
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString saved = folder.filePath("out/data.bin");
    Cli receiver(Receive(proxy.Port(), folder.filePath("out")), QString(), {}, Language::Finnish, {Code("123456")});
    // Waits until at least 2 MiB are in the .part file, so the receiver has something to resume
    // from. While the file does not exist its size counts as 0 and the wait goes on.
    QVERIFY(WaitFor([&] { return proxy.Holding() && FileSize(saved + ".part") >= 2 * kMiB; }));
    proxy.Release();
    proxy.ResetAll();
    QVERIFY(receiver.Finish());
    QVERIFY2(receiver.ExitCode() == 0, qPrintable(receiver.Errors()));
    QCOMPARE(ReadFile(saved), content);
    // Proves that the receiver connected again and did not just complete the transfer over its
    // first connection.
    QVERIFY(proxy.Connections() >= 2);
    const QString said = receiver.Errors();
    // The second connection must be made as a remembered pair: the first one stored the keys, so
    // the code is not needed for resuming.
    QVERIFY2(said.contains(QStringLiteral("Yhteys palasi")) && said.contains(QStringLiteral("salattu (muistettu pari)")),
             qPrintable(said));
    // The request that resumes, with its name, went inside TLS too.
    QVERIFY(!proxy.Recorded().contains("data.bin"));
  }
};

QTEST_MAIN(CliPrivateTest)
#include "CliPrivateTest.moc"
