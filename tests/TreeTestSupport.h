#pragma once

// Helpers for the tests of transfers of several files and folders: trees
// made with given bits and times, and described for comparison.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace vilkkula::test {

inline constexpr qint64 kFixedTime = 1600000000;

// Sets the permission bits and both times of path (not following a link).
bool SetStatus(const QString& path, mode_t mode, qint64 seconds, long nanoseconds);
// Writes bytes to path, its folders made, with mode and time.
bool Put(const QString& path, const QByteArray& bytes, mode_t mode = 0644, qint64 seconds = kFixedTime);
// Every path beneath folder with its kind, bits, time and, for a file, its
// bytes' size, sorted.
QStringList Describe(const QString& folder);
// Whether every file beneath a has the same bytes at the same place beneath b.
bool SameContents(const QString& a, const QString& b);

}  // namespace vilkkula::test
