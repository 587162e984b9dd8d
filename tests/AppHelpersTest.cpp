/*
 * Checks the helpers that the program uses for files, names, sizes, strings and resume packets
 * against fixed values, and needs no network peer. Most tests come in pairs: a table of named rows
 * and a body that fetches one row and compares one result. The wire formats are pinned down to
 * their bytes in hex, so a change of layout fails here even when reading and writing still agree
 * with each other. File tests build what they need in a temporary folder of their own, so tests
 * share no state and may run in any order.
 */
#include "ComponentError.h"
#include "Discovery.h"
#include "DownloadLock.h"
#include "FileUnit.h"
#include "PacketFrame.h"
#include "PeerText.h"
#include "ResumePackets.h"
#include "SameFile.h"
#include "SequentialBytes.h"
#include "SourceFile.h"
#include "StreamUnit.h"
#include "TestSupport.h"
#include "Windows1252.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// A descriptor of its own on a file, closed when it goes.
class Descriptor {
 public:
  // Opens without O_CREAT, so the file must exist already; a failed open leaves -1, which the test
  // checks through Get(). Two objects on one path are two separate opens, not duplicates of one
  // descriptor.
  explicit Descriptor(const QString& path) : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC)) {}
  ~Descriptor() { Close(); }
  // A copy would close the same number twice, and the second close could hit an unrelated file
  // that had been given that number since.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return m_fd; }
  // Setting -1 makes a second call harmless, so a test may close early and the destructor then
  // does nothing.
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

}  // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data is not a test itself:
// it fills the table for the slot of the same name, which then runs once for each row.
class AppHelpersTest : public QObject {
  Q_OBJECT
 private slots:
  // Two descriptors of one file, as two downloads have them, even in one
  // process: the second is refused until the first is closed.
  void oneDownloadAtATimeLocksAFile() {
    QTemporaryDir folder;
    const QString path = folder.filePath("part.bin");
    const QString other = folder.filePath("other.bin");
    // The temporary QFile creates an empty file and closes it at the end of the statement, so no
    // handle of the test's own is left open beside the descriptors.
    QVERIFY(QFile(path).open(QIODevice::WriteOnly));
    QVERIFY(QFile(other).open(QIODevice::WriteOnly));
    Descriptor first(path);
    Descriptor second(path);
    Descriptor elsewhere(other);
    QVERIFY(first.Get() >= 0 && second.Get() >= 0 && elsewhere.Get() >= 0);
    QVERIFY(LockForDownload(first.Get()));
    QVERIFY(!LockForDownload(second.Get()));
    // Another file can still be locked while the first lock is held, so the refusal above concerns
    // the file and not the process.
    QVERIFY(LockForDownload(elsewhere.Get()));
    // Closing the descriptor is all that releases the lock; there is no separate unlock call.
    first.Close();
    QVERIFY(LockForDownload(second.Get()));
  }

  // The names are relative to the temporary folder. A copy has the same name ending and origin but
  // is a file of its own, and a missing file must give a plain false.
  void sameFileByDeviceAndInode_data() {
    QTest::addColumn<QString>("named");
    QTest::addColumn<bool>("same");
    QTest::newRow("the path itself") << "source.bin" << true;
    QTest::newRow("another way there") << "sub/../source.bin" << true;
    QTest::newRow("symbolic link") << "symbolic.bin" << true;
    QTest::newRow("hard link") << "hard.bin" << true;
    QTest::newRow("a copy") << "copy.bin" << false;
    QTest::newRow("no such file") << "missing.bin" << false;
  }
  void sameFileByDeviceAndInode() {
    QFETCH(QString, named);
    QFETCH(bool, same);
    QTemporaryDir folder;
    const QString source = folder.filePath("source.bin");
    QFile file(source);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QCOMPARE(file.write("abc"), qint64(3));
    QVERIFY(QFile::copy(source, folder.filePath("copy.bin")));
    QVERIFY(QFile::link(source, folder.filePath("symbolic.bin")));
    // QFile::link makes symbolic links, so the hard link needs the system call, which returns 0 on
    // success.
    QCOMPARE(::link(QFile::encodeName(source).constData(), QFile::encodeName(folder.filePath("hard.bin")).constData()), 0);
    // The row "sub/../source.bin" resolves only if sub exists, because the system looks up each
    // folder on the way.
    QVERIFY(QDir(folder.path()).mkdir("sub"));
    QCOMPARE(IsSameFile(file.handle(), folder.filePath(named)), same);
  }

  // Both slash directions and a drive colon end the folder part, whatever the platform. An empty
  // result means that nothing usable as a name was left, as with "..", "." or "dir/".
  void safeFileName_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("safe");
    QTest::newRow("plain") << "report.doc" << "report.doc";
    QTest::newRow("parent folders") << "../../x" << "x";
    QTest::newRow("subfolder") << "a/b" << "b";
    QTest::newRow("windows folders") << "..\\..\\y.txt" << "y.txt";
    QTest::newRow("windows drive") << "C:z.txt" << "z.txt";
    QTest::newRow("absolute") << "/etc/passwd" << "passwd";
    // Control characters are dropped here, not replaced by a question mark as in text for display.
    // U+0085 belongs to the second control range, above ASCII.
    QTest::newRow("control characters") << QString::fromUtf16(u"a\u0001b\nc\u0085.txt") << "abc.txt";
    QTest::newRow("dot dot") << ".." << "";
    QTest::newRow("dot") << "." << "";
    QTest::newRow("folder only") << "dir/" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("dots inside stay") << "a..b" << "a..b";
    QTest::newRow("finnish") << "päivä.txt" << "päivä.txt";
  }
  void safeFileName() {
    QFETCH(QString, offered);
    QFETCH(QString, safe);
    QCOMPARE(SafeFileName(offered), safe);
  }

  void peerText_data() {
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QByteArray("User1") << "User1";
    // The literal is split before b because a hex escape takes every hex digit that follows, and
    // "\x07b" would be one escape. Escape and bell become question marks, while the harmless
    // "]0;x" between them stays.
    QTest::newRow("terminal escape") << QByteArray("a\x1b]0;x\x07" "b") << "a?]0;x?b";
    QTest::newRow("line breaks") << QByteArray("a\r\nb\tc") << "a??b?c";
    QTest::newRow("delete") << QByteArray("a\x7f") << "a?";
    QTest::newRow("undefined bytes decode as C1") << QByteArray("\x81\x8d\x8f\x90\x9d") << "?????";
    // Bytes 80 and 9F lie in the control range as numbers but decode to the euro sign and Ÿ. The
    // check for controls must therefore look at decoded characters, not at wire bytes.
    QTest::newRow("windows-1252 letters stay") << QByteArray("\xe4\x80\x9f") << QString::fromUtf16(u"\u00e4\u20ac\u0178");
    QTest::newRow("markup stays text") << QByteArray("<b>x</b>") << "<b>x</b>";
  }
  void peerText() {
    QFETCH(QByteArray, wire);
    QFETCH(QString, shown);
    QCOMPARE(PeerText(wire), shown);
  }

  void foundNamesAreShownWithoutControls() {
    // This helper takes text that is decoded already. U+009B is a single-character control that
    // terminals may read as the start of an escape sequence, so it is replaced like tab and line
    // feed.
    QCOMPARE(ShowablePeerText(QStringLiteral("a\tb\nc\u009Bd\u00E4")), QStringLiteral("a?b?c?d\u00E4"));
  }

  // The limit is 63 bytes of UTF-8, not 63 characters: 31 two-byte letters and one x make 31 * 2 +
  // 1 = 63 and pass, while 32 such letters make 64 and fail.
  void instanceNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("good");
    QTest::newRow("plain") << "Maijan kone" << true;
    QTest::newRow("63 bytes") << QString(63, u'x') << true;
    QTest::newRow("64 bytes") << QString(64, u'x') << false;
    QTest::newRow("63 bytes of two-byte characters and one") << QString(31, u'\u00E4') + "x" << true;
    QTest::newRow("64 bytes of two-byte characters") << QString(32, u'\u00E4') << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("tab") << "a\tb" << false;
  }
  void instanceNames() {
    QFETCH(QString, name);
    QFETCH(bool, good);
    QCOMPARE(InstanceNameProblem(name).isEmpty(), good);
  }

  void defaultInstanceNameIsAGoodName() { QVERIFY(InstanceNameProblem(DefaultInstanceName()).isEmpty()); }

  void foundSendersByName() {
    const std::vector<FoundSender> senders{{"Maija", "169.254.1.1", 2000, 1},
                                           {"maija", "169.254.1.2", 2001, 1},
                                           {"Pekka #2", "169.254.1.3", 2002, 0}};
    // Case is ignored, so both Maija and maija match; the one earlier in the list is returned.
    QCOMPARE(FindNamed(senders, "MAIJA")->Address, QStringLiteral("169.254.1.1"));
    QCOMPARE(FindNamed(senders, "pekka #2")->Port, quint16(2002));
    // The whole name must match: "Pekka" does not find "Pekka #2".
    QVERIFY(!FindNamed(senders, "Pekka"));
    QCOMPARE(CountNames(senders), 2);  // names that differ only in case are one
    QCOMPARE(CountNames({}), 0);
  }

  // Units step by 1024. Bytes are always written, even as "0 t", but a zero unit in the middle is
  // left out: 1048581 gives "1 Mt 5 t" with no kt part.
  void sizeToText_data() {
    QTest::addColumn<qint32>("size");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0 << "0 t";
    QTest::newRow("below kilo") << 1023 << "1023 t";
    QTest::newRow("kilo") << 1024 << "1 kt 0 t";
    QTest::newRow("kilo and a half") << 1536 << "1 kt 512 t";
    QTest::newRow("below mega") << 1048575 << "1023 kt 1023 t";
    QTest::newRow("mega") << 1048576 << "1 Mt 0 t";
    QTest::newRow("mega without kilo") << 1048576 + 5 << "1 Mt 5 t";
    QTest::newRow("below giga") << 1073741823 << "1023 Mt 1023 kt 1023 t";
    QTest::newRow("giga") << 1073741824 << "1 Gt 0 t";
    // 2147483647 is 1073741824 + 1073741823, so one Gt is taken and the rest fills every smaller
    // unit to 1023.
    QTest::newRow("largest") << 2147483647 << "1 Gt 1023 Mt 1023 kt 1023 t";
    QTest::newRow("negative") << -1 << "-1 t";
  }
  void sizeToText() {
    QFETCH(qint32, size);
    QFETCH(QString, text);
    QCOMPARE(SizeToText(size), text);
  }

  // The name starts after the last backslash or colon, and a path ending in either gives an empty
  // name. Unlike SafeFileName, a forward slash does not separate, so "a/b.txt" comes back whole.
  void fileNameOnly_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("folders") << QByteArray("C:\\dir\\file.txt") << QByteArray("file.txt");
    QTest::newRow("drive only") << QByteArray("C:file.txt") << QByteArray("file.txt");
    QTest::newRow("network share") << QByteArray("\\\\host\\share\\x.doc") << QByteArray("x.doc");
    QTest::newRow("trailing backslash") << QByteArray("dir\\sub\\") << QByteArray();
    QTest::newRow("trailing colon") << QByteArray("C:") << QByteArray();
    QTest::newRow("bare name") << QByteArray("file.txt") << QByteArray("file.txt");
    QTest::newRow("forward slashes stay") << QByteArray("a/b.txt") << QByteArray("a/b.txt");
    QTest::newRow("empty") << QByteArray() << QByteArray();
  }
  void fileNameOnly() {
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, name);
    QCOMPARE(FileNameOnly(path), name);
  }

  void lastOfCharsTakesTheLastOfAnyAndStopsAtZero() {
    // The colon at index 5 wins over the backslash at 3, although the set lists the colon first:
    // position in the text decides, not order in the set.
    QCOMPARE(LastOfChars("a:b\\c:d", ":\\"), 5);
    QCOMPARE(LastOfChars("abc", ":\\"), 3);  // none: the text's end
    // The explicit lengths keep the zero bytes in both arrays. The text does hold a zero at index
    // 1, yet the answer is its length, 3, as for no match.
    QCOMPARE(LastOfChars(QByteArray("a\0b", 3), QByteArray(":\0", 2)), 3);  // the zero is never searched for
  }

  void streamStringRoundTrip_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("name") << QByteArray("abc.txt");
    QTest::newRow("zero bytes inside") << QByteArray("a\0b", 3);
  }
  void streamStringRoundTrip() {
    QFETCH(QByteArray, text);
    QByteArray bytes("prefix");
    QBuffer stream(&bytes);
    stream.open(QIODevice::ReadWrite);
    // Starting after six bytes shows that writing and reading work from the current position. For
    // "abc.txt" both end at 6 + 4 + 7 = 17, so whatever follows the string can be read next.
    stream.seek(6);
    WriteStreamString(text, qint32(text.size()), stream);
    QCOMPARE(stream.pos(), 6 + 4 + text.size());
    stream.seek(6);
    QCOMPARE(ReadStreamString(stream), text);
    QCOMPARE(stream.pos(), 6 + 4 + text.size());
  }

  void streamStringBytes() {
    QByteArray bytes;
    QBuffer stream(&bytes);
    stream.open(QIODevice::WriteOnly);
    WriteStreamString("abc.txt", 7, stream);
    // The count comes first as four little-endian bytes, then the text with no terminating zero.
    QCOMPARE(bytes, Hex("07000000 6162632E747874"));
    bytes.clear();
    // The first write left the position at 11. Clearing the array does not move it, so without
    // this seek the count would not land at the front.
    stream.seek(0);
    WriteStreamString({}, 0, stream);
    QCOMPARE(bytes, Hex("00000000"));
  }

  // The counts are, in turn, incomplete, 8 with only 7 bytes behind it, -1, and 2147483647 with
  // one byte behind it. All must end in the same error.
  void readStreamStringNeverReadsPastTheStream_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("count cut short") << Hex("0700");
    QTest::newRow("count beyond the stream") << Hex("08000000 6162632E747874");
    QTest::newRow("negative count") << Hex("FFFFFFFF 61");
    QTest::newRow("huge count") << Hex("FFFFFF7F 61");
  }
  void readStreamStringNeverReadsPastTheStream() {
    QFETCH(QByteArray, bytes);
    QBuffer stream(&bytes);
    stream.open(QIODevice::ReadOnly);
    QCOMPARE(ErrorOf([&] { ReadStreamString(stream); }), QStringLiteral("Stream read error"));
  }

  void sequentialStreamStringArrivesWhole() {
    const QByteArray text(200 * 1024, 'n');
    QByteArray bytes;
    QBuffer writer(&bytes);
    writer.open(QIODevice::WriteOnly);
    WriteStreamString(text, qint32(text.size()), writer);
    // A sequential device cannot step back, so reading even one byte beyond the string would take
    // it from "after".
    SequentialBytes stream(bytes + "after");
    QCOMPARE(ReadStreamString(stream), text);
    QCOMPARE(stream.readAll(), QByteArray("after"));
  }

  void forgedCountOnASequentialStreamCostsOnlyWhatArrives() {
    SequentialBytes stream(Hex("FFFFFF7F 6162632E747874"));
    QCOMPARE(ErrorOf([&] { ReadStreamString(stream); }), QStringLiteral("Stream read error"));
    // The forged count claims 2147483647 bytes and seven arrive. Bounding the largest single read
    // at 1 MiB shows that the count is not used as the size of one request.
    QVERIFY2(stream.LargestRead() <= 1024 * 1024, qPrintable(QString::number(stream.LargestRead())));
  }

  void windows1252_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QByteArray("report.doc") << QStringLiteral("report.doc");
    QTest::newRow("finnish letters") << Hex("E4 F6 E5 C4 D6 C5") << QStringLiteral("äöåÄÖÅ");
    QTest::newRow("euro and quotes") << Hex("80 93 94 99") << QStringLiteral("€“”™");
    // Five byte values have no character in this code page. Mapping them to the code points of the
    // same number is what lets all 256 bytes survive the round trip tested below.
    QTest::newRow("undefined bytes keep their value") << Hex("81 8D 8F 90 9D")
                                                      << QString::fromUtf16(u"\u0081\u008D\u008F\u0090\u009D");
  }
  void windows1252() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(FromWindows1252(bytes), text);
    QCOMPARE(ToWindows1252(text), bytes);
  }

  void windows1252EveryByteRoundTrips() {
    QByteArray all(256, Qt::Uninitialized);
    for (int byte = 0; byte < 256; ++byte) all[byte] = char(byte);
    QCOMPARE(ToWindows1252(FromWindows1252(all)), all);
  }

  // U+0080 is replaced too: byte 80 means the euro sign, so writing it as that byte would read
  // back as another character.
  void windows1252ReplacesWhatItLacks() { QCOMPARE(ToWindows1252(QStringLiteral("a\u4E2Db\u0080")), QByteArray("a?b?")); }

  void resumeRequestBytes() {
    // The size 1A is 26: a header of 8, the partial length of 4, the name's count of 4 and its 10
    // bytes. All numbers are little-endian, so 00A00000 is 40960.
    const QByteArray frame = Hex("1A000000 E9030000 00A00000 0A000000 7265706F72742E646F63");
    const QByteArray payload = EncodeResumeRequest({40960, "report.doc"});
    QCOMPARE(EncodeFrame(MakePacket(qint32(payload.size()), pidResumeRequest, payload)), frame);
    const ResumeRequest decoded = DecodeResumeRequest(payload);
    QCOMPARE(decoded.PartialLength, 40960);
    QCOMPARE(decoded.Name, QByteArray("report.doc"));
  }

  void resumeAcceptedBytes() {
    const QByteArray payload = EncodeResumeAccepted(1048576);
    QCOMPARE(EncodeFrame(MakePacket(qint32(payload.size()), pidResumeAccepted, payload)), Hex("0C000000 EB030000 00001000"));
    QCOMPARE(DecodeResumeAccepted(payload), 1048576);
  }

  // These answers carry no payload, so the frame is only its header and its size field is 8.
  void bareResumeAnswers_data() {
    QTest::addColumn<qint32>("id");
    QTest::addColumn<QByteArray>("frame");
    QTest::newRow("file error") << qint32(pidResumeFileError) << Hex("08000000 EA030000");
    QTest::newRow("refused") << qint32(pidResumeRefused) << Hex("08000000 EC030000");
    QTest::newRow("start") << qint32(pidResumeStart) << Hex("08000000 ED030000");
  }
  void bareResumeAnswers() {
    QFETCH(qint32, id);
    QFETCH(QByteArray, frame);
    QCOMPARE(EncodeFrame(MakePacket(0, id, {})), frame);
  }

  // The request column picks the decoder. In the third row the name's count says 10 but only two
  // bytes follow.
  void shortResumePayloadsAreRefused_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("request");
    QTest::newRow("request without length") << Hex("00A0") << true;
    QTest::newRow("request without name count") << Hex("00A00000") << true;
    QTest::newRow("request name cut short") << Hex("00A00000 0A000000 7265") << true;
    QTest::newRow("request negative name count") << Hex("00A00000 FFFFFFFF") << true;
    QTest::newRow("acceptance cut short") << Hex("0000") << false;
  }
  void shortResumePayloadsAreRefused() {
    QFETCH(QByteArray, payload);
    QFETCH(bool, request);
    const QString error = ErrorOf([&] {
      if (request) {
        DecodeResumeRequest(payload);
      } else {
        DecodeResumeAccepted(payload);
      }
    });
    QCOMPARE(error, QStringLiteral("Stream read error"));
  }
  // --- The file to send ---------------------------------------------------------

  // Only a regular file is taken, and opening never waits: a FIFO with no
  // writer would hold open() for ever.
  void sourceFileTakesOnlyARegularFile_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("message");
    const int cannotOpen = int(SourceFile::Failure::CannotOpen);
    const int notRegular = int(SourceFile::Failure::NotRegularFile);
    QTest::newRow("regular file") << "file" << int(SourceFile::Failure::None) << "";
    QTest::newRow("missing") << "missing" << cannotOpen << "No such file or directory";
    QTest::newRow("folder") << "folder" << notRegular << "on kansio eikä tavallinen tiedosto";
    QTest::newRow("fifo") << "fifo" << notRegular << "on nimetty putki (FIFO) eikä tavallinen tiedosto";
    QTest::newRow("device") << "/dev/zero" << notRegular << "on laite eikä tavallinen tiedosto";
    // The system reports this as a regular file of size 0 although reading it gives text, so a
    // check of the file type alone would let it through.
    QTest::newRow("kernel pseudo-file") << "/proc/self/status" << notRegular
                                        << "on järjestelmän näennäistiedosto eikä tavallinen tiedosto";
  }
  void sourceFileTakesOnlyARegularFile() {
    QFETCH(QString, what);
    QFETCH(int, failure);
    QFETCH(QString, message);
    QTemporaryDir folder;
    // Rows with an absolute path are used as they are. "missing" has no branch below, so nothing
    // is created for it.
    QString path = what.startsWith('/') ? what : folder.filePath(what);
    if (what == QLatin1String("file")) {
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write("abc");
    } else if (what == QLatin1String("folder")) {
      QVERIFY(QDir().mkdir(path));
    } else if (what == QLatin1String("fifo")) {
      QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    const SourceFile::Opened opened = SourceFile::Open(path);
    QCOMPARE(int(opened.Why), failure);
    // A file is handed over exactly when the reason is None; a failure leaves the pointer empty
    // and names the path in its message.
    QCOMPARE(bool(opened.File), failure == int(SourceFile::Failure::None));
    if (opened.File) {
      QCOMPARE(opened.File->Size(), qint64(3));
      QCOMPARE(opened.File->Path(), path);
      QVERIFY(opened.Error.isEmpty());
    } else {
      QVERIFY2(opened.Error.contains(path) && opened.Error.contains(message), qPrintable(opened.Error));
    }
  }

  // Each reader keeps its own position, so several receivers read at once;
  // the file stays readable once deleted; a file that shrank shows as such.
  void sourceFileReadersAreIndependent() {
    QTemporaryDir folder;
    const QString path = folder.filePath("data.bin");
    QByteArray content(100000, Qt::Uninitialized);
    // The second term shifts the pattern so that it does not repeat every 256 bytes: index 0 gives
    // 0, but index 256 gives 1792 + 1, whose low byte is 1. A block read from the wrong place
    // would thus show.
    for (qsizetype i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 251);
    {
      // The enclosing block closes the file, which writes out buffered bytes, before the file is
      // opened for sending.
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
      QCOMPARE(file.write(content), content.size());
    }
    SourceFile::Opened opened = SourceFile::Open(path);
    QVERIFY2(opened.File, qPrintable(opened.Error));
    const std::unique_ptr<QIODevice> first = opened.File->NewReader();
    const std::unique_ptr<QIODevice> second = opened.File->NewReader();
    QVERIFY(first->isOpen() && !first->isSequential());
    QCOMPARE(first->size(), content.size());

    // Removing the name leaves the data in place while a descriptor is open, so the readers must
    // not go back to the path.
    QVERIFY(QFile::remove(path));
    QVERIFY(second->seek(50000));
    QByteArray one;
    QByteArray two;
    // The readers take turns with different block sizes, so a shared position would mix their
    // data. The first needs 7 reads and the second 13; reads after the end add nothing.
    while (!first->atEnd() || !second->atEnd()) {
      one += first->read(15360);
      two += second->read(4096);
    }
    QCOMPARE(one, content);
    QCOMPARE(two, content.mid(50000));
    QCOMPARE(first->read(10), QByteArray());

    // A reader may outlive the file it came from.
    const std::unique_ptr<QIODevice> third = opened.File->NewReader();
    // The third reader was made after the file's name was gone, and now loses its SourceFile too;
    // it must keep what it reads from open by itself.
    opened.File.reset();
    QCOMPARE(third->read(5), content.left(5));
  }

  void sourceFileReaderSeesAShrinkingFile() {
    QTemporaryDir folder;
    const QString path = folder.filePath("data.bin");
    {
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(QByteArray(1000, 'x'));
    }
    const SourceFile::Opened opened = SourceFile::Open(path);
    QVERIFY(opened.File);
    const std::unique_ptr<QIODevice> reader = opened.File->NewReader();
    // The reader exists before the file is cut, so the new size must be seen through a handle that
    // is already open.
    QVERIFY(QFile::resize(path, 10));
    QCOMPARE(opened.File->Size(), qint64(1000));  // as it was offered
    QCOMPARE(reader->size(), qint64(10));
    char buffer[100];
    // Asking for 100 bytes gives the 10 that remain, with no error and no padding. The gap to the
    // offered 1000 is how a caller can tell that the file shrank.
    QCOMPARE(reader->read(buffer, sizeof buffer), qint64(10));
  }
};

// Runs the tests with a core application only, so no display is needed. The include below brings
// in the generated meta-object code, which a Q_OBJECT class declared in a .cpp file needs in the
// same file.
QTEST_GUILESS_MAIN(AppHelpersTest)
#include "AppHelpersTest.moc"
