#pragma once

// A file descriptor that is closed when it goes.

#include <unistd.h>

#include <utility>

namespace vilkkula {

class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) : m_descriptor(descriptor) {}
  ~FileDescriptor() {
    if (m_descriptor >= 0) ::close(m_descriptor);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return m_descriptor; }
  // Closes now, to learn whether the last writes failed.
  int Close() { return ::close(std::exchange(m_descriptor, -1)); }

 private:
  int m_descriptor;
};

}  // namespace vilkkula
