#include "LinuxHost/GatheredWrites.h"

#include <errno.h>

#include "LinuxHost/HostError.h"
#include "LinuxHost/NodeGuard.h"

namespace vantu::host {

GatheredWrites::GatheredWrites(NodeTable& nodes, MountedVolume& volume, size_t limit)
    : nodes_(nodes), volume_(volume), limit_(limit) {}

bool GatheredWrites::gather(NodeID id, const fskit::FSItemPtr& item, int64_t offset,
                            std::span<const uint8_t> bytes) {
  const std::lock_guard lock(mutex_);
  const bool continues = waiting_.load(std::memory_order_relaxed) && id == id_ &&
                         offset == offset_ + static_cast<int64_t>(bytes_.size()) &&
                         bytes_.size() + bytes.size() <= limit_;
  if (!continues) {
    sendLocked();
    if (bytes.size() >= limit_) return false;
    id_ = id;
    item_ = item;
    offset_ = offset;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  waiting_.store(true, std::memory_order_release);
  return true;
}

void GatheredWrites::send() noexcept {
  if (!waiting_.load(std::memory_order_acquire)) return;
  const std::lock_guard lock(mutex_);
  sendLocked();
}

std::exception_ptr GatheredWrites::takeFailure(NodeID id) {
  const std::lock_guard lock(mutex_);
  const auto found = failures_.find(id);
  if (found == failures_.end()) return nullptr;
  std::exception_ptr failure = found->second;
  failures_.erase(found);
  return failure;
}

void GatheredWrites::sendLocked() noexcept {
  if (!waiting_.load(std::memory_order_relaxed)) return;
  try {
    const SharedNode held(nodes_, id_);
    // After a short write the rest is written again, as a writer told of one would: the volume
    // then says why it takes no more (a full disk: ENOSPC). One that takes nothing fails.
    const std::span<const uint8_t> run(bytes_);
    for (size_t written = 0; written < run.size();) {
      const size_t count =
          volume_.write(item_, offset_ + static_cast<int64_t>(written), run.subspan(written));
      if (count == 0) throw HostError{EIO};
      written += count;
    }
  } catch (...) {
    // The first failure is the one reported, as the kernel reports a failed write-back.
    failures_.try_emplace(id_, std::current_exception());
  }
  bytes_.clear();
  item_.reset();
  waiting_.store(false, std::memory_order_release);
}

}  // namespace vantu::host
