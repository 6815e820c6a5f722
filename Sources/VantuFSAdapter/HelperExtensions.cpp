/*
 * Both functions walk kHelperExtensionTable and reach each flag through its member pointer, so a
 * new list entry needs no change here.
 */
#include "VantuFSAdapter/HelperExtensions.h"

namespace vantu {

bool HelperExtensions::offer(std::string_view wireName) {
  for (const HelperExtensionEntry& entry : kHelperExtensionTable) {
    if (entry.wireName == wireName) {
      this->*entry.flag = true;
      return true;
    }
  }
  return false;
}

std::vector<std::string> HelperExtensions::names() const {
  std::vector<std::string> offered;
  // Follows table order, whatever order the offers came in.
  for (const HelperExtensionEntry& entry : kHelperExtensionTable) {
    if (this->*entry.flag) offered.emplace_back(entry.wireName);
  }
  return offered;
}

}  // namespace vantu
