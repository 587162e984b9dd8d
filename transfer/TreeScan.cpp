/*
 * Turns the paths a user gave into a flat manifest plus a parallel list of local paths. ScanTree
 * hands each path to one Walker, which checks its name and status and then descends depth first,
 * so a folder is listed before its contents. Two outcomes are kept apart: a skip leaves out one
 * path with its reason and the walk goes on, while a failure sets the scan's error and ends
 * everything. Entries and Sources grow together, since the upload looks up both by the same index.
 */
#include "TreeScan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vilkkula {

namespace {

QString ErrnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QString Shown(const QByteArray& local) { return QFile::decodeName(local); }

// Why a path that is neither a folder nor a regular file is not sent.
QString SkipReason(mode_t mode) {
  // Links show up here only because the status comes from lstat or AT_SYMLINK_NOFOLLOW; a plain
  // stat would describe the target.
  if (S_ISLNK(mode)) return QStringLiteral("symbolinen linkki; linkkejä ei seurata eikä lähetetä");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("laite; laitteita ei lähetetä");
  if (S_ISFIFO(mode)) return QStringLiteral("nimetty putki (FIFO); putkia ei lähetetä");
  if (S_ISSOCK(mode)) return QStringLiteral("pistoke; pistokkeita ei lähetetä");
  return QStringLiteral("erikoistiedosto; sitä ei lähetetä");
}

// Expects a folder or a regular file, which Add has made sure of: anything else would be labelled
// File. A folder's size is set to 0, whatever the file system reports for it.
TreeEntry EntryOf(std::vector<QByteArray> path, const struct stat& status) {
  TreeEntry entry;
  entry.Path = std::move(path);
  entry.Kind = S_ISDIR(status.st_mode) ? TreeEntryKind::Folder : TreeEntryKind::File;
  entry.Mode = quint32(status.st_mode) & kTreeModeBits;
  entry.MTimeSeconds = status.st_mtim.tv_sec;
  entry.MTimeNanoseconds = quint32(status.st_mtim.tv_nsec);
  entry.Size = entry.IsFile() ? status.st_size : 0;
  return entry;
}

class Walker {
 public:
  explicit Walker(TreeScan& scan) : m_scan(scan) {}

  // One path the user gave, under its own name.
  void Top(const QString& given) {
    // Made absolute and cleaned so that the last part is a real name: "photos/" gives "photos" and
    // "." gives the current folder's name. Only the root is left without one.
    const QString absolute = QDir::cleanPath(QFileInfo(given).absoluteFilePath());
    const QString name = QFileInfo(absolute).fileName();
    if (name.isEmpty()) {
      Fail(QStringLiteral("%1 ei kelpaa lähetettäväksi: sillä ei ole nimeä").arg(given));
      return;
    }
    const QByteArray local = QFile::encodeName(absolute);
    struct stat status {};
    if (::lstat(local.constData(), &status) != 0) {
      Fail(QStringLiteral("%1: %2").arg(given, ErrnoText(errno)));
      return;
    }
    const QByteArray wireName = name.toUtf8();
    // Only last names are compared, so /a/x and /b/x clash, as does one path given twice. A
    // skipped path never took its name, so it blocks nobody.
    if (m_topNames.contains(wireName)) {
      Fail(QStringLiteral("kaksi lähetettävää on samannimisiä: %1").arg(name));
      return;
    }
    if (Add(local, {wireName}, status)) {
      m_topNames.insert(wireName);
      m_scan.Manifest.TopNames.push_back(wireName);
    }
  }

  bool Failed() const { return !m_scan.Error.isEmpty(); }

 private:
  void Fail(const QString& error) {
    // The first error stays; later ones would only hide the cause.
    if (m_scan.Error.isEmpty()) m_scan.Error = error;
  }

  void Skip(const QByteArray& local, const QString& reason) { m_scan.Skipped.push_back({Shown(local), reason}); }

  // Lists one path and, for a folder, what it holds; false when it is skipped.
  bool Add(const QByteArray& local, std::vector<QByteArray> path, const struct stat& status) {
    if (Failed()) return false;
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
      Skip(local, SkipReason(status.st_mode));
      return false;
    }
    // Checking the last name is enough: the names above it passed when their folders were added.
    if (const QString problem = TreeNameProblem(path.back()); !problem.isEmpty()) {
      Skip(local, QStringLiteral("nimi ei kelpaa (%1)").arg(problem));
      return false;
    }
    qsizetype pathBytes = 0;
    // One extra byte for each name: "ab" and "c" count as 5.
    for (const QByteArray& name : path) pathBytes += name.size() + 1;
    if (qsizetype(path.size()) > kTreeMaxDepth || pathBytes > kTreeMaxPathBytes) {
      Skip(local, QStringLiteral("liian syvällä tai liian pitkä polku"));
      return false;
    }
    if (qsizetype(m_scan.Manifest.Entries.size()) >= kTreeMaxEntries) {
      // Fails rather than skips, so that a tree is never sent cut short at the limit.
      Fail(QStringLiteral("liian monta tiedostoa ja kansiota (enintään %1)").arg(kTreeMaxEntries));
      return false;
    }
    if (S_ISDIR(status.st_mode)) {
      // A folder that cannot be read is skipped whole, before it is listed.
      std::vector<std::pair<QByteArray, struct stat>> children;
      // The folder is read and closed before the descent, so nesting holds no descriptors open.
      if (const QString problem = ReadFolder(local, children); !problem.isEmpty()) {
        Skip(local, problem);
        return false;
      }
      m_scan.Manifest.Entries.push_back(EntryOf(path, status));
      m_scan.Sources.push_back(local);
      for (const auto& [name, childStatus] : children) {
        std::vector<QByteArray> childPath = path;
        childPath.push_back(name);
        // The result is ignored: a skipped child does not take its folder along, and after a
        // failure the remaining calls return at once.
        Add(local + '/' + name, std::move(childPath), childStatus);
      }
      return true;
    }
    m_scan.Manifest.Entries.push_back(EntryOf(std::move(path), status));
    m_scan.Manifest.TotalSize += status.st_size;
    m_scan.Sources.push_back(local);
    return true;
  }

  // The names in a folder, sorted, each with its status (links not followed).
  static QString ReadFolder(const QByteArray& local, std::vector<std::pair<QByteArray, struct stat>>& children) {
    // O_NOFOLLOW and O_DIRECTORY make the open fail if a link or a file has replaced the folder
    // since its status was taken.
    const int descriptor = ::open(local.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return QStringLiteral("kansiota ei voi lukea: %1").arg(ErrnoText(errno));
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(descriptor), ::closedir);
    if (!folder) {
      // Saved first because close may overwrite errno. The descriptor is closed by hand only here;
      // once fdopendir succeeds, closedir does it.
      const int error = errno;
      ::close(descriptor);
      return QStringLiteral("kansiota ei voi lukea: %1").arg(ErrnoText(error));
    }
    errno = 0;
    while (const dirent* item = ::readdir(folder.get())) {
      const QByteArray name(item->d_name);
      if (name == "." || name == "..") continue;
      struct stat status {};
      if (::fstatat(::dirfd(folder.get()), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      children.emplace_back(name, status);
      errno = 0;
    }
    if (errno != 0) return QStringLiteral("kansiota ei voi lukea: %1").arg(ErrnoText(errno));
    // readdir promises no order. Sorting by bytes ("B" before "a") lets an unchanged folder give
    // the same manifest, and so the same digest, each time.
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return {};
  }

  TreeScan& m_scan;
  QSet<QByteArray> m_topNames;
};

}  // namespace

TreeScan ScanTree(const QStringList& paths) {
  TreeScan scan;
  Walker walker(scan);
  for (const QString& path : paths) {
    walker.Top(path);
    if (walker.Failed()) break;
  }
  if (scan.Error.isEmpty() && scan.Manifest.Entries.empty()) {
    scan.Error = QStringLiteral("ei mitään lähetettävää: jokainen polku ohitettiin");
  }
  if (!scan.Error.isEmpty()) {
    // Drops what was listed before the failure; Skipped stays, so the caller can still show the
    // reasons.
    scan.Manifest = {};
    scan.Sources.clear();
  }
  return scan;
}

}  // namespace vilkkula
