/*
 * Makes and recognises hidden names through one shared prefix, so isHiddenName() accepts whatever
 * the two makers return.
 */
#include "VantuFSExtension/VantuHiddenNames.h"

#include <cstdio>
#include <random>

namespace vantu {

bool isHiddenName(std::string_view name) { return name.starts_with(kHiddenNamePrefix); }

std::string freshHiddenName(std::string_view kind) {
  // One generator per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // Sixteen hex digits and the ending NUL.
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return std::string(kHiddenNamePrefix) + std::string(kind) + "-" + suffix;
}

std::string openFileHiddenName(uint64_t id) {
  return freshHiddenName("open-" + std::to_string(id));
}

}  // namespace vantu
