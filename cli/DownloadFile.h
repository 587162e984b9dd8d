#pragma once

// The file a download is written to, held as a plain descriptor so that
// every failure is reported with the system's own reason (a full disk says
// "No space left on device", not "Unknown error").

#include <QString>

#include <memory>

namespace vilkkula::cli {

class DownloadFile;

// An opened file, or the Finnish text that says why there is none.
struct OpenedFile {
  std::unique_ptr<DownloadFile> File;
  QString Error;
};

class DownloadFile {
  // Only the opening functions make one.
  struct Key {
    explicit Key() = default;
  };

 public:
  // A new file under a name that came from the peer. It is never opened
  // through a symbolic link, nor is anything but a regular file written;
  // an existing file is replaced only when overwrite is set.
  static OpenedFile CreateUnderPeerName(const QString& path, bool overwrite);
  // A path the user named: created, or emptied when it exists.
  static OpenedFile CreateAt(const QString& path);
  // An existing partial file; every write goes to its end.
  static OpenedFile OpenForAppending(const QString& path);
  // Each of these holds the file locked against other downloads until it is
  // closed, and refuses a file that another download holds.

  DownloadFile(Key, int descriptor, QString path) : m_descriptor(descriptor), m_path(std::move(path)) {}
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  const QString& Path() const { return m_path; }
  qint64 Size() const;
  // Writes all of bytes; the system's reason when that failed, else empty.
  QString Write(const QByteArray& bytes);
  // Closes the file; the system's reason when closing failed, else empty.
  QString Close();

 private:
  static OpenedFile Adopt(int descriptor, const QString& path);
  static OpenedFile AdoptLocked(int descriptor, const QString& path, const QString& busyError);

  int m_descriptor = -1;
  const QString m_path;
};

}  // namespace vilkkula::cli
