// Open files: open, read, write, flush, release and fsync.
#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "LinuxHost/CallerPrivilege.h"
#include "LinuxHost/Creation.h"
#include "LinuxHost/FuseOperations.h"
#include "LinuxHost/FuseRequest.h"
#include "LinuxHost/HostLog.h"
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

// A failed send of gathered writes that no flush or fsync reported: the descriptor went without
// a close(2) (its process was killed, or the kernel dropped it), so only the log can tell.
void reportUnclaimedFailure(fuse_ino_t id, const std::exception_ptr& failure) {
  if (!failure) return;
  hostLog().error("writes of node %{public}s were answered but not stored: %{public}s",
                  {std::to_string(id), std::strerror(linuxErrno(failure))});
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
    file->noflush = asksNoFlush(file->fh, fs.gathersWrites(), fs.synchronizesAtClose());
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
    const std::span contents(reinterpret_cast<const uint8_t*>(bytes), size);
    // With the writeback cache the kernel places appends itself, at the size only it knows.
    const bool append = appends(file->fh) && !fs.writebackCache();
    // An append lands at the volume's size, which the run before it must have reached.
    const bool gathers = fs.gathersWrites() && gathersWrites(file->fh) && !append;
    if (!gathers) fs.gatheredWrites().send();
    size_t count = size;
    bool modeChanged = false;
    fskit::FSItemPtr item;
    {
      const SharedNode held(fs.nodes(), id);
      item = itemOf(fs, id);
      if (writesDirectly(file->fh)) {
        modeChanged = dropPrivileges(fs, request, id, item);
        // What it writes bypasses the cache: the next open does not keep the cache.
        fs.nodes().forgetCachedContents(id);
      }
      if (!gathers) {
        count = fs.volume().write(item, writeOffset(fs.volume(), item, offset, append), contents);
      }
    }
    // Outside the node's lock: the run's lock comes first.
    if (gathers && !fs.gatheredWrites().gather(id, item, offset, contents)) {
      const SharedNode held(fs.nodes(), id);
      count = fs.volume().write(item, offset, contents);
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
//
// Where writes are gathered the flush of a descriptor that gathers them reports what their send
// did (they were sent before the flush came: see FuseOperations.cpp), and opens of any other
// descriptor ask the kernel for no flush at its close: an answer of ENOSYS would stop every
// flush, those that report too.
void flush(fuse_req_t request, fuse_ino_t id, fuse_file_info* file) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    if (fs.gathersWrites() && gathersWrites(file->fh)) {
      if (const std::exception_ptr failure = fs.gatheredWrites().takeFailure(id)) {
        std::rethrow_exception(failure);
      }
    }
    if (!fs.synchronizesAtClose()) {
      fuse_reply_err(request, fs.gathersWrites() ? 0 : ENOSYS);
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
    // A failure the flush did not report (the descriptor went without a close(2)) is the log's.
    if (fs.gathersWrites() && gathersWrites(file->fh)) {
      reportUnclaimedFailure(id, fs.gatheredWrites().takeFailure(id));
    }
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
    if (const std::exception_ptr failure = fs.gatheredWrites().takeFailure(id)) {
      std::rethrow_exception(failure);
    }
    {
      const SharedNode held(fs.nodes(), id);
      fs.volume().synchronize(fs.nodes().item(id, /*evenIfDetached=*/true));
    }
    fuse_reply_err(request, 0);
  });
}

}  // namespace vantu::host::operations
