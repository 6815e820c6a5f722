// The Darwin errno numbers that travel in POSIX-domain error objects, one constant per name of
// the list. They are named with a k prefix so they never collide with the host's own errno
// macros, whose numbers may differ (ENOTEMPTY is 66 here, 39 on Linux).
#pragma once

#include <cstdint>

#include "Platform/DarwinErrnoList.h"

namespace platform::darwin {

#define VANTU_DARWIN_CONSTANT(NAME, NUMBER, ...) inline constexpr int32_t k##NAME = NUMBER;
VANTU_DARWIN_ERRNOS(VANTU_DARWIN_CONSTANT, VANTU_DARWIN_CONSTANT, VANTU_DARWIN_CONSTANT)
#undef VANTU_DARWIN_CONSTANT

// The largest number of the list; every number from 1 to it has a name.
inline constexpr int32_t kLastErrno = kEQFULL;

}  // namespace platform::darwin
