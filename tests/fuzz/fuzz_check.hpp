#pragma once
// An invariant of a fuzz target: a violated one ends the run, so libFuzzer
// keeps the input that broke it.
#include <cstdio>
#include <cstdlib>

namespace halvern::fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

}  // namespace halvern::fuzz
