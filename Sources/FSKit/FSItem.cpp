/*
 * Defines the default snapshot outside FSItem.h, where FSItemAttributes is still incomplete.
 */
#include "FSKit/FSItem.h"

#include "FSKit/FSItemAttributes.h"

namespace fskit {

std::optional<FSItemAttributes> FSItem::snapshotAttributes() const { return std::nullopt; }

}  // namespace fskit
