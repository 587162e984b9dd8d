/*
 * Takes a non-blocking exclusive flock, retrying on EINTR; EWOULDBLOCK is the one error reported
 * as a refusal.
 */
#include "DownloadLock.h"

#include <cerrno>
#include <sys/file.h>

namespace vilkkula {

bool LockForDownload(int descriptor) {
  int result = 0;
  do {
    result = ::flock(descriptor, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno != EWOULDBLOCK;
}

}  // namespace vilkkula
