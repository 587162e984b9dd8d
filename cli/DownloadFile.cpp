#include "DownloadFile.h"

#include "DownloadLock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vilkkula::cli {

namespace {

constexpr mode_t kNewFileMode = 0666;  // narrowed by the user's umask

QString Reason(int error) { return qt_error_string(error); }

QString CreateError(const QString& path, int error) {
  return QStringLiteral("tiedostoa ei voi luoda: %1 (%2)").arg(path, Reason(error));
}

QString NotRegularError(const QString& path) {
  return QStringLiteral("%1 on olemassa eikä ole tavallinen tiedosto; siihen ei tallenneta").arg(path);
}

// Why a file under a peer's name could not be opened, in the user's terms:
// what is already there decides.
QString PeerNameError(const QString& path, const QByteArray& nativePath, int error) {
  struct stat status {};
  if (::lstat(nativePath.constData(), &status) != 0) return CreateError(path, error);
  if (S_ISLNK(status.st_mode)) return QStringLiteral("%1 on symbolinen linkki; sen kautta ei tallenneta").arg(path);
  if (!S_ISREG(status.st_mode)) return NotRegularError(path);
  if (error == EEXIST) {
    return QStringLiteral("tiedosto on jo olemassa: %1; jatka latausta valinnalla --resume tai korvaa "
                          "tiedosto valinnalla --overwrite")
        .arg(path);
  }
  return CreateError(path, error);
}

QString BusyError(const QString& path) {
  return QStringLiteral("tiedostoa %1 kirjoittaa jo toinen lataus; siihen ei tallenneta").arg(path);
}

}  // namespace

OpenedFile DownloadFile::Adopt(int descriptor, const QString& path) {
  return {std::make_unique<DownloadFile>(Key{}, descriptor, path), {}};
}

OpenedFile DownloadFile::AdoptLocked(int descriptor, const QString& path, const QString& busyError) {
  OpenedFile opened = Adopt(descriptor, path);
  if (!LockForDownload(descriptor)) return {nullptr, busyError};
  return opened;
}

OpenedFile DownloadFile::CreateUnderPeerName(const QString& path, bool overwrite) {
  const QByteArray native = QFile::encodeName(path);
  // O_NONBLOCK: a FIFO of that name must not hang the download; it is
  // refused below with everything else that is not a regular file.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (!overwrite) flags |= O_EXCL;
  const int descriptor = ::open(native.constData(), flags, kNewFileMode);
  if (descriptor < 0) return {nullptr, PeerNameError(path, native, errno)};
  OpenedFile opened = Adopt(descriptor, path);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return {nullptr, CreateError(path, errno)};
  if (!S_ISREG(status.st_mode)) return {nullptr, NotRegularError(path)};
  // Emptied only once no other download writes it.
  if (!LockForDownload(descriptor)) return {nullptr, BusyError(path)};
  if (overwrite && ::ftruncate(descriptor, 0) != 0) return {nullptr, CreateError(path, errno)};
  const int statusFlags = ::fcntl(descriptor, F_GETFL);
  if (statusFlags < 0 || ::fcntl(descriptor, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
    return {nullptr, CreateError(path, errno)};
  }
  return opened;
}

OpenedFile DownloadFile::CreateAt(const QString& path) {
  // Emptied only once no other download writes it.
  const int descriptor = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, kNewFileMode);
  if (descriptor < 0) return {nullptr, CreateError(path, errno)};
  OpenedFile opened = AdoptLocked(descriptor, path, BusyError(path));
  // As O_TRUNC would: a device named by the user is written as it is.
  struct stat status {};
  if (opened.File && ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && ::ftruncate(descriptor, 0) != 0) {
    return {nullptr, CreateError(path, errno)};
  }
  return opened;
}

OpenedFile DownloadFile::OpenForAppending(const QString& path) {
  const int descriptor = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (descriptor < 0) {
    return {nullptr, QStringLiteral("osittaista tiedostoa ei voi avata: %1 (%2)").arg(path, Reason(errno))};
  }
  return AdoptLocked(
      descriptor, path,
      QStringLiteral("osittaista tiedostoa %1 kirjoittaa jo toinen lataus; sitä ei voi nyt jatkaa").arg(path));
}

DownloadFile::~DownloadFile() { Close(); }

qint64 DownloadFile::Size() const {
  struct stat status {};
  return m_descriptor >= 0 && ::fstat(m_descriptor, &status) == 0 ? qint64(status.st_size) : -1;
}

QString DownloadFile::Write(const QByteArray& bytes) {
  if (m_descriptor < 0) return Reason(EBADF);
  const char* next = bytes.constData();
  qint64 left = bytes.size();
  // A write that the disk takes only in part is followed by one that says why.
  while (left > 0) {
    const ssize_t written = ::write(m_descriptor, next, size_t(left));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return Reason(errno);
    if (written == 0) return Reason(EIO);
    next += written;
    left -= written;
  }
  return {};
}

QString DownloadFile::Close() {
  if (m_descriptor < 0) return {};
  const int descriptor = std::exchange(m_descriptor, -1);
  return ::close(descriptor) == 0 ? QString() : Reason(errno);
}

}  // namespace vilkkula::cli
