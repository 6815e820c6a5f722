#include "LinuxHost/HiddenNames.h"

#include <cstdio>
#include <random>

namespace vantu::host {

bool isHiddenName(std::string_view name) { return name.starts_with(kHiddenNamePrefix); }

std::string openFileHiddenName(uint64_t id) {
  // The random part keeps a name left behind by an earlier daemon, whose ids started over, from
  // meeting a new one.
  thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return std::string(kHiddenNamePrefix) + "open-" + std::to_string(id) + "-" + suffix;
}

}  // namespace vantu::host
