#pragma once

// Whether a path names a file that is already open: the same device and
// inode, whatever the path (a symbolic or a hard link counts as the file).

#include <QString>

namespace vilkkula {

// False when either cannot be examined, for example a path to no file.
bool IsSameFile(int descriptor, const QString& path);

}  // namespace vilkkula
