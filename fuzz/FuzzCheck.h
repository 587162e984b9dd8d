#pragma once

// What a fuzz target does when a property it checks does not hold: says which
// and stops, so that libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>

namespace vilkkula::fuzz {

inline void Expect(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property does not hold: %s\n", what);
  std::abort();
}

}  // namespace vilkkula::fuzz
