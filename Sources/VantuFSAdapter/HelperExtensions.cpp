#include "VantuFSAdapter/HelperExtensions.h"

namespace vantu {

std::vector<std::string> HelperExtensions::names() const {
  std::vector<std::string> offered;
  if (truncate) offered.emplace_back("truncate");
  if (space) offered.emplace_back("space");
  if (mode) offered.emplace_back("mode");
  if (symlink) offered.emplace_back("symlink");
  if (exclusive) offered.emplace_back("exclusive");
  if (openRecord) offered.emplace_back("open-record");
  if (nanoseconds) offered.emplace_back("nanoseconds");
  if (binaryData) offered.emplace_back("binary-data");
  return offered;
}

}  // namespace vantu
