// Open files: open, read, write, flush, release and fsync.
#include <errno.h>
#include <fcntl.h>

#include <memory>
#include <optional>
#include <span>

#include "LinuxHost/CallerPrivilege.h"
#include "LinuxHost/Creation.h"
#include "LinuxHost/FuseOperations.h"
#include "LinuxHost/FuseRequest.h"
#include "LinuxHost/NodeGuard.h"
#include "LinuxHost/OpenFiles.h"
#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"

namespace vantu::host::operations {
namespace {

// Buffers for read replies, one per worker thread, grown to the largest request seen.
std::span<uint8_t> readBuffer(size_t size) {
  thread_local std::unique_ptr<uint8_t[]> buffer;
  thread_local size_t capacity = 0;
  if (capacity < size) {
    buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
    capacity = size;
  }
  return {buffer.get(), size};
}

// Before a write past the page cache, what the kernel does before a write through it: a file's
// capabilities go with any write, its set-id bits with a write by whoever may not keep them,
// decided on the mode the kernel holds, as the kernel decides. Whether the mode changed.
bool dropPrivileges(FuseFileSystem& fs, fuse_req_t request, fuse_ino_t id,
                    const fskit::FSItemPtr& item) {
  if (fs.volume().offersXattrs()) {
    // Answered without a request once the helper has refused the namespace.
    const fskit::FSFileName capabilities = fileName("security.capability");
    try {
      fs.volume().getXattr(capabilities, item);
      fs.volume().setXattr(capabilities, {}, item, fskit::FSSetXattrPolicy::remove);
    } catch (const platform::ErrorObject& error) {
      namespace darwin = platform::darwin;
      const bool none =
          error.isPOSIX() && (error.code() == darwin::kENOATTR ||
                              error.code() == darwin::kENODATA || error.code() == darwin::kENOTSUP);
      if (!none) throw;
    }
  }
  const std::optional<uint32_t> mode = modeAfterWrite(fs.nodes().shownMode(id));
  if (!mode || keepsSetIdBits(fuse_req_ctx(request)->pid)) return false;
  fskit::FSItemSetAttributesRequest change;
  change.mode = *mode;
  noteShownAttributes(fs, id, shownAttributes(fs, id, fs.volume().setAttributes(change, item)));
  return true;
}

}  // namespace

void open(fuse_req_t request, fuse_ino_t id, fuse_file_info* file) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    const fskit::FSVolumeOpenModes modes = openModes(file->flags);
    const bool direct = writesDirectly(file->flags, fs.writebackCache());
    {
      const SharedNode held(fs.nodes(), id);
      const fskit::FSItemPtr item = itemOf(fs, id);
      if ((file->flags & O_TRUNC) && modes.contains(fskit::FSVolumeOpenModes::write)) {
        truncateToZero(fs.volume(), item);
      }
      openNode(fs.nodes(), fs.volume(), id, item, modes);
      file->keep_cache = keepsPageCache(fs.nodes(), id, item, file->flags);
    }
    file->direct_io = direct;
    file->fh = fileHandle(modes, file->flags, direct);
    if (fuse_reply_open(request, file) != 0) closeNode(fs.nodes(), fs.volume(), id, modes);
  });
}

void read(fuse_req_t request, fuse_ino_t id, size_t size, off_t offset, fuse_file_info* /*file*/) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    const std::span<uint8_t> buffer = readBuffer(size);
    size_t count;
    {
      const SharedNode held(fs.nodes(), id);
      count = fs.volume().read(itemOf(fs, id), offset, buffer);
    }
    fuse_reply_buf(request, reinterpret_cast<const char*>(buffer.data()), count);
  });
}

void write(fuse_req_t request, fuse_ino_t id, const char* bytes, size_t size, off_t offset,
           fuse_file_info* file) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    size_t count;
    bool modeChanged = false;
    {
      const SharedNode held(fs.nodes(), id);
      const fskit::FSItemPtr item = itemOf(fs, id);
      if (writesDirectly(file->fh)) {
        modeChanged = dropPrivileges(fs, request, id, item);
        // What it writes bypasses the cache: the next open does not keep the cache.
        fs.nodes().forgetCachedContents(id);
      }
      // With the writeback cache the kernel places appends itself, at the size only it knows.
      const bool append = appends(file->fh) && !fs.writebackCache();
      count = fs.volume().write(item, writeOffset(fs.volume(), item, offset, append),
                                std::span(reinterpret_cast<const uint8_t*>(bytes), size));
    }
    if (modeChanged) invalidateAttributes(fs, id);
    invalidateOtherNames(fs, id, /*contents=*/true);
    fuse_reply_write(request, count);
  });
}

// Each close(2) of a descriptor. Writes have reached the volume by then: without writeback_cache
// each write(2) is sent as it comes, and with it the kernel writes the file's cached pages back
// before it sends the flush. So only a volume that stores data at synchronization alone needs a
// flush, and only for a descriptor that may have written: its close then reports whether the data
// is stored. For any other volume the first flush answers ENOSYS, which the kernel takes as
// success and as a sign to send no more.
void flush(fuse_req_t request, fuse_ino_t id, fuse_file_info* file) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    if (!fs.synchronizesAtClose()) {
      fuse_reply_err(request, ENOSYS);
      return;
    }
    if (modesOf(file->fh).contains(fskit::FSVolumeOpenModes::write)) {
      const SharedNode held(fs.nodes(), id);
      fs.volume().synchronize(fs.nodes().item(id, /*evenIfDetached=*/true));
    }
    fuse_reply_err(request, 0);
  });
}

void release(fuse_req_t request, fuse_ino_t id, fuse_file_info* file) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    closeNode(fs.nodes(), fs.volume(), id, modesOf(file->fh));
    fuse_reply_err(request, 0);
  });
}

// Only this file's data is made durable (with the writeback cache the kernel has sent its
// cached pages before it asks). The item of a file whose name was removed or replaced while it
// stayed open still reaches the data its descriptors write.
void fsync(fuse_req_t request, fuse_ino_t id, int /*dataOnly*/, fuse_file_info* /*file*/) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    {
      const SharedNode held(fs.nodes(), id);
      fs.volume().synchronize(fs.nodes().item(id, /*evenIfDetached=*/true));
    }
    fuse_reply_err(request, 0);
  });
}

}  // namespace vantu::host::operations
