#pragma once

// What a sender of several files and folders offers in one go: the count,
// the total size, the top-level names, then every folder and file with its
// path inside the transfer, permission bits, modification time and size.
// The receiver creates what it lists beneath its output folder, so the
// decoder takes nothing it could not create there safely: it is the first
// line against a hostile sender. docs/protocol.md gives the bytes.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <vector>

namespace vilkkula {

enum class TreeEntryKind : quint8 {
  Folder = 0,
  File = 1,
};

struct TreeEntry {
  // The path inside the transfer, one name per level; the first is a
  // top-level name. UTF-8.
  std::vector<QByteArray> Path;
  TreeEntryKind Kind = TreeEntryKind::File;
  quint32 Mode = 0644;    // read, write and execute bits only (0777)
  qint64 MTimeSeconds = 0;  // since 1970-01-01 UTC
  quint32 MTimeNanoseconds = 0;
  qint64 Size = 0;  // 0 for a folder

  bool IsFile() const { return Kind == TreeEntryKind::File; }
  // The path with "/" between its names, for messages and lookups.
  QByteArray Joined() const;
};

struct TreeManifest {
  qint64 TotalSize = 0;             // the sizes of all files added up
  std::vector<QByteArray> TopNames;  // the entries of one name, in their order
  std::vector<TreeEntry> Entries;    // every folder before what it holds

  qsizetype FileCount() const;
};

inline constexpr quint32 kTreeModeBits = 0777;
inline constexpr qsizetype kTreeMaxNameBytes = 255;
// A path the receiver still opens in one call (the system's PATH_MAX less a
// little for ".part").
inline constexpr qsizetype kTreeMaxPathBytes = 4000;
inline constexpr qsizetype kTreeMaxDepth = 255;
// Bounds what one offer makes a receiver hold and check (some tens of MiB
// at the most).
inline constexpr qsizetype kTreeMaxEntries = 200000;
inline constexpr qsizetype kTreeMaxManifestBytes = 16 * 1024 * 1024;

// Why name cannot be one level of a path (empty when it can): not empty,
// not "." or "..", no "/", NUL or other control character, at most 255
// bytes, and UTF-8.
QString TreeNameProblem(const QByteArray& name);

QByteArray EncodeTreeManifest(const TreeManifest& manifest);
// Raises ComponentError: "Stream read error" for a payload that ends before
// its fields do, otherwise a Finnish text saying what is wrong: a bad name,
// mode or time, a path whose parent is not a folder listed before it, the
// same path twice (a file and a folder of one name included), top-level
// names or a total that do not match the entries, or bytes after them.
TreeManifest DecodeTreeManifest(const QByteArray& payload);

// "3 tiedostoa, 12 Mt 0 t": the files and their total size, as told to a user.
QString TreeTotalsText(qsizetype files, qint64 totalSize);

}  // namespace vilkkula
