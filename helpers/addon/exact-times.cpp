// The reference helper's exact times: utimensat(2) for a path, with each time as BigInt
// nanoseconds since 1970 (or null to leave that time as it is), so that a time with nanoseconds
// is set in one system call, from the helper's own thread, without starting a program. Loaded by
// helpers/lib/exact-times.js; Node-API only, so one build serves every Node version that has it.
//
//   setTimes(path, atimeNanoseconds, mtimeNanoseconds)  ->  undefined, or throws an Error whose
//   code is the errno name ("ENOENT", ...), as node:fs's errors have.
#include <fcntl.h>
#include <node_api.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr int64_t kBillion = 1000000000;

napi_value throwCode(napi_env env, const char* code, const std::string& message) {
  napi_throw_error(env, code, message.c_str());
  return nullptr;
}

// The time argument as a timespec: a BigInt whose seconds fit a time_t (nanoseconds since 1970
// may pass 64 bits: year 2262 is 2^63 of them), or null/undefined for UTIME_OMIT. False (with an
// exception pending) for anything else.
bool timeArgument(napi_env env, napi_value value, timespec& time) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok) return false;
  if (type == napi_null || type == napi_undefined) {
    time = {0, UTIME_OMIT};
    return true;
  }
  int sign = 0;
  size_t count = 2;
  uint64_t words[2] = {0, 0};
  if (type != napi_bigint ||
      napi_get_value_bigint_words(env, value, &sign, &count, words) != napi_ok || count > 2) {
    throwCode(env, "EINVAL", "a time must be a BigInt of nanoseconds since 1970, or null");
    return false;
  }
  const unsigned __int128 distance = (static_cast<unsigned __int128>(words[1]) << 64) | words[0];
  unsigned __int128 seconds = distance / kBillion;
  int64_t rest = static_cast<int64_t>(distance % kBillion);
  // Seconds rounded down, so that the nanoseconds are 0 to 999999999 before 1970 too.
  if (sign != 0 && rest != 0) {
    seconds += 1;
    rest = kBillion - rest;
  }
  if (seconds > static_cast<unsigned __int128>(INT64_MAX)) {
    throwCode(env, "EINVAL", "a time out of range");
    return false;
  }
  const int64_t whole = static_cast<int64_t>(seconds);
  time.tv_sec = static_cast<time_t>(sign != 0 ? -whole : whole);
  time.tv_nsec = static_cast<long>(rest);
  return true;
}

napi_value setTimes(napi_env env, napi_callback_info info) {
  size_t count = 3;
  napi_value args[3];
  if (napi_get_cb_info(env, info, &count, args, nullptr, nullptr) != napi_ok) return nullptr;
  if (count < 3) return throwCode(env, "EINVAL", "setTimes takes a path and two times");
  size_t length = 0;
  if (napi_get_value_string_utf8(env, args[0], nullptr, 0, &length) != napi_ok) {
    return throwCode(env, "EINVAL", "the path must be a string");
  }
  std::string path(length, '\0');
  napi_get_value_string_utf8(env, args[0], path.data(), length + 1, &length);
  if (path.find('\0') != std::string::npos) return throwCode(env, "EINVAL", "a NUL in the path");
  timespec times[2];
  if (!timeArgument(env, args[1], times[0]) || !timeArgument(env, args[2], times[1])) {
    return nullptr;
  }
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    const int error = errno;
    const char* name = strerrorname_np(error);
    return throwCode(env, name != nullptr ? name : "EIO",
                     std::string(strerror(error)) + ", utimensat");
  }
  return nullptr;
}

napi_value initialize(napi_env env, napi_value exports) {
  napi_value function;
  if (napi_create_function(env, "setTimes", NAPI_AUTO_LENGTH, setTimes, nullptr, &function) !=
          napi_ok ||
      napi_set_named_property(env, exports, "setTimes", function) != napi_ok) {
    return nullptr;
  }
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, initialize)
