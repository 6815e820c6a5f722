// Directory listing: cookies that say where a listing resumes, verifiers, and the packer that
// takes entries until it is full.
#pragma once

#include <cstdint>

#include "FSKit/FSFileName.h"
#include "FSKit/FSItem.h"
#include "FSKit/FSItemAttributes.h"
#include "FSKit/FSItemType.h"

namespace fskit {

using FSDirectoryCookie = uint64_t;
using FSDirectoryVerifier = uint64_t;
inline constexpr FSDirectoryCookie FSDirectoryCookieInitial = 0;
inline constexpr FSDirectoryVerifier FSDirectoryVerifierInitial = 0;

class FSDirectoryEntryPacker {
 public:
  virtual ~FSDirectoryEntryPacker() = default;
  // Returns false, taking nothing, when there is no room left for the entry. attributes is null
  // when the listing was asked for without attributes.
  virtual bool packEntry(const FSFileName& name, FSItemType itemType, FSItemIdentifier itemID,
                         FSDirectoryCookie nextCookie, const FSItemAttributes* attributes) = 0;
};

}  // namespace fskit
