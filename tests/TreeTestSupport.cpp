/*
 * Builds files with exact permission bits and times for tests, and turns a folder into text lines
 * by which two trees can be compared. Put writes the bytes and then hands the path to SetStatus;
 * Describe reads the metadata back, and SameContents compares the bytes file by file.
 */
#include "TreeTestSupport.h"

#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

namespace vilkkula::test {

namespace {

QByteArray Local(const QString& path) { return QFile::encodeName(path); }

}  // namespace

bool SetStatus(const QString& path, mode_t mode, qint64 seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  return ::chmod(Local(path).constData(), mode) == 0 &&
         ::utimensat(AT_FDCWD, Local(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Put(const QString& path, const QByteArray& bytes, mode_t mode, qint64 seconds) {
  if (!QDir().mkpath(QFileInfo(path).path())) return false;
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) return false;
  // Closed before the times are set, since flushing buffered bytes later would move the
  // modification time to now.
  file.close();
  return SetStatus(path, mode, seconds, 250000000);
}

QStringList Describe(const QString& folder) {
  QStringList lines;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    struct stat status {};
    ::lstat(Local(path).constData(), &status);
    // A five-byte a.txt made by Put with its defaults gives "a.txt 100644 1600000000.250000000 5";
    // the octal mode carries the file type too. Other kinds get size 0, as a folder's own size
    // depends on the file system.
    lines << QStringLiteral("%1 %2 %3.%4 %5")
                 .arg(QDir(folder).relativeFilePath(path))
                 .arg(status.st_mode, 0, 8)
                 .arg(status.st_mtim.tv_sec)
                 .arg(status.st_mtim.tv_nsec)
                 .arg(S_ISREG(status.st_mode) ? status.st_size : 0);
  }
  // The iterator promises no order.
  lines.sort();
  return lines;
}

bool SameContents(const QString& a, const QString& b) {
  QDirIterator it(a, QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (ReadFile(path) != ReadFile(QDir(b).filePath(QDir(a).relativeFilePath(path)))) return false;
  }
  return true;
}

}  // namespace vilkkula::test
