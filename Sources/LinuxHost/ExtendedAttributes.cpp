/*
 * Turns sizes, names and flags of extended attribute calls into plain answers, holding no state;
 * what cannot be answered is thrown as a refusal.
 */
#include "LinuxHost/ExtendedAttributes.h"

#include <sys/xattr.h>

#include <cerrno>

#include "LinuxHost/HostError.h"

namespace vantu::host {

SizedAnswer sizedAnswer(size_t length, size_t room, size_t most) {
  // The limit comes before the size probe, so a probe (room 0) for 70000 bytes against a limit of
  // 65536 is refused too.
  if (length > most) refuse(E2BIG);
  if (room == 0) return SizedAnswer::length;
  if (length > room) refuse(ERANGE);
  return SizedAnswer::bytes;
}

std::string nameList(const std::vector<fskit::FSFileName>& names) {
  std::string list;
  for (const fskit::FSFileName& name : names) {
    list += name.data();
    list += '\0';
  }
  return list;
}

fskit::FSSetXattrPolicy setPolicy(int flags) {
  switch (flags) {
    case 0:
      return fskit::FSSetXattrPolicy::alwaysSet;
    case XATTR_CREATE:
      return fskit::FSSetXattrPolicy::mustCreate;
    case XATTR_REPLACE:
      return fskit::FSSetXattrPolicy::mustReplace;
    default:
      // Both flags together also end here, so callers test bothSetFlags first.
      refuse(EINVAL);
  }
}

bool bothSetFlags(int flags) { return flags == (XATTR_CREATE | XATTR_REPLACE); }

}  // namespace vantu::host
