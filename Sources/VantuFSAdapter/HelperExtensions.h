// The protocol extensions a helper offers in its ping answer, as the names this side knows
// (HelperExtensionList.h). A plain value: read once at load, then copied into the volume and only
// read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VantuFSAdapter/HelperExtensionList.h"

namespace vantu {

struct HelperExtensions {
#define VANTU_EXTENSION_FLAG(flag, wireName, about) bool flag = false;
  VANTU_HELPER_EXTENSIONS(VANTU_EXTENSION_FLAG)
#undef VANTU_EXTENSION_FLAG
  // With "concurrent": how many requests the helper accepts at once, as it offered (at least 2).
  int64_t concurrency = 0;
  // With "shared-descriptors": the process id the helper says it runs as (0 when it named none
  // that could be one); the offer holds only when that is the process vantufs launched.
  int64_t processId = 0;

  // Sets the flag of the extension with this wire name; false for a name this side does not know.
  bool offer(std::string_view wireName);
  // The offered names, in the list's order, for the log.
  std::vector<std::string> names() const;
  bool operator==(const HelperExtensions&) const = default;
};

// One known extension: its wire name and its flag.
struct HelperExtensionEntry {
  std::string_view wireName;
  bool HelperExtensions::*flag;
};

inline constexpr std::array kHelperExtensionTable = {
#define VANTU_EXTENSION_ENTRY(flag, wireName, about) \
  HelperExtensionEntry{wireName, &HelperExtensions::flag},
    VANTU_HELPER_EXTENSIONS(VANTU_EXTENSION_ENTRY)
#undef VANTU_EXTENSION_ENTRY
};

// Whether the name is one of the known extensions'.
constexpr bool isKnownExtension(std::string_view wireName) {
  for (const HelperExtensionEntry& entry : kHelperExtensionTable) {
    if (entry.wireName == wireName) return true;
  }
  return false;
}

}  // namespace vantu
