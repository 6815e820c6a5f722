// The platform's item: an opaque object the file system hands out for each file or directory.
// Subclassed by the volume; shared between the host and the volume for as long as either holds it.
#pragma once

#include <cstdint>
#include <memory>

namespace fskit {

using FSItemIdentifier = uint64_t;
inline constexpr FSItemIdentifier kFSItemIdentifierInvalid = 0;
inline constexpr FSItemIdentifier kFSItemIdentifierParentOfRoot = 1;
inline constexpr FSItemIdentifier kFSItemIdentifierRootDirectory = 2;

class FSItem {
 public:
  virtual ~FSItem() = default;

 protected:
  FSItem() = default;
};

using FSItemPtr = std::shared_ptr<FSItem>;

}  // namespace fskit
