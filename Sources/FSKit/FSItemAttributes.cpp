/*
 * Tells whether a set-attributes request carries a given attribute, by matching the attribute's
 * bit to its optional field. Carrying and consuming are separate: consume() changes only
 * consumedAttributes, so an attribute stays valid after the volume has applied it.
 */
#include "FSKit/FSItemAttributes.h"

namespace fskit {

// Takes one attribute at a time: a combined value such as 3 (type and mode) matches no case and
// gives false. Presence counts, not the value, so a size of 0 is valid.
bool FSItemSetAttributesRequest::isValid(FSItemAttribute attribute) const {
  // One line per attribute, read as a table.
  // clang-format off
  switch (attribute) {
    case FSItemAttribute::type: return type.has_value();
    case FSItemAttribute::mode: return mode.has_value();
    case FSItemAttribute::linkCount: return linkCount.has_value();
    case FSItemAttribute::uid: return uid.has_value();
    case FSItemAttribute::gid: return gid.has_value();
    case FSItemAttribute::flags: return flags.has_value();
    case FSItemAttribute::size: return size.has_value();
    case FSItemAttribute::allocSize: return allocSize.has_value();
    case FSItemAttribute::fileID: return fileID.has_value();
    case FSItemAttribute::parentID: return parentID.has_value();
    case FSItemAttribute::accessTime: return accessTime.has_value();
    case FSItemAttribute::modifyTime: return modifyTime.has_value();
    case FSItemAttribute::changeTime: return changeTime.has_value();
    case FSItemAttribute::birthTime: return birthTime.has_value();
    case FSItemAttribute::backupTime: return backupTime.has_value();
    case FSItemAttribute::addedTime: return addedTime.has_value();
    case FSItemAttribute::supportsLimitedXAttrs: return supportsLimitedXAttrs.has_value();
  }
  // clang-format on
  return false;
}

}  // namespace fskit
