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

// setxattr's flags as the policy of the volume's call: none, XATTR_CREATE or XATTR_REPLACE.
// Both together, or any other bit, is the refusal EINVAL, as Linux answers.
fskit::FSSetXattrPolicy setPolicy(int flags);

}  // namespace vantu::host
