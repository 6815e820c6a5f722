// The FUSE low-level operations on top of the volume: each one a thin wrapper that resolves node
// ids through the node table, calls the volume, translates a failure to a Linux errno and replies
// once. One object per mount; its operations run on the FUSE session's worker threads, any number
// at once. The only code besides the session that includes a FUSE header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "FSKit/FSItem.h"
#include "LinuxHost/MountedVolume.h"
#include "LinuxHost/NodeTable.h"

struct fuse_lowlevel_ops;

namespace vantu::host {

struct FuseTimeouts {
  double attributes = 1.0;
  double entries = 1.0;
};

// The largest read or write request, and the kernel's read-ahead: the volume's I/O size.
inline constexpr uint32_t kMaximumRequestSize = 1024 * 1024;

class FuseFileSystem {
 public:
  FuseFileSystem(MountedVolume& volume, fskit::FSItemPtr root, FuseTimeouts timeouts);

  // The operations table to give fuse_session_new, with this object as the session's user data.
  static const fuse_lowlevel_ops& operations();

  MountedVolume& volume() { return volume_; }
  NodeTable& nodes() { return nodes_; }
  const FuseTimeouts& timeouts() const { return timeouts_; }
  uint32_t ioSize() const { return ioSize_; }
  // The longest name, in bytes, that the volume takes.
  size_t maximumNameLength() const { return maximumNameLength_; }

 private:
  MountedVolume& volume_;
  NodeTable nodes_;
  FuseTimeouts timeouts_;
  uint32_t ioSize_;
  size_t maximumNameLength_;
};

}  // namespace vantu::host
