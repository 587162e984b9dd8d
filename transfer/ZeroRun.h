#pragma once

// Runs of zeros that a receiver leaves as holes in the file it writes, as
// they are in a sparse source: they read back the same and take no room.

#include <QByteArray>

namespace vilkkula {

// At least a file system's block of nothing but zeros.
bool IsZeroRun(const QByteArray& bytes);

}  // namespace vilkkula
