/*
 * Keeps a partial file's resume token in a hidden file beside it, as the token's bytes followed
 * directly by the name. Writing and reading both check the opened descriptor rather than the path,
 * so the file checked is the one used.
 */
#include "ResumeTokenFile.h"

#include "ExtensionPackets.h"
#include "FileDescriptor.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vilkkula {

namespace {

// A file name is at most this long; anything longer is not ours.
constexpr qsizetype kMaxKept = kResumeTokenSize + 4096;

}  // namespace

QString ResumeTokenPath(const QString& partialPath) {
  const QFileInfo partial(partialPath);
  return partial.dir().filePath(QStringLiteral(".") + partial.fileName() + QStringLiteral(".vilkkula-resume"));
}

bool KeepResumeToken(const QString& partialPath, const KeptResumeToken& kept) {
  if (kept.Token.size() != kResumeTokenSize) return false;
  const QByteArray path = QFile::encodeName(ResumeTokenPath(partialPath));
  // A symbolic link in this place makes the open fail instead of being followed. The mode given
  // counts only for a new file, hence the fchmod below for one that was there.
  const FileDescriptor file(::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.Get() < 0) return false;
  struct stat status {};
  // Another's file, or one that others may read, never holds the secret.
  if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      ::fchmod(file.Get(), 0600) != 0) {
    return false;
  }
  // The token's fixed size marks where the name begins, so no separator is needed.
  const QByteArray bytes = kept.Token + kept.Name;
  return ::write(file.Get(), bytes.constData(), size_t(bytes.size())) == bytes.size();
}

std::optional<KeptResumeToken> KeptResumeTokenOf(const QString& partialPath) {
  const QByteArray path = QFile::encodeName(ResumeTokenPath(partialPath));
  // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer before the type could
  // be checked.
  const FileDescriptor file(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.Get() < 0) return std::nullopt;
  struct stat status {};
  // At least one byte of name must follow the token, and the upper bound limits what is allocated
  // below.
  if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 077) != 0 || status.st_size <= kResumeTokenSize || status.st_size > kMaxKept) {
    return std::nullopt;
  }
  QByteArray bytes(status.st_size, Qt::Uninitialized);
  if (::read(file.Get(), bytes.data(), size_t(bytes.size())) != bytes.size()) return std::nullopt;
  return KeptResumeToken{bytes.mid(kResumeTokenSize), bytes.left(kResumeTokenSize)};
}

void ForgetResumeToken(const QString& partialPath) {
  ::unlink(QFile::encodeName(ResumeTokenPath(partialPath)).constData());
}

}  // namespace vilkkula
