// The one FUSE operations table, the connection's settings at init, and the file system object
// the table's operations find as the session's user data.
#include "LinuxHost/FuseOperations.h"

#include <cstring>
#include <exception>
#include <string>

#include "LinuxHost/FuseFileSystem.h"
#include "LinuxHost/HostLog.h"

namespace vantu::host {
namespace {

void init(void* userdata, fuse_conn_info* connection) {
  auto& fileSystem = *static_cast<FuseFileSystem*>(userdata);
  connection->max_write = kMaximumRequestSize;
  connection->max_read = kMaximumRequestSize;
  connection->max_readahead = kMaximumRequestSize;
  // By default writes go through to the volume as they come; the page cache does not hold dirty
  // data that a helper failure could lose unseen. -o writeback_cache trades that for fewer and
  // larger writes: the kernel gathers them and sends them later (at the latest at close or fsync,
  // which then report a failure).
  connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  if (fileSystem.writebackCache()) {
    const bool granted = connection->capable & FUSE_CAP_WRITEBACK_CACHE;
    if (granted) {
      connection->want |= FUSE_CAP_WRITEBACK_CACHE;
    } else {
      hostLog().error("writeback_cache: the kernel does not offer it; writes go through");
    }
    fileSystem.setWritebackCache(granted);
  }
  // Direct I/O of one call comes as its requests one after another, not all at once. An append
  // is placed at the volume's size request by request (see writeOffset), which needs the request
  // before it to have landed; the helper serves one request at a time in any case.
  connection->want &= ~FUSE_CAP_ASYNC_DIO;
}

const fuse_lowlevel_ops kOperations = [] {
  using namespace operations;
  fuse_lowlevel_ops table;
  std::memset(&table, 0, sizeof table);
  table.init = init;
  table.lookup = lookup;
  table.forget = forget;
  table.forget_multi = forgetMulti;
  table.getattr = getattr;
  table.setattr = setattr;
  table.access = access;
  table.readlink = readlink;
  table.mknod = mknod;
  table.mkdir = mkdir;
  table.unlink = removeName;
  table.rmdir = removeName;
  table.symlink = symlink;
  table.link = link;
  table.rename = rename;
  table.open = open;
  table.read = read;
  table.write = write;
  table.flush = flush;
  table.release = release;
  table.fsync = fsync;
  table.opendir = opendir;
  table.readdir = readdir;
  table.readdirplus = readdirplus;
  table.releasedir = releasedir;
  table.fsyncdir = fsyncdir;
  table.statfs = statfs;
  table.create = create;
  table.getxattr = getxattr;
  table.setxattr = setxattr;
  table.listxattr = listxattr;
  table.removexattr = removexattr;
  return table;
}();

// The volume's I/O size, the largest request when the volume names none or a larger one. The
// statistics may come from the helper: a helper whose statfs fails now must not fail the mount.
uint32_t ioSizeOf(const MountedVolume& volume) {
  uint64_t size = 0;
  try {
    size = volume.operations().volumeStatistics().ioSize;
  } catch (const std::exception& error) {
    hostLog().error("no I/O size from the volume, taking %{public}s bytes: %{public}s",
                    {std::to_string(kMaximumRequestSize), error.what()});
  }
  return size == 0 || size > kMaximumRequestSize ? kMaximumRequestSize
                                                 : static_cast<uint32_t>(size);
}

}  // namespace

FuseFileSystem::FuseFileSystem(MountedVolume& volume, fskit::FSItemPtr root, FuseTimeouts timeouts,
                               bool writebackCache)
    : volume_(volume),
      nodes_(std::move(root)),
      timeouts_(timeouts),
      freshDirectories_(std::chrono::duration<double>(timeouts.entries)),
      ioSize_(ioSizeOf(volume)),
      maximumNameLength_(static_cast<size_t>(volume.operations().maximumNameLength())),
      synchronizesAtClose_(volume.operations().supportedVolumeCapabilities().synchronizesAtClose),
      writebackCache_(writebackCache) {}

const fuse_lowlevel_ops& FuseFileSystem::operations() { return kOperations; }

}  // namespace vantu::host
