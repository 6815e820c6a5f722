// Contiguous writes of one file, answered at once and sent to the volume as one write. Past the
// page cache the kernel passes on every write(2) as it comes, and tar writes a file in records of
// 10 KiB: gathered, a file of a few records costs one write request, not one for each.
//
// The gathered run reaches the volume before anything else could see the file without it: every
// request but a write that continues the run sends it first (FuseOperations.cpp), and a send
// holds the run's lock across the volume's write, so a request that must see the bytes waits for
// them. A send that fails is kept for the file and reported by its next flush (close(2)) or fsync,
// as a failed write-back of the page cache is; the write(2) calls it gathered have returned.
//
// Any worker thread. The run's lock is taken with no node lock held, before the node lock of the
// run's file (held shared across its send, as for any write).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "FSKit/FSItem.h"
#include "LinuxHost/MountedVolume.h"
#include "LinuxHost/NodeTable.h"

namespace vantu::host {

class GatheredWrites {
 public:
  // `limit`: the largest run, in bytes (no larger than a write the volume takes from the kernel).
  GatheredWrites(NodeTable& nodes, MountedVolume& volume, size_t limit);

  // Adds a write of the node's item to the run: one that continues it (same node, at its end) and
  // keeps it within the limit joins it; any other run is sent first. False when the write is too
  // large for a run: nothing was gathered, and the run was sent, so the caller writes it itself.
  bool gather(NodeID id, const fskit::FSItemPtr& item, int64_t offset,
              std::span<const uint8_t> bytes);
  // Sends the run, if there is one. Never throws: a failure is kept for its node.
  void send() noexcept;
  // The failure of a send of the node's bytes, not yet reported; taken, so that it is reported
  // once. Null when there is none.
  std::exception_ptr takeFailure(NodeID id);

 private:
  void sendLocked() noexcept;

  NodeTable& nodes_;
  MountedVolume& volume_;
  const size_t limit_;
  std::mutex mutex_;  // guards what follows; held across a send
  // Whether a run waits: read without the lock by every request, which mostly finds none.
  std::atomic<bool> waiting_{false};
  NodeID id_ = 0;
  fskit::FSItemPtr item_;
  int64_t offset_ = 0;
  std::vector<uint8_t> bytes_;
  std::unordered_map<NodeID, std::exception_ptr> failures_;
};

}  // namespace vantu::host
