#include "SourceFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vilkkula {

namespace {

// Reads with pread at the device's own position, so readers never move each
// other, and unbuffered, so nothing is read ahead of what a packet takes.
class SourceReader final : public QIODevice {
 public:
  explicit SourceReader(std::shared_ptr<const void> owner, int fd) : m_owner(std::move(owner)), m_fd(fd) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }

  qint64 size() const override {
    struct stat status {};
    return ::fstat(m_fd, &status) == 0 ? qint64(status.st_size) : 0;
  }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    for (;;) {
      const ssize_t count = ::pread(m_fd, data, size_t(maxSize), off_t(pos()));
      if (count >= 0) return count;
      if (errno == EINTR) continue;
      setErrorString(qt_error_string(errno));
      return -1;
    }
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  const std::shared_ptr<const void> m_owner;  // keeps the descriptor open
  const int m_fd;
};

// What a file that cannot be sent is, in the user's words; empty for a
// regular file.
QString KindOf(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return QStringLiteral("kansio");
  if (S_ISFIFO(mode)) return QStringLiteral("nimetty putki (FIFO)");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("laite");
  if (S_ISSOCK(mode)) return QStringLiteral("pistoke");
  return QStringLiteral("erikoistiedosto");
}

// The kernel's own file systems show their files as regular files whose
// size says nothing of what reading them gives.
bool OnPseudoFileSystem(int fd) {
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return false;
  constexpr decltype(system.f_type) kPseudo[] = {
      PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEBUGFS_MAGIC, TRACEFS_MAGIC,  SECURITYFS_MAGIC,
      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,  EFIVARFS_MAGIC, PSTOREFS_MAGIC,
  };
  return std::find(std::begin(kPseudo), std::end(kPseudo), system.f_type) != std::end(kPseudo);
}

SourceFile::Opened CannotOpen(const QString& path, int error) {
  return {nullptr, SourceFile::Failure::CannotOpen,
          QStringLiteral("tiedostoa ei voi avata: %1 (%2)").arg(path, qt_error_string(error))};
}

SourceFile::Opened NotRegular(const QString& path, const QString& kind) {
  return {nullptr, SourceFile::Failure::NotRegularFile,
          QStringLiteral("%1 on %2 eikä tavallinen tiedosto; vain tavallisen tiedoston voi lähettää").arg(path, kind)};
}

}  // namespace

SourceFile::SourceFile(Key, int descriptor, QString path, qint64 size)
    : m_descriptor(std::make_shared<const FileDescriptor>(descriptor)), m_path(std::move(path)), m_size(size) {}

SourceFile::Opened SourceFile::Open(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  // Looked at before opening, since opening a device may itself do something.
  struct stat status {};
  if (::stat(native.constData(), &status) != 0) return CannotOpen(path, errno);
  if (const QString kind = KindOf(status.st_mode); !kind.isEmpty()) return NotRegular(path, kind);

  // Non-blocking, in case it became a FIFO meanwhile; the kind is checked
  // again on what was opened.
  const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return CannotOpen(path, errno);
  auto file = std::make_unique<SourceFile>(Key{}, fd, path, 0);  // closes fd on every way out
  if (::fstat(fd, &status) != 0) return CannotOpen(path, errno);
  if (const QString kind = KindOf(status.st_mode); !kind.isEmpty()) return NotRegular(path, kind);
  if (OnPseudoFileSystem(fd)) return NotRegular(path, QStringLiteral("järjestelmän näennäistiedosto"));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return CannotOpen(path, errno);
  file->m_size = qint64(status.st_size);
  return {std::move(file), Failure::None, {}};
}

std::unique_ptr<SourceFile> SourceFile::Share(int descriptor, const QString& path) {
  const int fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto file = std::make_unique<SourceFile>(Key{}, fd, path, 0);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return nullptr;
  file->m_size = qint64(status.st_size);
  return file;
}

std::unique_ptr<QIODevice> SourceFile::NewReader() const {
  return std::make_unique<SourceReader>(m_descriptor, m_descriptor->Get());
}

}  // namespace vilkkula
