// The host's own part of extended attributes, as plain functions testable without a mount: the
// kernel's size probes and buffer sizes, Linux's limits, and setxattr's flags. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "FSKit/FSFileName.h"
#include "FSKit/FSVolume.h"

namespace vantu::host {

// Linux's bounds: the largest value, and the largest list of names, one attribute call carries.
inline constexpr size_t kMostXattrValueBytes = 65536;
inline constexpr size_t kMostXattrListBytes = 65536;

// How a getxattr or listxattr whose full answer is `length` bytes is answered to a caller with
// room for `room` bytes: with the length alone (room 0, the size probe), or with the bytes.
// Throws the refusal E2BIG for an answer past `most`, which no caller can take, and ERANGE when
// the caller's room is too small.
enum class SizedAnswer { length, bytes };
SizedAnswer sizedAnswer(size_t length, size_t room, size_t most);

// The names as listxattr gives them: each followed by a NUL.
std::string nameList(const std::vector<fskit::FSFileName>& names);

// setxattr's flags as the policy of the volume's call: none, XATTR_CREATE or XATTR_REPLACE. Any
// other bit is the refusal EINVAL, as Linux answers. Both flags at once ask for an attribute that
// both exists and does not: no policy (see bothSetFlags).
fskit::FSSetXattrPolicy setPolicy(int flags);
// Both XATTR_CREATE and XATTR_REPLACE: Linux's file systems refuse such a call with EEXIST when
// the attribute exists and ENODATA when it does not, setting nothing.
bool bothSetFlags(int flags);

}  // namespace vantu::host
