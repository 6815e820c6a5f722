// Attributes: getattr, setattr, access, readlink and the volume's statistics.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "LinuxHost/FuseOperations.h"
#include "LinuxHost/FuseRequest.h"
#include "LinuxHost/NodeGuard.h"

namespace vantu::host::operations {

using fskit::FSItemPtr;

void getattr(fuse_req_t request, fuse_ino_t id, fuse_file_info* /*file*/) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    struct stat status;
    {
      const SharedNode held(fs.nodes(), id);
      const fskit::FSItemAttributes attributes =
          shownAttributes(fs, id, nodeAttributes(fs.nodes(), fs.volume(), id));
      noteShownAttributes(fs, id, attributes);
      fillStat(attributes, fs.ioSize(), status);
    }
    fuse_reply_attr(request, &status, fs.timeouts().attributes);
  });
}

void setattr(fuse_req_t request, fuse_ino_t id, struct stat* wanted, int toSet,
             fuse_file_info* file) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    struct stat status;
    bool changed = false;
    {
      const SharedNode held(fs.nodes(), id);
      const FSItemPtr item = itemOf(fs, id);
      AttributeChanges changes;
      changes.mode = toSet & FUSE_SET_ATTR_MODE;
      changes.uid = toSet & FUSE_SET_ATTR_UID;
      changes.gid = toSet & FUSE_SET_ATTR_GID;
      changes.size = toSet & FUSE_SET_ATTR_SIZE;
      changes.accessTime = toSet & FUSE_SET_ATTR_ATIME;
      changes.accessTimeNow = toSet & FUSE_SET_ATTR_ATIME_NOW;
      changes.modifyTime = toSet & FUSE_SET_ATTR_MTIME;
      changes.modifyTimeNow = toSet & FUSE_SET_ATTR_MTIME_NOW;
      std::optional<fskit::FSItemAttributes> current;
      if (isWrittenBackModifyTime(changes, file != nullptr, fs.writebackCache())) {
        // The kernel reads nothing of the answer to its own time write-back: the attributes the
        // node has at hand serve, and only a node without any asks the volume.
        changes.modifyTime = false;
        current = item->snapshotAttributes();
      }
      // The attributes an ownership check fetched answer a change that sets nothing else (a
      // chown to the owner the file has, as tar and cp -p make for every file).
      // A volume that applies ownership changes gets them in the request.
      const bool withOwner = !fs.volume().operations().restrictsOwnershipChanges();
      if ((changes.uid || changes.gid) && !withOwner) {
        current = fs.volume().attributes(item);
        if (!ownershipChangeAllowed(*wanted, changes, *current)) refuse(EPERM);
      }
      timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      fskit::FSItemSetAttributesRequest change =
          setAttributesRequest(*wanted, changes, now, withOwner);
      fskit::FSItemAttributes attributes;
      changed = !isEmpty(change);
      if (changed) {
        attributes = fs.volume().setAttributes(change, item);
      } else {
        attributes = current ? *std::move(current) : fs.volume().attributes(item);
      }
      attributes = shownAttributes(fs, id, std::move(attributes));
      noteShownAttributes(fs, id, attributes);
      fillStat(attributes, fs.ioSize(), status);
    }
    if (changed) invalidateOtherNames(fs, id, toSet & FUSE_SET_ATTR_SIZE);
    fuse_reply_attr(request, &status, fs.timeouts().attributes);
  });
}

// Without default_permissions the kernel asks this for access(2) and allows whatever the
// operation does not refuse, yet it will not execute a regular file that has no execute bit:
// X_OK must give the same answer, or test -x, find -executable and the shell's search of PATH
// take a file for a program that then cannot run.
void access(fuse_req_t request, fuse_ino_t id, int mask) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    struct stat status;
    {
      const SharedNode held(fs.nodes(), id);
      fillStat(fs.volume().attributes(itemOf(fs, id)), fs.ioSize(), status);
    }
    if ((mask & X_OK) && S_ISREG(status.st_mode) && (status.st_mode & 0111) == 0) {
      refuse(EACCES);
    }
    fuse_reply_err(request, 0);
  });
}

void readlink(fuse_req_t request, fuse_ino_t id) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    const std::string target = fs.volume().readSymbolicLink(itemOf(fs, id));
    fuse_reply_readlink(request, target.c_str());
  });
}

void statfs(fuse_req_t request, fuse_ino_t /*id*/) {
  guarded(request, [&] {
    const fskit::FSVolumeOperations& volume = fileSystem(request).volume().operations();
    const fskit::FSStatFSResult statistics = volume.volumeStatistics();
    struct statvfs result;
    std::memset(&result, 0, sizeof result);
    result.f_bsize = statistics.blockSize;
    result.f_frsize = statistics.blockSize;
    result.f_blocks = statistics.totalBlocks;
    result.f_bfree = statistics.freeBlocks;
    result.f_bavail = statistics.availableBlocks;
    result.f_files = statistics.totalFiles;
    result.f_ffree = statistics.freeFiles;
    result.f_favail = statistics.freeFiles;
    result.f_namemax = static_cast<unsigned long>(volume.maximumNameLength());
    fuse_reply_statfs(request, &result);
  });
}

}  // namespace vantu::host::operations
