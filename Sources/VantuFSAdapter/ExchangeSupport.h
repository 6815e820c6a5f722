// Small pieces both exchanges of the client use (one request at a time, and "concurrent"). Header
// only, private to the client's sources.
#pragma once

#include <cstddef>

#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"

namespace vantu::exchange {

// How much of a line a message shows.
inline constexpr size_t kExcerptBytes = 200;

inline platform::ErrorObject stoppedError() {
  return platform::ErrorObject::posix(platform::darwin::kEIO, "the helper is stopping");
}

}  // namespace vantu::exchange
