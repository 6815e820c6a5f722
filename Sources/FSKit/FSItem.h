// The platform's item: an opaque object the file system hands out for each file or directory.
// Subclassed by the volume; shared between the host and the volume for as long as either holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace fskit {

struct FSItemAttributes;

using FSItemIdentifier = uint64_t;
inline constexpr FSItemIdentifier kFSItemIdentifierInvalid = 0;
inline constexpr FSItemIdentifier kFSItemIdentifierParentOfRoot = 1;
inline constexpr FSItemIdentifier kFSItemIdentifierRootDirectory = 2;

class FSItem {
 public:
  virtual ~FSItem() = default;

  // The attributes of the status the item was made from, when the file system can give them
  // without asking its store again; nullopt by default. The host answers an entry reply (a lookup
  // or a creation) with them, and asks the volume for attributes on every later request.
  virtual std::optional<FSItemAttributes> snapshotAttributes() const;

 protected:
  FSItem() = default;
};

using FSItemPtr = std::shared_ptr<FSItem>;

}  // namespace fskit
