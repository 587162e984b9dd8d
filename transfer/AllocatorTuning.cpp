#include "AllocatorTuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vilkkula {

void TuneAllocator() {
#if defined(__GLIBC__)
  // Blocks up to 8 MiB from the heap, and up to 32 MiB of it kept when free:
  // far above a packet's buffers, far below the memory a side may take.
  constexpr int kHeapBlocksUpTo = 8 * 1024 * 1024;
  constexpr int kFreeKeptUpTo = 32 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kHeapBlocksUpTo);
  mallopt(M_TRIM_THRESHOLD, kFreeKeptUpTo);
#endif
}

}  // namespace vilkkula
