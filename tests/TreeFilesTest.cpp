// The parts of a transfer of several files and folders that touch the disk
// and the peer's manifest: the decoder against hostile manifests, the
// sender's scan of its paths, and the receiver's writer, which creates
// nothing outside its output folder.

#include "ComponentError.h"
#include "PacketFrame.h"
#include "TestSupport.h"
#include "TreeManifest.h"
#include "TreeScan.h"
#include "TreeWriter.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace vilkkula;

namespace {

// The array is returned by value, so a pointer from Local(path).constData() lives only until the
// end of the full expression. Call it inside the system call, as the tests do, and don't keep the
// pointer.
QByteArray Local(const QString& path) { return QFile::encodeName(path); }

// A file that cannot be opened gives a marker text instead of an empty array, so that comparing
// with an expected empty content fails when the file is missing.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot read)");
}

// The order matters: the mode is set after the file is closed, so that a read-only one such as
// 0444 cannot hinder the writing, and the times come last because writing changes them. An
// explicit chmod also keeps the umask out of the result. A failing QVERIFY or QCOMPARE here
// returns from this helper only by default; the calling test goes on.
void WriteFile(const QString& path, const QByteArray& bytes, mode_t mode, qint64 mtime) {
  QVERIFY(QDir().mkpath(QFileInfo(path).path()));
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  QCOMPARE(file.write(bytes), bytes.size());
  file.close();
  QCOMPARE(::chmod(Local(path).constData(), mode), 0);
  // Access time and modification time, in that order. The odd nanoseconds show whether the part
  // below a second survives a scan and a copy.
  const timespec times[2] = {{mtime, 123456789}, {mtime, 123456789}};
  QCOMPARE(::utimensat(AT_FDCWD, Local(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// For a folder that is to hold something, call this after its contents are in place: adding an
// entry changes the folder's modification time, and a mode such as 0555 keeps an ordinary user
// from adding any.
void MakeFolder(const QString& path, mode_t mode, qint64 mtime) {
  QVERIFY(QDir().mkpath(path));
  QCOMPARE(::chmod(Local(path).constData(), mode), 0);
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  QCOMPARE(::utimensat(AT_FDCWD, Local(path).constData(), times, 0), 0);
}

// Size and times stay at the defaults of TreeEntry; tests that need other values set them on the
// returned entry.
TreeEntry Folder(std::vector<QByteArray> path) {
  TreeEntry entry;
  entry.Path = std::move(path);
  entry.Kind = TreeEntryKind::Folder;
  entry.Mode = 0755;
  return entry;
}

// Kind and mode are left at the defaults of TreeEntry, which stand for a file here. The size is
// only what the manifest claims; no bytes need exist.
TreeEntry File(std::vector<QByteArray> path, qint64 size = 0) {
  TreeEntry entry;
  entry.Path = std::move(path);
  entry.Size = size;
  return entry;
}

// A manifest whose totals and top-level names match its entries.
TreeManifest Consistent(std::vector<TreeEntry> entries) {
  // For kuvat, kuvat/kesä.jpg of 5 bytes, kuvat/tyhjä and muistio.txt of 7 bytes this gives a
  // total of 12 and the top names kuvat and muistio.txt, in entry order. Bad entries are summed as
  // they are, so a size of -1 gives a total of -1 and the row fails for its size, not for a wrong
  // sum.
  TreeManifest manifest;
  for (const TreeEntry& entry : entries) {
    manifest.TotalSize += entry.Size;
    if (entry.Path.size() == 1) manifest.TopNames.push_back(entry.Path.front());
  }
  // Moved only after the loop, which still reads the entries.
  manifest.Entries = std::move(entries);
  return manifest;
}

// Every path beneath folder, with "/" for a folder, links as "->".
QStringList Listing(const QString& folder) {
  QStringList paths;
  // QDir::System brings in broken links, pipes and sockets, and Hidden the dot files, so that a
  // stray entry of such a kind shows up too. Links to folders are listed but not entered, as
  // FollowSymlinks is not given.
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo info = it.nextFileInfo();
    // The link test must come first: isDir looks through a link, so a link to a folder would
    // otherwise be shown as a folder.
    paths << QDir(folder).relativeFilePath(info.filePath()) + (info.isSymLink() ? "->" : info.isDir() ? "/" : "");
  }
  // The iterator promises no order; sorting lets two listings be compared directly.
  paths.sort();
  return paths;
}

// Copies every file of a scan through the writer, as a receiver would.
QString WriteAll(TreeWriter& writer, const TreeScan& scan) {
  // One index serves the manifest's entries, the scan's sources and the writer, so folders are
  // skipped without renumbering: with a folder at 0, the first file is opened as 1. The first
  // error text ends the copy, and an empty string means that all went well, Finish included.
  for (qsizetype index = 0; index < qsizetype(scan.Manifest.Entries.size()); ++index) {
    if (!scan.Manifest.Entries[index].IsFile()) continue;
    QFile source(QFile::decodeName(scan.Sources[index]));
    if (!source.open(QIODevice::ReadOnly)) return source.errorString();
    const QByteArray bytes = source.readAll();
    if (QString error = writer.Open(index, 0); !error.isEmpty()) return error;
    if (QString error = writer.Write(bytes.constData(), bytes.size()); !error.isEmpty()) return error;
    if (QString error = writer.Complete(); !error.isEmpty()) return error;
  }
  return writer.Finish();
}

// What the tests compare between a source and its copy. Mode is the whole st_mode, so comparing it
// compares the type of the entry as well as its permission bits.
struct Status {
  mode_t Mode = 0;
  timespec MTime{};
  qint64 Size = 0;
};
// lstat describes a link itself, not its target. A failing call gives all zeros, so two missing
// paths would look alike: compare the listings first.
Status StatusOf(const QString& path) {
  struct stat status {};
  if (::lstat(Local(path).constData(), &status) != 0) return {};
  return {status.st_mode, status.st_mtim, status.st_size};
}

}  // namespace

// Qt Test runs each private slot as a test, and one with a matching _data slot once per row. The
// tests that touch the disk make their own temporary folders, so no test depends on what another
// left behind.
class TreeFilesTest : public QObject {
  Q_OBJECT
 private slots:
  // The limit of 255 counts bytes, not characters, and the dots are refused only when they are the
  // whole name.
  void nameRules_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("good");
    QTest::newRow("plain") << QByteArray("kuvat") << true;
    QTest::newRow("finnish") << QByteArray("kesä 2024.jpg") << true;
    QTest::newRow("dots inside") << QByteArray("..a..") << true;
    QTest::newRow("255 bytes") << QByteArray(255, 'x') << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("dot") << QByteArray(".") << false;
    QTest::newRow("dot dot") << QByteArray("..") << false;
    QTest::newRow("slash") << QByteArray("a/b") << false;
    QTest::newRow("absolute") << QByteArray("/etc") << false;
    // The length is given because a plain C string would end at the nul and leave "a", which is a
    // good name.
    QTest::newRow("nul") << QByteArray("a\0b", 3) << false;
    QTest::newRow("newline") << QByteArray("a\nb") << false;
    // A terminal would obey this sequence and clear the screen if the name were printed as it is.
    QTest::newRow("escape") << QByteArray("a\x1b[2Jb") << false;
    QTest::newRow("delete") << QByteArray("a\x7f") << false;
    // These two bytes are valid UTF-8 for U+009B, a control character. A check for bytes below
    // 0x20 alone would let it through.
    QTest::newRow("C1 control") << QByteArray("a\xc2\x9b") << false;
    QTest::newRow("256 bytes") << QByteArray(256, 'x') << false;
    QTest::newRow("300 bytes") << QByteArray(300, 'x') << false;
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe") << false;
  }
  void nameRules() {
    QFETCH(QByteArray, name);
    QFETCH(bool, good);
    // TreeNameProblem answers with a text that tells what is wrong, empty for a good name.
    QCOMPARE(TreeNameProblem(name).isEmpty(), good);
  }

  void manifestRoundTrip() {
    TreeEntry file = File({"kuvat", "kesä.jpg"}, 5);
    file.Mode = 0640;
    file.MTimeSeconds = -86400;  // before 1970
    // The largest value allowed: one more is refused as a row of hostileManifests.
    file.MTimeNanoseconds = 999999999;
    const TreeManifest manifest =
        Consistent({Folder({"kuvat"}), file, Folder({"kuvat", "tyhjä"}), File({"muistio.txt"}, 7)});
    const QByteArray payload = EncodeTreeManifest(manifest);
    const TreeManifest decoded = DecodeTreeManifest(payload);
    // Comparing the encoded bytes covers each field the encoder writes; the checks below then pin
    // some decoded values, so that an encoder and a decoder wrong in the same way don't pass
    // together.
    QCOMPARE(EncodeTreeManifest(decoded), payload);
    QCOMPARE(decoded.TotalSize, 12);
    QCOMPARE(decoded.FileCount(), 2);
    QCOMPARE(decoded.TopNames, (std::vector<QByteArray>{"kuvat", "muistio.txt"}));
    QCOMPARE(decoded.Entries[1].Joined(), QByteArray("kuvat/kesä.jpg"));
    QCOMPARE(decoded.Entries[1].MTimeSeconds, -86400);
    QCOMPARE(decoded.Entries[1].MTimeNanoseconds, 999999999u);
    QCOMPARE(decoded.Entries[1].Mode, 0640u);
    // The units go by 1024: 12582912 bytes are exactly 12 Mt and 0 t. A count of one takes the
    // singular word, as the next check shows.
    QCOMPARE(TreeTotalsText(3, 12 * 1024 * 1024), QStringLiteral("3 tiedostoa, 12 Mt 0 t"));
    QCOMPARE(TreeTotalsText(1, 5), QStringLiteral("1 tiedosto, 5 t"));
  }

  // What a hostile sender may list: each is refused whole by the decoder,
  // and the writer, given it without the decoder, writes nothing anywhere.
  void hostileManifests_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("pathProblem");  // the writer too must refuse it
    const auto row = [](const char* name, const TreeManifest& manifest, bool pathProblem) {
      QTest::newRow(name) << EncodeTreeManifest(manifest) << pathProblem;
    };
    // The file would name the parent of the output folder itself.
    row("dot dot at the top", Consistent({File({".."}, 1)}), true);
    row("dot dot inside", Consistent({Folder({"a"}), Folder({"a", ".."}), File({"a", "..", "x"})}), true);
    row("dot", Consistent({Folder({"a"}), File({"a", "."})}), true);
    row("absolute path", Consistent({File({"/etc/passwd"})}), true);
    // Joined with slashes, these names would read /etc/passwd, an absolute path made of an empty
    // first part.
    row("empty first name", Consistent({File({"", "etc", "passwd"})}), true);
    row("slash in a name", Consistent({Folder({"a"}), File({"a", "../../x"})}), true);
    row("nul", Consistent({File({QByteArray("x\0y", 3)})}), true);
    row("control character", Consistent({File({"x\ry"})}), true);
    row("300-byte name", Consistent({File({QByteArray(300, 'n')})}), false);  // not even encodable: below
    row("file and folder of one name", Consistent({Folder({"a"}), File({"a"})}), false);
    row("folder and file of one name", Consistent({File({"a"}), Folder({"a"})}), false);
    row("the same file twice", Consistent({Folder({"a"}), File({"a", "x"}), File({"a", "x"})}), false);
    row("child before its folder", Consistent({File({"a", "x"}), Folder({"a"})}), false);
    row("child of a file", Consistent({File({"a"}), File({"a", "x"})}), false);
    // The folder a is listed but a/b is not, so the file has no parent to go into.
    row("folder never listed", Consistent({Folder({"a"}), File({"a", "b", "x"})}), false);
    TreeEntry setuid = File({"x"});
    // The 04000 bit lies above the plain permission bits 0777, as does 01000 in the sticky row
    // below.
    setuid.Mode = 04755;
    row("setuid", Consistent({setuid}), false);
    TreeEntry sticky = Folder({"x"});
    sticky.Mode = 01777;
    row("sticky", Consistent({sticky}), false);
    TreeEntry nanoseconds = File({"x"});
    nanoseconds.MTimeNanoseconds = 1000000000;
    row("nanoseconds past a second", Consistent({nanoseconds}), false);
    row("negative size", Consistent({File({"x"}, -1)}), false);
    TreeEntry folderSize = Folder({"x"});
    // Consistent adds the 10 to the total as well, so the sum agrees and only the folder's own
    // size is wrong.
    folderSize.Size = 10;
    row("folder with a size", Consistent({folderSize}), false);
    TreeManifest total = Consistent({File({"x"}, 10)});
    total.TotalSize = 5;
    row("total not the sum", total, false);
    TreeManifest tops = Consistent({File({"x"}), File({"y"})});
    // The entries still come as x, y while the top names now say y, x.
    std::swap(tops.TopNames[0], tops.TopNames[1]);
    row("top-level names out of order", tops, false);
    TreeManifest missingTop = Consistent({File({"x"})});
    missingTop.TopNames.clear();
    row("top-level name missing", missingTop, false);
    TreeManifest extraTop = Consistent({File({"x"})});
    extraTop.TopNames.push_back("y");
    row("top-level name too many", extraTop, false);
    TreeEntry unknownKind = File({"x"});
    unknownKind.Kind = TreeEntryKind(7);
    row("unknown kind", Consistent({unknownKind}), false);
    QByteArray flags = EncodeTreeManifest(Consistent({File({"x"})}));
    // The first four bytes are the flags, lowest byte first, so 8 in the second byte sets 0x800.
    flags[1] = 8;  // a flag no version defines
    QTest::newRow("unknown flags") << flags << false;
    QTest::newRow("bytes after the entries") << EncodeTreeManifest(Consistent({File({"x"})})) + "z" << false;
    // An entry ends with its eight-byte size, so the decoder runs out of bytes within the last
    // field.
    QTest::newRow("cut short") << EncodeTreeManifest(Consistent({File({"x"}, 3)})).chopped(1) << false;
    QByteArray count;
    AppendInt32LE(count, 0);
    // Read as unsigned, -1 is 4294967295. A decoder that reserved room by this count before
    // comparing it with the bytes left would ask for a huge amount of memory.
    AppendInt32LE(count, -1);  // four billion entries in a few bytes
    AppendInt64LE(count, 0);
    AppendInt32LE(count, 0);
    QTest::newRow("count beyond the payload") << count << false;
    QByteArray depth = EncodeTreeManifest(Consistent({File({"x"})}));
    // Flags, count, total and number of top names take 4 + 4 + 8 + 4 = 20 bytes. The top name's
    // length is at 20, its x at 21, the entry's kind at 22 and so its depth at 23. A change to the
    // layout moves this offset.
    depth[23] = 0;  // the entry's depth: no name at all
    QTest::newRow("no name") << depth << false;
  }
  void hostileManifests() {
    QFETCH(QByteArray, payload);
    QFETCH(bool, pathProblem);
    QVERIFY_THROWS_EXCEPTION(ComponentError, DecodeTreeManifest(payload));
    // The other rows break rules about order, modes or sums, which are checked against the decoder
    // only.
    if (!pathProblem) return;

    QTemporaryDir root;
    // The output lies two levels down, so that a name such as ../../x would land inside root,
    // where the listing below would show it.
    QVERIFY(QDir(root.path()).mkpath("deep/output"));
    const QString output = root.filePath("deep/output");
    // Built as the encoder had it, names unchecked.
    TreeManifest raw;
    // The fields must be read in the order in which the encoder writes them. Nothing is checked
    // here on purpose, since DecodeTreeManifest would throw before the writer saw the names.
    PayloadReader reader(payload);
    reader.ReadInt32();
    const quint32 count = quint32(reader.ReadInt32());
    raw.TotalSize = reader.ReadInt64();
    const quint32 tops = quint32(reader.ReadInt32());
    // The length byte is the argument of ReadBytes, so it is read before the bytes it counts.
    for (quint32 top = 0; top < tops; ++top) raw.TopNames.push_back(reader.ReadBytes(reader.ReadByte()));
    for (quint32 index = 0; index < count; ++index) {
      TreeEntry entry;
      entry.Kind = TreeEntryKind(reader.ReadByte());
      const int levels = reader.ReadByte();
      for (int level = 0; level < levels; ++level) entry.Path.push_back(reader.ReadBytes(reader.ReadByte()));
      entry.Mode = quint32(reader.ReadInt32());
      entry.MTimeSeconds = reader.ReadInt64();
      entry.MTimeNanoseconds = quint32(reader.ReadInt32());
      entry.Size = reader.ReadInt64();
      raw.Entries.push_back(entry);
    }
    TreeWriter::Created created = TreeWriter::Create(output, raw, true);
    QVERIFY(!created.Writer);
    QVERIFY(!created.Error.isEmpty());
    // Even the good folder "a", listed before the bad name in several rows, must not appear: the
    // whole manifest is checked before anything is made.
    QCOMPARE(Listing(root.path()), (QStringList{"deep/", "deep/output/"}));
  }

  // The writer checks the names itself, whoever decoded the manifest.
  void writerRefusesBadNamesItself() {
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath("output"));
    // A name's length travels as one byte, so 300 bytes cannot come through a payload; only a
    // manifest handed straight to Create can test them.
    for (const QByteArray& name : {QByteArray(300, 'n'), QByteArray(".."), QByteArray("a/../../x"), QByteArray()}) {
      // Each bad name is tried as a file at the top and as a folder below a good one.
      for (const TreeManifest& manifest : {Consistent({File({name})}), Consistent({Folder({"a"}), Folder({"a", name})})}) {
        TreeWriter::Created created = TreeWriter::Create(root.filePath("output"), manifest, true);
        QVERIFY(!created.Writer);
      }
    }
    QCOMPARE(Listing(root.path()), QStringList{"output/"});
  }

  // A tree with every kind of entry: what goes and what is skipped, and why.
  void scanListsWhatGoesAndSkipsTheRest() {
    QTemporaryDir folder;
    const QString top = folder.filePath("kuvat");
    MakeFolder(top + "/tyhjä", 0700, 1000000000);
    WriteFile(top + "/ohjelma.sh", "#!/bin/sh\n", 0755, 1200000000);
    WriteFile(top + "/b/luku.txt", "vain luku", 0444, 1300000000);
    QCOMPARE(::symlink("/etc/passwd", Local(top + "/linkki")), 0);
    QCOMPARE(::mkfifo(Local(top + "/putki").constData(), 0600), 0);
    // Binding a Unix socket leaves an entry in the folder that outlives the descriptor closed
    // below, and that is what the scan meets.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = Local(top + "/pistoke");
    // The path must be shorter than sun_path. The structure was zeroed, so the text ends with a
    // nul without one being copied.
    std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
    QCOMPARE(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(socket);
    WriteFile(folder.filePath("muistio.txt"), "muistiin", 0640, 1400000000);
    // This link is itself given to ScanTree as a path to send, unlike kuvat/linkki, which the scan
    // finds inside a folder.
    QCOMPARE(::symlink("kuvat", Local(folder.filePath("linkki-ylös")).constData()), 0);

    const TreeScan scan = ScanTree({top, folder.filePath("muistio.txt"), folder.filePath("linkki-ylös")});
    QVERIFY2(scan.Error.isEmpty(), qPrintable(scan.Error));
    QStringList listed;
    for (const TreeEntry& entry : scan.Manifest.Entries) {
      listed << QString::fromUtf8(entry.Joined()) + (entry.IsFile() ? "" : "/");
    }
    // A folder comes before what it holds, as the decoder demands, and the names within kuvat are
    // in sorted order whatever order the disk gives.
    QCOMPARE(listed, (QStringList{"kuvat/", "kuvat/b/", "kuvat/b/luku.txt", "kuvat/ohjelma.sh", "kuvat/tyhjä/",
                                  "muistio.txt"}));
    // The skipped link leaves no top name behind.
    QCOMPARE(scan.Manifest.TopNames, (std::vector<QByteArray>{"kuvat", "muistio.txt"}));
    // The sizes of ohjelma.sh, luku.txt and muistio.txt: 27 bytes in all.
    QCOMPARE(scan.Manifest.TotalSize, 10 + 9 + 8);
    QCOMPARE(scan.Manifest.Entries[3].Mode, 0755u);
    QCOMPARE(scan.Manifest.Entries[3].MTimeSeconds, 1200000000);
    QCOMPARE(scan.Manifest.Entries[3].MTimeNanoseconds, 123456789u);
    QStringList skipped;
    for (const TreeSkipped& skip : scan.Skipped) skipped << QFileInfo(skip.Path).fileName() + ": " + skip.Reason;
    // Sorting makes the positions below certain: "linkki-ylös" comes before "linkki:" because a
    // hyphen sorts before a colon.
    skipped.sort();
    QCOMPARE(skipped.size(), 4);
    QVERIFY(skipped[0].startsWith("linkki-ylös: symbolinen linkki"));
    QVERIFY(skipped[1].startsWith("linkki: symbolinen linkki"));
    QVERIFY(skipped[2].startsWith("pistoke: pistoke"));
    QVERIFY(skipped[3].startsWith("putki: nimetty putki"));
    // What it lists is what a receiver takes.
    QCOMPARE(EncodeTreeManifest(DecodeTreeManifest(EncodeTreeManifest(scan.Manifest))),
             EncodeTreeManifest(scan.Manifest));
  }

  void scanRefusesTwoPathsOfOneNameAndNothingToSend() {
    QTemporaryDir folder;
    WriteFile(folder.filePath("a/x"), "1", 0644, 1);
    WriteFile(folder.filePath("b/x"), "2", 0644, 1);
    // Both files would arrive under the top name x, since only the last part of a given path is
    // sent.
    QVERIFY(!ScanTree({folder.filePath("a/x"), folder.filePath("b/x")}).Error.isEmpty());
    QVERIFY(!ScanTree({folder.filePath("puuttuu")}).Error.isEmpty());
    QCOMPARE(::symlink("a", Local(folder.filePath("l")).constData()), 0);
    // Skipping a link is no error in itself, but here nothing is left to send, and that is one.
    const TreeScan onlyLink = ScanTree({folder.filePath("l")});
    QVERIFY(!onlyLink.Error.isEmpty());
    QVERIFY(onlyLink.Manifest.Entries.empty());
  }

  // The writer recreates a scanned tree: contents, bits and times, empty
  // folders, a folder without write permission included.
  void writerRecreatesTheTree() {
    QTemporaryDir source;
    QTemporaryDir output;
    const QString top = source.filePath("projekti");
    WriteFile(top + "/src/main.c", "int main(void) { return 0; }\n", 0644, 1500000000);
    WriteFile(top + "/run", "#!/bin/sh\n", 0750, 1500000001);
    WriteFile(top + "/lukittu/salaisuus", "", 0400, 1500000002);
    MakeFolder(top + "/tyhjä", 0755, 1500000003);
    // The folders get their modes and times after their contents, and the top one last: creating
    // tyhjä changes the time of projekti, and 0555 would keep salaisuus from being made.
    MakeFolder(top + "/lukittu", 0555, 1500000004);
    MakeFolder(top + "/src", 0700, 1500000005);
    MakeFolder(top, 0750, 1500000006);
    const TreeScan scan = ScanTree({top});
    QVERIFY2(scan.Error.isEmpty(), qPrintable(scan.Error));

    TreeWriter::Created created = TreeWriter::Create(output.path(), scan.Manifest, false);
    QVERIFY2(created.Writer, qPrintable(created.Error));
    QCOMPARE(WriteAll(*created.Writer, scan), QString());
    // Equal listings must be shown first, since the loop below walks the source's paths and would
    // not notice an extra one in the output.
    QCOMPARE(Listing(output.path()), Listing(source.path()));
    for (const QString& path : Listing(source.path())) {
      const QString relative = path.endsWith('/') ? path.chopped(1) : path;
      const Status want = StatusOf(source.filePath(relative));
      const Status got = StatusOf(output.filePath(relative));
      QCOMPARE(got.Mode, want.Mode);
      QCOMPARE(got.MTime.tv_sec, want.MTime.tv_sec);
      QCOMPARE(got.MTime.tv_nsec, want.MTime.tv_nsec);
      if (!path.endsWith('/')) QCOMPARE(ReadAll(output.filePath(relative)), ReadAll(source.filePath(relative)));
    }
    ::chmod(Local(output.filePath("projekti/lukittu")).constData(), 0755);  // so that it can be cleaned up
    ::chmod(Local(source.filePath("projekti/lukittu")).constData(), 0755);
  }

  // Files stay NAME.part until they are checked, and one that fails goes.
  void writerKeepsPartUntilComplete() {
    QTemporaryDir output;
    const TreeManifest manifest = Consistent({Folder({"k"}), File({"k", "a"}, 3), File({"k", "b"}, 3)});
    TreeWriter::Created created = TreeWriter::Create(output.path(), manifest, false);
    QVERIFY2(created.Writer, qPrintable(created.Error));
    TreeWriter& writer = *created.Writer;
    // Index 0 is the folder k, so a is 1 and b is 2.
    QCOMPARE(writer.Open(1, 0), QString());
    QCOMPARE(writer.Write("ab", 2), QString());
    // Only a has a part file: b gets none before it is opened.
    QCOMPARE(Listing(output.path()), (QStringList{"k/", "k/a.part"}));
    // After a break it goes on where its owner says, never beyond.
    QCOMPARE(writer.Open(1, 1), QString());
    // Going on from offset 1 keeps the "a" of "ab" and drops the "b", so the file ends up as
    // "axy".
    QCOMPARE(writer.Write("xy", 2), QString());
    QCOMPARE(writer.Complete(), QString());
    QCOMPARE(ReadAll(output.filePath("k/a")), QByteArray("axy"));
    QVERIFY(!writer.Open(2, 1).isEmpty());  // nothing of b to go on with
    QCOMPARE(writer.Open(2, 0), QString());
    QCOMPARE(writer.Write("bad", 3), QString());
    // Discard removes the part file of b. Finish still succeeds after it, and the listing shows
    // neither b nor b.part.
    writer.Discard();
    QCOMPARE(writer.Finish(), QString());
    QCOMPARE(Listing(output.path()), (QStringList{"k/", "k/a"}));
  }

  // A folder may hold "x" and "x.part" both, in either order: each file's
  // part name is one no entry has.
  void aFileNamedLikeAPartIsKept() {
    QTemporaryDir output;
    // The plain part name of x is taken by an entry, and so is x.part~2, so a writer that tried
    // only those two would run into another file of the manifest.
    const TreeManifest manifest = Consistent({Folder({"k"}), File({"k", "x.part"}, 1), File({"k", "x"}, 1),
                                              File({"k", "x.part~2"}, 1), File({"x.part"}, 1), File({"x"}, 1)});
    TreeWriter::Created created = TreeWriter::Create(output.path(), manifest, false);
    QVERIFY2(created.Writer, qPrintable(created.Error));
    // The first item stands for the folder at index 0, so that contents and entries share their
    // indices.
    const char* const contents[] = {"", "A", "B", "C", "D", "E"};
    for (const qsizetype index : {1, 2, 3, 4, 5}) {
      QCOMPARE(created.Writer->Open(index, 0), QString());
      QCOMPARE(created.Writer->Write(contents[index], 1), QString());
      QCOMPARE(created.Writer->Complete(), QString());
    }
    QCOMPARE(created.Writer->Finish(), QString());
    // Had two files shared a part name, one would have lost its bytes or carried the other's; the
    // distinct letters show which.
    QCOMPARE(ReadAll(output.filePath("k/x.part")), QByteArray("A"));
    QCOMPARE(ReadAll(output.filePath("k/x")), QByteArray("B"));
    QCOMPARE(ReadAll(output.filePath("k/x.part~2")), QByteArray("C"));
    QCOMPARE(ReadAll(output.filePath("x.part")), QByteArray("D"));
    QCOMPARE(ReadAll(output.filePath("x")), QByteArray("E"));
    QCOMPARE(Listing(output.path()), (QStringList{"k/", "k/x", "k/x.part", "k/x.part~2", "x", "x.part"}));
  }

  void takenNamesGetNewOnes_data() {
    QTest::addColumn<bool>("overwrite");
    QTest::newRow("new names") << false;
    QTest::newRow("overwrite") << true;
  }
  void takenNamesGetNewOnes() {
    QFETCH(bool, overwrite);
    QTemporaryDir output;
    QVERIFY(QDir(output.path()).mkpath("kuvat"));
    WriteFile(output.filePath("kuvat/vanha.jpg"), "vanha", 0644, 1);
    WriteFile(output.filePath("kuva.jpg"), "vanha", 0644, 1);
    // Nothing called muistio exists, but its part name is taken. Without overwriting that alone
    // gives the file a new name; with it, the old part file is used up and gone from the listing.
    WriteFile(output.filePath("muistio.part"), "vanha", 0644, 1);
    const TreeManifest manifest = Consistent({Folder({"kuvat"}), File({"kuvat", "uusi.jpg"}, 4), File({"kuva.jpg"}, 4),
                                              File({"muistio"}, 4), File({"kuva (2).jpg"}, 4)});
    TreeWriter::Created created = TreeWriter::Create(output.path(), manifest, overwrite);
    QVERIFY2(created.Writer, qPrintable(created.Error));
    TreeWriter& writer = *created.Writer;
    for (const qsizetype index : {1, 2, 3, 4}) {
      QCOMPARE(writer.Open(index, 0), QString());
      QCOMPARE(writer.Write("uusi", 4), QString());
      QCOMPARE(writer.Complete(), QString());
    }
    QCOMPARE(writer.Finish(), QString());
    if (overwrite) {
      QCOMPARE(writer.TopNames(), manifest.TopNames);
      // Overwriting merges into the existing folder: vanha.jpg stays beside uusi.jpg.
      QCOMPARE(Listing(output.path()), (QStringList{"kuva (2).jpg", "kuva.jpg", "kuvat/", "kuvat/uusi.jpg",
                                                    "kuvat/vanha.jpg", "muistio"}));
      QCOMPARE(ReadAll(output.filePath("kuva.jpg")), QByteArray("uusi"));
      return;
    }
    // "kuva (2).jpg" is the manifest's own: the renamed one skips it.
    QCOMPARE(writer.TopNames(),
             (std::vector<QByteArray>{"kuvat (2)", "kuva (3).jpg", "muistio (2)", "kuva (2).jpg"}));
    // PathOf gives the place after renaming, so a file follows its top folder from kuvat to "kuvat
    // (2)".
    QCOMPARE(writer.PathOf(1), QDir(output.path()).filePath("kuvat (2)/uusi.jpg"));
    QCOMPARE(ReadAll(output.filePath("kuva.jpg")), QByteArray("vanha"));
    QCOMPARE(ReadAll(output.filePath("kuvat (2)/uusi.jpg")), QByteArray("uusi"));
  }

  // A link planted in the output folder is never followed: a taken name
  // gets a new one, and with overwriting the transfer is refused.
  void plantedLinkIsNeverFollowed_data() {
    QTest::addColumn<bool>("overwrite");
    QTest::newRow("new names") << false;
    QTest::newRow("overwrite") << true;
  }
  void plantedLinkIsNeverFollowed() {
    QFETCH(bool, overwrite);
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath("output"));
    QVERIFY(QDir(root.path()).mkpath("outside"));
    const QString output = root.filePath("output");
    // A relative link is resolved from the folder that holds it, so this leads to root/outside.
    QCOMPARE(::symlink("../outside", Local(output + "/kuvat").constData()), 0);
    // The target doesn't exist: creating the part file through this link would make it appear in
    // outside.
    QCOMPARE(::symlink("../outside/file", Local(output + "/muistio.part").constData()), 0);
    const TreeManifest manifest = Consistent({Folder({"kuvat"}), File({"kuvat", "x"}, 1), File({"muistio"}, 1)});
    TreeWriter::Created created = TreeWriter::Create(output, manifest, overwrite);
    if (overwrite) {
      QVERIFY(!created.Writer);
      QVERIFY(created.Error.contains("kuvat"));
    } else {
      QVERIFY2(created.Writer, qPrintable(created.Error));
      QCOMPARE(created.Writer->TopNames(), (std::vector<QByteArray>{"kuvat (2)", "muistio (2)"}));
      QCOMPARE(created.Writer->Open(1, 0), QString());
      // Completing without a Write leaves an empty x in "kuvat (2)", which the later checks rely
      // on.
      QCOMPARE(created.Writer->Complete(), QString());
      // A link swapped in for a folder while the transfer runs is no way
      // out either: the file goes where the folder really is, or nowhere.
      QVERIFY(QDir(output).rename("kuvat (2)", "pois"));
      QCOMPARE(::symlink("../outside", Local(output + "/kuvat (2)").constData()), 0);
      // Both outcomes are accepted. If Open succeeds, the writer has reached the real folder, now
      // called pois, and not the link that took its name.
      if (created.Writer->Open(1, 0).isEmpty()) {
        QCOMPARE(created.Writer->Write("y", 1), QString());
        QVERIFY(!created.Writer->Complete().isEmpty());  // x is there already: never replaced
        // ReadAll gives its marker for a missing file, so this shows that x is still in pois and
        // still empty.
        QCOMPARE(ReadAll(output + "/pois/x"), QByteArray());
      }
      // A writer that has let go of its folder finds the link on the way and stops there.
      TreeWriter::Created again = TreeWriter::Create(output, manifest, true);
      QVERIFY(!again.Writer);
    }
    // Checked for both rows: neither the folder link nor the part link let anything through.
    QCOMPARE(Listing(root.filePath("outside")), QStringList());
  }
};

// Makes a main with a QCoreApplication, so the tests run without a display. The .moc file is
// included because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TreeFilesTest)
#include "TreeFilesTest.moc"
