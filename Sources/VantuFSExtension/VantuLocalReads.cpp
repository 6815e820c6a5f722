// Reads served from the helper's own descriptors ("shared-descriptors"): the copy taken at open
// and checked, kept with the read handle, read with pread, and closed before the handle's release.
// A copy that cannot be taken or fails a check leaves that handle's reads to exchanges.
#include <string.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include "FSKit/Logger.h"
#include "Platform/FileDescriptors.h"
#include "Platform/ProcessDescriptors.h"
#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {

VantuVolume::NewHandle VantuVolume::openNewHandle(HelperClient& helper,
                                                  HandleTable VantuVolume::*table,
                                                  const VantuItem& item,
                                                  const std::vector<std::string>& flags) {
  if (table != &VantuVolume::readHandles || !helperDescriptors) {
    return NewHandle{helper.open(item.path, flags)};
  }
  const HelperClient::OpenedFile opened = helper.openFile(item.path, flags);
  return NewHandle{opened.handle, localCopyFor(opened, item.path)};
}

int VantuVolume::localCopyFor(const HelperClient::OpenedFile& opened, const std::string& path) {
  if (!opened.descriptor || localCopiesRefused.load(std::memory_order_relaxed)) return -1;
  std::string refusal;
  int copy = -1;
  try {
    // pidfd_getfd copies the open file description itself: its access mode and the credentials
    // it was opened with come along, so this side can read only what the helper could (an
    // O_PATH descriptor, say, stays unreadable), unlike an open of /proc/PID/fd/N.
    copy = helperDescriptors->copy(*opened.descriptor);
    const platform::OpenFileFacts facts = platform::describeOpenFile(copy);
    if (!facts.regular) {
      refusal = "it is not a regular file";
    } else if (!facts.readable) {
      refusal = "it is not open for reading";
    } else if (opened.record &&
               (opened.record->isDirectory || opened.record->isSymbolicLink ||
                (opened.record->fileId && *opened.record->fileId != facts.inode))) {
      refusal = "it is not the file of the answer's record";
    } else {
      return copy;
    }
  } catch (const std::system_error& failure) {
    refusal = failure.what();
    // The system refuses every copy (a sandbox, a kernel without pidfd_getfd): no more tries.
    const int error = failure.code().value();
    if (copy < 0 && (error == EPERM || error == ENOSYS)) localCopiesRefused = true;
  }
  platform::closeQuietly(copy);
  // Once, or a helper naming a wrong descriptor on every open would flood the log.
  if (!localCopyRefusalLogged.exchange(true)) {
    volumeLog().error(
        "not reading %{public}s from the helper's descriptor %{public}s: %{public}s; "
        "its reads go through the helper (logged once)",
        {path, std::to_string(*opened.descriptor), refusal});
  }
  return -1;
}

int VantuVolume::localCopyOf(int64_t handle) const {
  std::lock_guard lock(handlesLock);
  const auto found = localCopies.find(handle);
  return found != localCopies.end() ? found->second : -1;
}

void VantuVolume::closeLocalCopy(int64_t handle) {
  int copy = -1;
  {
    std::lock_guard lock(handlesLock);
    auto node = localCopies.extract(handle);
    if (node.empty()) return;
    copy = node.mapped();
  }
  platform::closeQuietly(copy);
}

size_t VantuVolume::readLocally(int copy, int64_t handle, int64_t offset, std::span<uint8_t> into) {
  // No byte lies past the largest offset a file can have: a read there finds the end of the file.
  const uint64_t room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - offset);
  if (into.size() > room) into = into.first(static_cast<size_t>(room));
  size_t count;
  try {
    count = platform::readFullyAt(copy, static_cast<uint64_t>(offset), into);
  } catch (const std::system_error& failure) {
    // The error the helper's read would answer: its errno under its own name.
    const int error = failure.code().value();
    const char* name = strerrorname_np(error);
    throw HelperResponse::Failure{
        "read of handle " + std::to_string(handle) + ": " + strerror(error),
        name != nullptr ? std::optional<std::string>(name) : std::nullopt, std::nullopt}
        .posixError();
  }
  requireClient().traceLocalRead(handle, offset, count);
  return count;
}

VantuVolume::~VantuVolume() {
  for (const auto& [handle, copy] : localCopies) platform::closeQuietly(copy);
}

}  // namespace vantu
