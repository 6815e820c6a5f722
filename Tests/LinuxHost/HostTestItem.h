// A bare item for the host's unit tests: the host treats items as opaque, so a path to tell
// them apart is all a test needs.
#pragma once

#include <memory>
#include <string>

#include "FSKit/FSItem.h"

namespace vantu::host::testing {

struct TestItem : fskit::FSItem {
  explicit TestItem(std::string itemPath) : path(std::move(itemPath)) {}
  std::string path;
};

inline fskit::FSItemPtr item(const std::string& path) { return std::make_shared<TestItem>(path); }

inline std::string pathOf(const fskit::FSItemPtr& item) {
  return item ? static_cast<const TestItem&>(*item).path : "(none)";
}

}  // namespace vantu::host::testing
