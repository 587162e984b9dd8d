#pragma once

// The file a download is written to, held as a plain descriptor so that
// every failure is reported with the system's own reason (a full disk says
// "No space left on device", not "Unknown error").

#include <QString>

#include <functional>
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
  // A path the user named: created, or emptied when it exists. It may be
  // a device, standard output or a FIFO that someone reads.
  static OpenedFile CreateAt(const QString& path);
  // An existing partial file, a regular one; every write goes to its end.
  // One whose name came from the peer is never opened through a link.
  static OpenedFile OpenForAppending(const QString& path, bool followLinks = true);
  // Each of these holds the file locked against other downloads until it is
  // closed, and refuses a file that another download holds.

  DownloadFile(Key, int descriptor, QString path) : m_descriptor(descriptor), m_path(std::move(path)) {}
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  const QString& Path() const { return m_path; }
  qint64 Size() const;
  // What the file holds by this side's count: its size when opened and the
  // bytes written since. For a device or a pipe the only size there is.
  qint64 Length() const { return m_startLength + m_written; }
  bool IsRegular() const { return m_regular; }
  // The file is still there under its path: not removed, not replaced.
  bool StillAtPath() const;
  // Writes all of bytes; the system's reason when that failed, else empty.
  // Where the output cannot take them yet (a pipe that is not read), waits
  // until it can or until giveUp says so ("Interrupted system call").
  QString Write(const QByteArray& bytes, const std::function<bool()>& giveUp = {});
  // Closes the file; the system's reason when closing failed, else empty.
  QString Close();
  // Empties the file, to write it anew from its start.
  QString Restart();
  // Gives the file another name, replacing a file there only when asked.
  QString MoveTo(const QString& path, bool replace);

 private:
  static OpenedFile Adopt(int descriptor, const QString& path);

  int m_descriptor = -1;
  QString m_path;
  bool m_regular = true;
  qint64 m_startLength = 0;
  qint64 m_written = 0;
};

}  // namespace vilkkula::cli
