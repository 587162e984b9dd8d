#pragma once

// The file to send, opened once and kept open. Every transfer reads it
// through a reader of its own from the one descriptor, so several receivers
// are served at once, and a file deleted or renamed meanwhile still sends
// what was opened. Opening never blocks (a FIFO would wait for a writer) and
// takes only a regular file: a device or a FIFO has no size to offer, and a
// file of the kernel's own file systems (/proc, /sys) has a size that says
// nothing of what it holds.

#include "FileDescriptor.h"

#include <QIODevice>
#include <QString>

#include <memory>

namespace vilkkula {

class SourceFile {
  // Only Open makes one.
  struct Key {
    explicit Key() = default;
  };

 public:
  enum class Failure {
    None,
    CannotOpen,      // missing, not permitted, ...: the system's reason
    NotRegularFile,  // a folder, a device, a FIFO, a socket or a pseudo-file
  };

  // The opened file, or why there is none, as the Finnish text to show.
  struct Opened {
    std::unique_ptr<SourceFile> File;
    Failure Why = Failure::None;
    QString Error;
  };

  static Opened Open(const QString& path);
  // The file open as descriptor, shared through a descriptor of its own
  // (the caller keeps descriptor); nothing when it cannot be duplicated.
  static std::unique_ptr<SourceFile> Share(int descriptor, const QString& path);

  SourceFile(Key, int descriptor, QString path, qint64 size);

  const QString& Path() const { return m_path; }
  // The size when the file was opened.
  qint64 Size() const { return m_size; }

  // A read-only random-access device at position 0 that reads the file at
  // its own position; it may outlive this object. Its size is the file's
  // size now, so a file that shrank shows as a short read.
  std::unique_ptr<QIODevice> NewReader() const;

 private:
  std::shared_ptr<const FileDescriptor> m_descriptor;  // shared by every reader, closed when the last goes
  QString m_path;
  qint64 m_size = 0;
};

}  // namespace vilkkula
