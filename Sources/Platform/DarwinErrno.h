// The Darwin errno numbers that travel in POSIX-domain error objects. They are named with a k
// prefix so they never collide with the host's own errno macros, whose numbers may differ.
#pragma once

#include <cstdint>

namespace platform::darwin {

inline constexpr int32_t kEPERM = 1;
inline constexpr int32_t kENOENT = 2;
inline constexpr int32_t kEIO = 5;
inline constexpr int32_t kENXIO = 6;
inline constexpr int32_t kEACCES = 13;
inline constexpr int32_t kEEXIST = 17;
inline constexpr int32_t kENOTDIR = 20;
inline constexpr int32_t kEISDIR = 21;
inline constexpr int32_t kEINVAL = 22;
inline constexpr int32_t kEFBIG = 27;
inline constexpr int32_t kEROFS = 30;
inline constexpr int32_t kENOTSUP = 45;
inline constexpr int32_t kENOTEMPTY = 66;

}  // namespace platform::darwin
