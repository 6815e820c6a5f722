// What the FUSE operations of one mount share: the volume, the node table, the timeouts and the
// I/O size, and the table of operations (FuseOperations.cpp) whose callbacks, in
// Fuse*Operations.cpp, reach this object as the session's user data. Read by the session's worker
// threads, any number at once; the volume and the node table guard themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "FSKit/FSItem.h"
#include "LinuxHost/FreshDirectories.h"
#include "LinuxHost/GatheredWrites.h"
#include "LinuxHost/LeftHiddenNames.h"
#include "LinuxHost/MountedVolume.h"
#include "LinuxHost/NodeTable.h"

struct fuse_lowlevel_ops;
struct fuse_session;

namespace vantu::host {

struct FuseTimeouts {
  double attributes = 1.0;
  double entries = 1.0;
};

// The largest read or write request, and the kernel's read-ahead: the volume's I/O size.
inline constexpr uint32_t kMaximumRequestSize = 1024 * 1024;

class FuseFileSystem {
 public:
  // `writebackCache`: ask the kernel to cache writes and send them later (-o writeback_cache).
  // `gatherWrites`: gather a write-only descriptor's writes where the volume takes them so
  // (-o gather_writes).
  FuseFileSystem(MountedVolume& volume, fskit::FSItemPtr root, FuseTimeouts timeouts,
                 bool writebackCache = false, bool gatherWrites = false);

  // The operations table to give fuse_session_new, with this object as the session's user data.
  static const fuse_lowlevel_ops& operations();

  MountedVolume& volume() { return volume_; }
  NodeTable& nodes() { return nodes_; }
  LeftHiddenNames& leftHiddenNames() { return leftHiddenNames_; }
  FreshDirectories& freshDirectories() { return freshDirectories_; }
  // The writes answered at once and not yet sent (see GatheredWrites); used only when
  // gathersWrites().
  GatheredWrites& gatheredWrites() { return gatheredWrites_; }
  // Whether a file's contiguous writes past the page cache are gathered: asked for at mount, the
  // volume takes them so, and the kernel does not cache writes (with the writeback cache it sends a
  // flush at every close, which the first flush's ENOSYS stops). A close(2) of a descriptor that
  // writes so then waits for them (its flush).
  bool gathersWrites() const { return gathersWrites_ && !writebackCache_; }
  const FuseTimeouts& timeouts() const { return timeouts_; }
  uint32_t ioSize() const { return ioSize_; }
  // Whether writes are cached by the kernel: asked for at mount, and granted by the kernel at init
  // (before any other request).
  bool writebackCache() const { return writebackCache_; }
  void setWritebackCache(bool granted) { writebackCache_ = granted; }
  // The session, for notifications to the kernel: set once it is made, before it runs; none in
  // tests without a mount.
  fuse_session* session() const { return session_; }
  void setSession(fuse_session* session) { session_ = session; }
  // The longest name, in bytes, that the volume takes.
  size_t maximumNameLength() const { return maximumNameLength_; }
  // Whether a close(2) that may have written waits for the file's synchronization (the volume
  // asks for it); otherwise the kernel is told at its first flush to send none.
  bool synchronizesAtClose() const { return synchronizesAtClose_; }

 private:
  MountedVolume& volume_;
  NodeTable nodes_;
  LeftHiddenNames leftHiddenNames_;
  FuseTimeouts timeouts_;
  FreshDirectories freshDirectories_;
  GatheredWrites gatheredWrites_;
  uint32_t ioSize_;
  size_t maximumNameLength_;
  bool synchronizesAtClose_;
  bool gathersWrites_;
  bool writebackCache_;
  fuse_session* session_ = nullptr;
};

}  // namespace vantu::host
