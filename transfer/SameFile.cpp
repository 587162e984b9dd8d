/*
 * Compares fstat of the descriptor with stat of the path; a negative descriptor or a failure of
 * either call gives false.
 */
#include "SameFile.h"

#include <QFile>

#include <sys/stat.h>

namespace vilkkula {

bool IsSameFile(int descriptor, const QString& path) {
  struct stat open {};
  struct stat named {};
  if (descriptor < 0 || ::fstat(descriptor, &open) != 0) return false;
  if (::stat(QFile::encodeName(path).constData(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace vilkkula
