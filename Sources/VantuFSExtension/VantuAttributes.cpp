#include "VantuFSExtension/VantuAttributes.h"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "VantuFSExtension/VantuItem.h"

namespace vantu {
namespace {

constexpr uint32_t kDirectoryMode = 040755;
constexpr uint32_t kFileMode = 0100644;
constexpr uint64_t kAllocationUnit = 4096;

// The process's real ids, read once: the extension never changes them, and a listing would
// otherwise make two system calls per entry.
uid_t realUserID() {
  static const uid_t id = getuid();
  return id;
}

gid_t realGroupID() {
  static const gid_t id = getgid();
  return id;
}

}  // namespace

timespec VantuAttributes::timespecFor(Date date) {
  const double t = date.secondsSince1970;
  const double seconds = std::floor(t);
  timespec result{};
  if (!std::isfinite(seconds)) {
    if (std::isnan(seconds)) return result;
    result.tv_sec =
        seconds > 0 ? std::numeric_limits<time_t>::max() : std::numeric_limits<time_t>::min();
    return result;
  }
  // 2^63 as a double: anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (seconds >= kLimit) {
    result.tv_sec = std::numeric_limits<time_t>::max();
    return result;
  }
  if (seconds < -kLimit) {
    result.tv_sec = std::numeric_limits<time_t>::min();
    return result;
  }
  result.tv_sec = static_cast<time_t>(seconds);
  result.tv_nsec = static_cast<long>((t - seconds) * 1000000000.0);
  if (result.tv_nsec > 999999999) result.tv_nsec = 999999999;
  return result;
}

fskit::FSItemAttributes VantuAttributes::attributes(std::string_view path, bool isDirectory,
                                                    int64_t size, std::optional<Date> modifiedAt) {
  fskit::FSItemAttributes attributes;
  attributes.type = isDirectory ? fskit::FSItemType::directory : fskit::FSItemType::file;
  attributes.mode = isDirectory ? kDirectoryMode : kFileMode;
  attributes.linkCount = isDirectory ? 2 : 1;
  attributes.uid = realUserID();
  attributes.gid = realGroupID();
  const uint64_t byteCount = size < 0 ? 0 : static_cast<uint64_t>(size);
  attributes.size = byteCount;
  // byteCount is at most 2^63 - 1, so the sum cannot wrap.
  attributes.allocSize = (byteCount + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
  attributes.fileID = VantuItem::identifierForPath(path);
  attributes.parentID = VantuItem::parentIdentifierForPath(path);
  attributes.supportsLimitedXAttrs = false;
  const timespec time = timespecFor(modifiedAt.value_or(Date{0}));
  attributes.modifyTime = time;
  attributes.changeTime = time;
  attributes.accessTime = time;
  attributes.birthTime = time;
  attributes.addedTime = time;
  return attributes;
}

}  // namespace vantu
