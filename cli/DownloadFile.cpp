#include "DownloadFile.h"

#include "DownloadLock.h"
#include "ZeroRun.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vilkkula::cli {

namespace {

constexpr mode_t kNewFileMode = 0666;  // narrowed by the user's umask
// How long a write to an output that is not ready waits at a time before it
// asks again whether to give up.
constexpr int kWriteWaitSliceMs = 100;

QString Reason(int error) { return qt_error_string(error); }

QString CreateError(const QString& path, int error) {
  return QCoreApplication::translate("DownloadFile", "cannot create the file: %1 (%2)").arg(path, Reason(error));
}

QString NotRegularError(const QString& path) {
  return QCoreApplication::translate("DownloadFile", "%1 exists and is not a regular file; nothing is saved into it")
      .arg(path);
}

// Opened with O_NONBLOCK, so that a FIFO could not hold open(); a regular
// file is written plainly from then on.
bool ClearNonBlocking(int descriptor) {
  const int statusFlags = ::fcntl(descriptor, F_GETFL);
  return statusFlags >= 0 && ::fcntl(descriptor, F_SETFL, statusFlags & ~O_NONBLOCK) == 0;
}

bool IsFifo(const QByteArray& nativePath) {
  struct stat status {};
  return ::stat(nativePath.constData(), &status) == 0 && S_ISFIFO(status.st_mode);
}

bool ExistsAndIsNotRegular(const QByteArray& nativePath) {
  struct stat status {};
  return ::stat(nativePath.constData(), &status) == 0 && !S_ISREG(status.st_mode);
}

// Why a file under a peer's name could not be opened, in the user's terms:
// what is already there decides.
QString PeerNameError(const QString& path, const QByteArray& nativePath, int error) {
  struct stat status {};
  if (::lstat(nativePath.constData(), &status) != 0) return CreateError(path, error);
  if (S_ISLNK(status.st_mode))
    return QCoreApplication::translate("DownloadFile",
                                       "%1 is a symbolic link; nothing is "
                                       "saved through it")
        .arg(path);
  if (!S_ISREG(status.st_mode)) return NotRegularError(path);
  if (error == EEXIST) {
    return QCoreApplication::translate("DownloadFile",
                                       "the file already exists: %1; continue the download with "
                                       "--resume or replace the file with --overwrite")
        .arg(path);
  }
  return CreateError(path, error);
}

QString BusyError(const QString& path) {
  return QCoreApplication::translate("DownloadFile",
                                     "another download is already writing the file %1; nothing is "
                                     "saved into it")
      .arg(path);
}

}  // namespace

OpenedFile DownloadFile::Adopt(int descriptor, const QString& path) {
  auto file = std::make_unique<DownloadFile>(Key{}, descriptor, path);
  struct stat status {};
  file->m_regular = ::fstat(descriptor, &status) != 0 || S_ISREG(status.st_mode);
  return {std::move(file), {}};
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
  if (!ClearNonBlocking(descriptor)) return {nullptr, CreateError(path, errno)};
  return opened;
}

OpenedFile DownloadFile::CreateAt(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  // O_NONBLOCK: a FIFO that nobody reads would hold open() for ever. A
  // device or a pipe stays non-blocking, so that a write waiting for it can
  // be given up. Not O_TRUNC: a regular file is emptied only once no other
  // download writes it.
  const int descriptor = ::open(native.constData(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, kNewFileMode);
  if (descriptor < 0) {
    if (errno == ENXIO && IsFifo(native)) {
      return {nullptr, QCoreApplication::translate("DownloadFile",
                                                   "%1 is a named pipe (FIFO) that nobody reads; "
                                                   "nothing is saved into it")
                           .arg(path)};
    }
    return {nullptr, CreateError(path, errno)};
  }
  OpenedFile opened = Adopt(descriptor, path);
  if (!opened.File->IsRegular()) return opened;  // a device named by the user is written as it is
  if (!LockForDownload(descriptor)) return {nullptr, BusyError(path)};
  if (::ftruncate(descriptor, 0) != 0 || !ClearNonBlocking(descriptor)) return {nullptr, CreateError(path, errno)};
  return opened;
}

OpenedFile DownloadFile::OpenForAppending(const QString& path, bool followLinks) {
  const QByteArray native = QFile::encodeName(path);
  // Only a regular file is continued; O_NONBLOCK keeps a FIFO from holding open().
  const int descriptor =
      ::open(native.constData(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (descriptor < 0) {
    if (ExistsAndIsNotRegular(native)) return {nullptr, NotRegularError(path)};
    return {
        nullptr,
        QCoreApplication::translate("DownloadFile", "cannot open the partial file: %1 (%2)").arg(path, Reason(errno))};
  }
  OpenedFile opened = Adopt(descriptor, path);
  if (!opened.File->IsRegular()) return {nullptr, NotRegularError(path)};
  if (!LockForDownload(descriptor)) {
    return {nullptr, QCoreApplication::translate("DownloadFile",
                                                 "another download is already writing the partial file %1; it "
                                                 "cannot be continued now")
                         .arg(path)};
  }
  if (!ClearNonBlocking(descriptor)) {
    return {
        nullptr,
        QCoreApplication::translate("DownloadFile", "cannot open the partial file: %1 (%2)").arg(path, Reason(errno))};
  }
  opened.File->m_startLength = opened.File->Size();
  return opened;
}

DownloadFile::~DownloadFile() { Close(); }

QString DownloadFile::Restart() {
  if (m_descriptor < 0) return Reason(EBADF);
  if (::ftruncate(m_descriptor, 0) != 0) return Reason(errno);
  m_startLength = 0;
  m_written = 0;
  return {};
}

QString DownloadFile::MoveTo(const QString& path, bool replace) {
  const QByteArray from = QFile::encodeName(m_path);
  const QByteArray to = QFile::encodeName(path);
  if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), replace ? 0 : RENAME_NOREPLACE) != 0) {
    return Reason(errno);
  }
  m_path = path;
  return {};
}

qint64 DownloadFile::Size() const {
  struct stat status {};
  return m_descriptor >= 0 && ::fstat(m_descriptor, &status) == 0 ? qint64(status.st_size) : -1;
}

bool DownloadFile::StillAtPath() const {
  struct stat opened {};
  struct stat named {};
  return m_descriptor >= 0 && ::fstat(m_descriptor, &opened) == 0 && opened.st_nlink > 0 &&
         ::stat(QFile::encodeName(m_path).constData(), &named) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

namespace {

// Whether every byte is zero: the first is, and each equals the next.
}  // namespace

QString DownloadFile::Write(const QByteArray& bytes, const std::function<bool()>& giveUp) {
  if (m_descriptor < 0) return Reason(EBADF);
  // A run of zeros in a regular file becomes a hole, as it is in a sparse
  // source: it reads back the same and takes no room.
  if (m_regular && IsZeroRun(bytes)) {
    const qint64 length = Length() + bytes.size();
    if (::ftruncate(m_descriptor, off_t(length)) != 0) return Reason(errno);
    if (::lseek(m_descriptor, off_t(length), SEEK_SET) < 0) return Reason(errno);
    m_written += bytes.size();
    return {};
  }
  const char* next = bytes.constData();
  qint64 left = bytes.size();
  // A write that the disk takes only in part is followed by one that says why.
  while (left > 0) {
    const ssize_t written = ::write(m_descriptor, next, size_t(left));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      // An output not ready for more (a pipe nobody reads) is waited for in
      // slices, each ending with the question whether to give up.
      if (giveUp && giveUp()) return Reason(EINTR);
      pollfd ready{m_descriptor, POLLOUT, 0};
      ::poll(&ready, 1, kWriteWaitSliceMs);
      continue;
    }
    if (written < 0) return Reason(errno);
    if (written == 0) return Reason(EIO);
    next += written;
    left -= written;
    m_written += written;
  }
  return {};
}

QString DownloadFile::Close() {
  if (m_descriptor < 0) return {};
  const int descriptor = std::exchange(m_descriptor, -1);
  return ::close(descriptor) == 0 ? QString() : Reason(errno);
}

}  // namespace vilkkula::cli
