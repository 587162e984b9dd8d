/*
 * Turns a list of folders and files into the bytes of an offer and back, with all the checking on
 * the decoding side. DecodeTreeManifest reads the header and the top-level names, then takes the
 * entries one at a time through ReadEntry and ReadName, which judge each on its own. What depends
 * on several entries, such as repeated paths, parents and totals, it checks itself in the same
 * pass. The first fault raises ComponentError, so a caller gets a whole manifest or none.
 */
#include "TreeManifest.h"

#include "ComponentError.h"
#include "FileUnit.h"
#include "PacketFrame.h"

#include <QHash>
#include <QStringDecoder>

#include <limits>

namespace vilkkula {

namespace {

// The bytes of the smallest entry: kind, one name of one byte, mode, time,
// size. Bounds the count a payload can claim before anything is allocated.
constexpr qsizetype kSmallestEntryBytes = 1 + 1 + 1 + 1 + 4 + 8 + 4 + 8;
constexpr quint32 kNanosecondsPerSecond = 1000000000;

[[noreturn]] void Refuse(const QString& why) { throw ComponentError(why); }

// The length goes out as one byte, so a name may have at most 255 bytes; the encoder does not
// check this.
void AppendName(QByteArray& out, const QByteArray& name) {
  out.append(char(quint8(name.size())));
  out.append(name);
}

QByteArray ReadName(PayloadReader& reader) {
  const QByteArray name = reader.ReadBytes(reader.ReadByte());
  if (const QString problem = TreeNameProblem(name); !problem.isEmpty()) {
    Refuse(QStringLiteral("luettelossa on kelvoton nimi: %1").arg(problem));
  }
  return name;
}

quint32 ReadCount(PayloadReader& reader, qsizetype most) {
  // A negative count turns into a huge unsigned one, -1 into 4294967295, and so fails the same
  // comparison.
  const quint32 count = quint32(reader.ReadInt32());
  if (count > quint32(most)) Refuse(QStringLiteral("luettelossa on liian monta kohdetta (%1)").arg(count));
  return count;
}

TreeEntry ReadEntry(PayloadReader& reader) {
  TreeEntry entry;
  const quint8 kind = reader.ReadByte();
  if (kind > quint8(TreeEntryKind::File)) Refuse(QStringLiteral("luettelossa on tuntematon kohde (%1)").arg(kind));
  entry.Kind = TreeEntryKind(kind);
  const quint8 depth = reader.ReadByte();
  // Later code takes the first and last name of the path, so there must be at least one.
  if (depth == 0) Refuse(QStringLiteral("luettelossa on kohde ilman nimeä"));
  qsizetype pathBytes = 0;
  entry.Path.reserve(depth);
  for (int level = 0; level < depth; ++level) {
    entry.Path.push_back(ReadName(reader));
    // One more for the separator: "a/bc" counts as 2 + 3 = 5 bytes.
    pathBytes += entry.Path.back().size() + 1;
  }
  if (pathBytes > kTreeMaxPathBytes) Refuse(QStringLiteral("luettelossa on liian pitkä polku"));
  entry.Mode = quint32(reader.ReadInt32());
  // Set-id and sticky bits are refused rather than masked off: 04755 leaves 04000 here. The
  // message shows the mode in octal.
  if (entry.Mode & ~kTreeModeBits) {
    Refuse(QStringLiteral("kohteella %1 on muita oikeuksia kuin luku, kirjoitus ja suoritus (%2)")
               .arg(QString::fromUtf8(entry.Joined()))
               .arg(entry.Mode, 0, 8));
  }
  entry.MTimeSeconds = reader.ReadInt64();
  entry.MTimeNanoseconds = quint32(reader.ReadInt32());
  // Read as unsigned, so a negative value is refused here too.
  if (entry.MTimeNanoseconds >= kNanosecondsPerSecond) {
    Refuse(QStringLiteral("kohteen %1 muutosaika on kelvoton").arg(QString::fromUtf8(entry.Joined())));
  }
  entry.Size = reader.ReadInt64();
  if (entry.Size < 0 || (!entry.IsFile() && entry.Size != 0)) {
    Refuse(QStringLiteral("kohteen %1 koko on kelvoton (%2)").arg(QString::fromUtf8(entry.Joined())).arg(entry.Size));
  }
  return entry;
}

}  // namespace

QByteArray TreeEntry::Joined() const {
  QByteArray joined;
  for (const QByteArray& name : Path) {
    // Names are never empty in a decoded path, so an empty result means the first name.
    if (!joined.isEmpty()) joined.append('/');
    joined.append(name);
  }
  return joined;
}

qsizetype TreeManifest::FileCount() const {
  qsizetype files = 0;
  for (const TreeEntry& entry : Entries) files += entry.IsFile() ? 1 : 0;
  return files;
}

QString TreeNameProblem(const QByteArray& name) {
  if (name.isEmpty()) return QStringLiteral("tyhjä nimi");
  if (name == "." || name == "..") return QStringLiteral("\"%1\"").arg(QString::fromLatin1(name));
  if (name.size() > kTreeMaxNameBytes) return QStringLiteral("yli %1 tavun nimi").arg(kTreeMaxNameBytes);
  for (const char byte : name) {
    if (byte == '/') return QStringLiteral("nimessä on \"/\"");
    // The cast matters where char is signed: the bytes of a UTF-8 letter such as "ä" would be
    // negative there and pass for control characters.
    if (quint8(byte) < 0x20 || byte == 0x7f) return QStringLiteral("nimessä on ohjausmerkki");
  }
  // Stateless makes a sequence cut off at the end of the name an error instead of something kept
  // for a next call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoder converts only when its result becomes a QString, so the type must be spelled out
  // here for hasError to tell about this name.
  const QString text = decoder(name);
  if (decoder.hasError()) return QStringLiteral("nimi ei ole UTF-8:aa");
  for (const QChar character : text) {
    // C1 controls, which a terminal would obey.
    if (character.unicode() >= 0x80 && character.unicode() < 0xa0) return QStringLiteral("nimessä on ohjausmerkki");
  }
  return {};
}

// Writes the fields in the order DecodeTreeManifest reads them and checks nothing. TotalSize and
// TopNames must already match the entries, and a path may have at most 255 names, its depth being
// one byte.
QByteArray EncodeTreeManifest(const TreeManifest& manifest) {
  QByteArray payload;
  AppendInt32LE(payload, 0);  // flags, none yet
  AppendInt32LE(payload, qint32(manifest.Entries.size()));
  AppendInt64LE(payload, manifest.TotalSize);
  AppendInt32LE(payload, qint32(manifest.TopNames.size()));
  for (const QByteArray& name : manifest.TopNames) AppendName(payload, name);
  for (const TreeEntry& entry : manifest.Entries) {
    payload.append(char(entry.Kind));
    payload.append(char(quint8(entry.Path.size())));
    for (const QByteArray& name : entry.Path) AppendName(payload, name);
    AppendInt32LE(payload, qint32(entry.Mode));
    AppendInt64LE(payload, entry.MTimeSeconds);
    AppendInt32LE(payload, qint32(entry.MTimeNanoseconds));
    AppendInt64LE(payload, entry.Size);
  }
  return payload;
}

TreeManifest DecodeTreeManifest(const QByteArray& payload) {
  if (payload.size() > kTreeMaxManifestBytes) Refuse(QStringLiteral("luettelo on liian suuri"));
  PayloadReader reader(payload);
  TreeManifest manifest;
  // No flags are defined: what a later version adds it agrees on first.
  if (reader.ReadInt32() != 0) Refuse(QStringLiteral("luettelossa on tuntemattomia lippuja"));
  // The smallest entry takes 28 bytes, so a payload of 280 bytes may claim 10 entries at most, and
  // the reserves below stay in proportion to what really came.
  const quint32 count = ReadCount(reader, std::min(kTreeMaxEntries, payload.size() / kSmallestEntryBytes));
  manifest.TotalSize = reader.ReadInt64();
  // Each top-level name needs an entry of its own, so there cannot be more names than entries.
  const quint32 topCount = ReadCount(reader, count);
  manifest.TopNames.reserve(topCount);
  for (quint32 index = 0; index < topCount; ++index) manifest.TopNames.push_back(ReadName(reader));

  // Each path once, and every parent a folder listed before what it holds.
  QHash<QByteArray, TreeEntryKind> seen;
  seen.reserve(count);
  manifest.Entries.reserve(count);
  qint64 total = 0;
  qsizetype top = 0;
  for (quint32 index = 0; index < count; ++index) {
    TreeEntry entry = ReadEntry(reader);
    const QByteArray joined = entry.Joined();
    if (seen.contains(joined)) {
      Refuse(QStringLiteral("luettelossa on kahdesti %1").arg(QString::fromUtf8(joined)));
    }
    if (entry.Path.size() == 1) {
      // Entries of one name must come in the order of TopNames; top is the next name awaited.
      if (top >= qsizetype(manifest.TopNames.size()) || manifest.TopNames[top] != entry.Path.front()) {
        Refuse(QStringLiteral("luettelon ylimmät nimet eivät vastaa sen kohteita"));
      }
      ++top;
    } else {
      // Cuts off the last name and its separator: "a/bc" is 4 bytes, less 2 and 1 leaves "a". As
      // the parent must have been seen already, the whole chain of folders above it has been
      // checked in turn.
      const QByteArray parent = joined.left(joined.size() - entry.Path.back().size() - 1);
      const auto found = seen.constFind(parent);
      if (found == seen.cend() || *found != TreeEntryKind::Folder) {
        Refuse(QStringLiteral("kohteen %1 kansiota ei ole luettelossa ennen sitä").arg(QString::fromUtf8(joined)));
      }
    }
    // Compared before adding, as a signed overflow would be undefined. Sizes are never negative
    // here, so the sum only grows.
    if (entry.Size > std::numeric_limits<qint64>::max() - total) Refuse(QStringLiteral("luettelon koko on kelvoton"));
    total += entry.Size;
    seen.insert(joined, entry.Kind);
    manifest.Entries.push_back(std::move(entry));
  }
  // Catches names left over for which no entry came; the loop sees only entries without a name.
  if (top != qsizetype(manifest.TopNames.size())) Refuse(QStringLiteral("luettelon ylimmät nimet eivät vastaa sen kohteita"));
  if (total != manifest.TotalSize) Refuse(QStringLiteral("luettelon kokonaiskoko ei vastaa sen tiedostoja"));
  if (reader.Remaining() != 0) Refuse(QStringLiteral("luettelon perässä on ylimääräistä"));
  return manifest;
}

QString TreeTotalsText(qsizetype files, qint64 totalSize) {
  // Finnish puts the noun in the partitive after every number but one, zero included.
  const QString count = files == 1 ? QStringLiteral("1 tiedosto") : QStringLiteral("%1 tiedostoa").arg(files);
  return QStringLiteral("%1, %2").arg(count, FileSizeText(totalSize));
}

}  // namespace vilkkula
