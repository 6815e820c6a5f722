// Item attributes, the request to change some of them, and the request to get them. Each
// attribute is either set or not; a set-attributes request marks a set attribute valid and
// collects the ones the volume consumed.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

#include "FSKit/FSItem.h"
#include "FSKit/FSItemType.h"

namespace fskit {

// Attribute bits, as used by validity tests and the consumed set.
enum class FSItemAttribute : uint64_t {
  type = 1,
  mode = 2,
  linkCount = 4,
  uid = 8,
  gid = 16,
  flags = 32,
  size = 64,
  allocSize = 128,
  fileID = 256,
  parentID = 512,
  accessTime = 1024,
  modifyTime = 2048,
  changeTime = 4096,
  birthTime = 8192,
  backupTime = 16384,
  addedTime = 32768,
  supportsLimitedXAttrs = 65536,
};

struct FSItemAttributes {
  std::optional<FSItemType> type;
  std::optional<uint32_t> mode;
  std::optional<uint32_t> linkCount;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint32_t> flags;
  std::optional<uint64_t> size;
  std::optional<uint64_t> allocSize;
  std::optional<FSItemIdentifier> fileID;
  std::optional<FSItemIdentifier> parentID;
  std::optional<bool> supportsLimitedXAttrs;
  std::optional<timespec> modifyTime;
  std::optional<timespec> changeTime;
  std::optional<timespec> accessTime;
  std::optional<timespec> birthTime;
  std::optional<timespec> addedTime;
  std::optional<timespec> backupTime;
};

struct FSItemSetAttributesRequest : FSItemAttributes {
  // Bits of the attributes the volume has applied.
  uint64_t consumedAttributes = 0;

  // True when the request carries a value for the attribute.
  bool isValid(FSItemAttribute attribute) const;
  void consume(FSItemAttribute attribute) {
    consumedAttributes |= static_cast<uint64_t>(attribute);
  }
  bool wasConsumed(FSItemAttribute attribute) const {
    return (consumedAttributes & static_cast<uint64_t>(attribute)) != 0;
  }
};

// Only its presence is meaningful: the volume always answers with every attribute it has.
struct FSItemGetAttributesRequest {
  uint64_t wantedAttributes = ~uint64_t{0};
};

}  // namespace fskit
