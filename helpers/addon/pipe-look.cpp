// The reference helper's look at a pipe that may be empty: read(2) on a non-blocking descriptor
// that answers "nothing yet" with -1 instead of an exception. node:fs throws EAGAIN for it, and
// building and throwing that error costs about 3.5 µs, while the read itself costs a tenth of
// that; the helper looks again and again for the next request while the other side prepares it,
// so each look's cost is added to the exchange that follows. Loaded by helpers/lib/
// line-channel.js (through pipe-look-addon.js); Node-API only.
//
//   readNow(fd, buffer, offset, length)  ->  the count read (0 at the end of the input), or -1
//   when nothing is there yet (EAGAIN, or a signal: EINTR); throws an Error whose code is the
//   errno name otherwise, as node:fs's errors have.
#include <node_api.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

napi_value throwCode(napi_env env, const char* code, const std::string& message) {
  napi_throw_error(env, code, message.c_str());
  return nullptr;
}

bool countArgument(napi_env env, napi_value value, int64_t& count) {
  return napi_get_value_int64(env, value, &count) == napi_ok && count >= 0;
}

napi_value readNow(napi_env env, napi_callback_info info) {
  size_t argumentCount = 4;
  napi_value args[4];
  if (napi_get_cb_info(env, info, &argumentCount, args, nullptr, nullptr) != napi_ok) {
    return nullptr;
  }
  if (argumentCount < 4) {
    return throwCode(env, "EINVAL", "readNow takes a descriptor, a buffer, an offset and a length");
  }
  int32_t fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  void* data = nullptr;
  size_t size = 0;
  if (napi_get_value_int32(env, args[0], &fd) != napi_ok ||
      napi_get_buffer_info(env, args[1], &data, &size) != napi_ok ||
      !countArgument(env, args[2], offset) || !countArgument(env, args[3], length) ||
      static_cast<uint64_t>(offset) > size || static_cast<uint64_t>(length) > size - offset) {
    return throwCode(env, "EINVAL", "readNow: a descriptor, a Buffer and a range inside it");
  }
  const ssize_t count = ::read(fd, static_cast<char*>(data) + offset, static_cast<size_t>(length));
  if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    const int error = errno;
    const char* name = strerrorname_np(error);
    return throwCode(env, name != nullptr ? name : "EIO", std::string(strerror(error)) + ", read");
  }
  napi_value result;
  if (napi_create_int64(env, count < 0 ? -1 : count, &result) != napi_ok) return nullptr;
  return result;
}

napi_value initialize(napi_env env, napi_value exports) {
  napi_value function;
  if (napi_create_function(env, "readNow", NAPI_AUTO_LENGTH, readNow, nullptr, &function) !=
          napi_ok ||
      napi_set_named_property(env, exports, "readNow", function) != napi_ok) {
    return nullptr;
  }
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, initialize)
