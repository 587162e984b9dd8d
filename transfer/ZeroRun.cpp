#include "ZeroRun.h"

#include <cstring>

namespace vilkkula {

namespace {
constexpr qsizetype kSmallestHole = 4096;
}

bool IsZeroRun(const QByteArray& bytes) {
  // Each byte equal to the one before it, and the first a zero.
  return bytes.size() >= kSmallestHole && bytes[0] == 0 &&
         std::memcmp(bytes.constData(), bytes.constData() + 1, size_t(bytes.size() - 1)) == 0;
}

}  // namespace vilkkula
