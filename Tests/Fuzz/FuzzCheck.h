// The one way a fuzz target reports a broken property: print what broke and abort, so that
// libFuzzer keeps the input that did it. Safe from any thread.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vantu::fuzz {

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

}  // namespace vantu::fuzz
