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

// An operation that first sends the writes gathered so far (see GatheredWrites), so that it sees
// the files as the writes left them and nothing reaches the volume ahead of them.
template <auto Operation>
struct AfterGatheredWrites;
template <class... Arguments, void (*Operation)(fuse_req_t, Arguments...)>
struct AfterGatheredWrites<Operation> {
  static void call(fuse_req_t request, Arguments... arguments) {
    static_cast<FuseFileSystem*>(fuse_req_userdata(request))->gatheredWrites().send();
    Operation(request, arguments...);
  }
};
template <auto Operation>
constexpr auto kAfterGatheredWrites = &AfterGatheredWrites<Operation>::call;

// Every operation but init, the forgets (which reach no file) and write (which gathers, or sends
// the run itself) comes after the gathered writes.
const fuse_lowlevel_ops kOperations = [] {
  using namespace operations;
  fuse_lowlevel_ops table;
  std::memset(&table, 0, sizeof table);
  table.init = init;
  // A session that ends with a descriptor still open (a lazy unmount, a stop signal) leaves no
  // run of writes unsent.
  table.destroy = [](void* userdata) {
    static_cast<FuseFileSystem*>(userdata)->gatheredWrites().send();
  };
  table.forget = forget;
  table.forget_multi = forgetMulti;
  table.write = write;
  table.lookup = kAfterGatheredWrites<&operations::lookup>;
  table.getattr = kAfterGatheredWrites<&operations::getattr>;
  table.setattr = kAfterGatheredWrites<&operations::setattr>;
  table.access = kAfterGatheredWrites<&operations::access>;
  table.readlink = kAfterGatheredWrites<&operations::readlink>;
  table.mknod = kAfterGatheredWrites<&operations::mknod>;
  table.mkdir = kAfterGatheredWrites<&operations::mkdir>;
  table.unlink = kAfterGatheredWrites<&operations::removeName>;
  table.rmdir = kAfterGatheredWrites<&operations::removeName>;
  table.symlink = kAfterGatheredWrites<&operations::symlink>;
  table.link = kAfterGatheredWrites<&operations::link>;
  table.rename = kAfterGatheredWrites<&operations::rename>;
  table.open = kAfterGatheredWrites<&operations::open>;
  table.read = kAfterGatheredWrites<&operations::read>;
  table.flush = kAfterGatheredWrites<&operations::flush>;
  table.release = kAfterGatheredWrites<&operations::release>;
  table.fsync = kAfterGatheredWrites<&operations::fsync>;
  table.opendir = kAfterGatheredWrites<&operations::opendir>;
  table.readdir = kAfterGatheredWrites<&operations::readdir>;
  table.readdirplus = kAfterGatheredWrites<&operations::readdirplus>;
  table.releasedir = kAfterGatheredWrites<&operations::releasedir>;
  table.fsyncdir = kAfterGatheredWrites<&operations::fsyncdir>;
  table.statfs = kAfterGatheredWrites<&operations::statfs>;
  table.create = kAfterGatheredWrites<&operations::create>;
  table.getxattr = kAfterGatheredWrites<&operations::getxattr>;
  table.setxattr = kAfterGatheredWrites<&operations::setxattr>;
  table.listxattr = kAfterGatheredWrites<&operations::listxattr>;
  table.removexattr = kAfterGatheredWrites<&operations::removexattr>;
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
                               bool writebackCache, bool gatherWrites)
    : volume_(volume),
      nodes_(std::move(root)),
      timeouts_(timeouts),
      freshDirectories_(std::chrono::duration<double>(timeouts.entries)),
      gatheredWrites_(nodes_, volume, kMaximumRequestSize),
      ioSize_(ioSizeOf(volume)),
      maximumNameLength_(static_cast<size_t>(volume.operations().maximumNameLength())),
      synchronizesAtClose_(volume.operations().supportedVolumeCapabilities().synchronizesAtClose),
      gathersWrites_(gatherWrites &&
                     volume.operations().supportedVolumeCapabilities().takesGatheredWrites),
      writebackCache_(writebackCache) {}

const fuse_lowlevel_ops& FuseFileSystem::operations() { return kOperations; }

}  // namespace vantu::host
