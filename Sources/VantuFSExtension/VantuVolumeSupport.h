// Small pieces every file of the volume's operations shares: running an operation's body so that
// a thrown error becomes the error object its reply carries, recognising the volume's own items,
// the volume's own POSIX checks, and handles of an operation's own. For the volume's source
// files only.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "FSKit/FSFileName.h"
#include "FSKit/FSVolume.h"
#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"
#include "VantuFSAdapter/ErrorConversion.h"
#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSExtension/VantuItem.h"

namespace vantu::volume {

// Runs body and hands back the error it threw, converted, or nothing when it returned.
template <typename Body>
fskit::MaybeError attempt(Body&& body) {
  try {
    body();
    return std::nullopt;
  } catch (...) {
    return currentErrorObject();
  }
}

// An error of the volume's own checks: POSIX domain, a fixed code, no description.
[[noreturn]] inline void fail(int32_t code) { throw platform::ErrorObject::posix(code); }

// The item as one of this volume's items, or null. The caller's pointer keeps it alive.
// The text a log line shows for an error: its message.
inline std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

inline const VantuItem* asVantuItem(const fskit::FSItemPtr& item) {
  return dynamic_cast<const VantuItem*>(item.get());
}

// The item as one of this volume's items, or the error code when it is not one.
inline const VantuItem& requireVantuItem(const fskit::FSItemPtr& item, int32_t code) {
  const VantuItem* vantuItem = asVantuItem(item);
  if (vantuItem == nullptr) fail(code);
  return *vantuItem;
}

// A directory of this volume, or the error code.
inline const VantuItem& requireDirectory(const fskit::FSItemPtr& item, int32_t code) {
  const VantuItem* vantuItem = asVantuItem(item);
  if (vantuItem == nullptr || !vantuItem->isDirectory) fail(code);
  return *vantuItem;
}

// The name's text; EINVAL when it is not UTF-8 or empty.
inline std::string requireNameText(const fskit::FSFileName& name) {
  std::optional<std::string> text = name.string();
  if (!text || text->empty()) fail(platform::darwin::kEINVAL);
  return std::move(*text);
}

// Releases a handle only the caller knows about; its failure changes nothing for the caller.
inline void releaseQuietly(HelperClient& helper, int64_t handle) {
  try {
    helper.release(handle);
  } catch (...) {
  }
}

// Opens `path` with `flags` on a handle of the caller's own, flushes it and releases it: the
// open's or the flush's error is thrown, the release's ignored.
inline void flushThroughOwnHandle(HelperClient& helper, const std::string& path,
                                  const std::vector<std::string>& flags) {
  const int64_t handle = helper.open(path, flags);
  try {
    helper.flush(handle);
  } catch (...) {
    releaseQuietly(helper, handle);
    throw;
  }
  releaseQuietly(helper, handle);
}

}  // namespace vantu::volume
