// Entries: lookup and forget, and the operations that make a name (mknod, mkdir, create, and the
// link operations). Each holds the tree lock shared while it turns its
// directory into a path and asks the volume, so that no rename moves that directory meanwhile;
// it lets the lock go before replying.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "LinuxHost/Creation.h"
#include "LinuxHost/FuseOperations.h"
#include "LinuxHost/FuseRequest.h"
#include "LinuxHost/OpenFiles.h"
#include "LinuxHost/TreeGuard.h"
#include "VantuFSExtension/VantuHiddenNames.h"

namespace vantu::host::operations {

using fskit::FSItemPtr;
using fskit::FSVolumeOpenModes;

namespace {

void refuseHiddenName(const char* name) {
  if (isHiddenName(name)) refuse(EINVAL);
}

}  // namespace

void lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    // A name longer than the volume's limit can neither exist nor be made. The kernel looks
    // the last name up before it creates, removes or renames it, so this one check answers
    // every such call, as a Linux file system's lookup does (the helper's own refusal of the
    // name would reach the caller as EIO).
    if (std::strlen(name) > fs.maximumNameLength()) refuse(ENAMETOOLONG);
    // The mount's own hidden names are absent for programs, and cannot be made by them.
    FSItemPtr found;
    std::optional<fskit::FSItemAttributes> attributes;
    double absentFor = fs.timeouts().entries;
    if (const auto known = fs.freshDirectories().knownAbsent(parent, name)) {
      absentFor = std::chrono::duration<double>(*known).count();
    } else if (!isHiddenName(name)) {
      const SharedTree tree(fs.nodes());
      found = lookupIfPresent(fs.volume(), name, itemOf(fs, parent));
      if (found) {
        attributes = entryAttributes(fs.volume(), found);
      } else {
        fs.freshDirectories().absent(parent, name);
      }
    }
    if (!found) {
      // A negative entry: the kernel may remember the absence as long as it remembers names.
      fuse_entry_param entry;
      std::memset(&entry, 0, sizeof entry);
      entry.entry_timeout = absentFor;
      fuse_reply_entry(request, &entry);
      return;
    }
    replyEntry(request, fs, parent, name, std::move(found), *attributes);
  });
}

void forget(fuse_req_t request, fuse_ino_t id, uint64_t count) {
  forgetNode(fileSystem(request), id, count);
  fuse_reply_none(request);
}

void forgetMulti(fuse_req_t request, size_t count, fuse_forget_data* forgets) {
  forgetNodes(fileSystem(request), std::span(forgets, count));
  fuse_reply_none(request);
}

void mknod(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t /*rdev*/) {
  guarded(request, [&] {
    refuseHiddenName(name);
    FuseFileSystem& fs = fileSystem(request);
    std::optional<SharedTree> tree(std::in_place, fs.nodes());
    const FSItemPtr directory = itemOf(fs, parent);
    // The volume refuses a name that is taken (EEXIST), as mknod(2) does.
    MountedVolume::NamedItem created =
        fs.volume().create(fileName(name), itemTypeOf(mode), directory, mode, callerOf(request));
    // Nothing opens what mknod makes: the handle the volume keeps for a new file goes now.
    fs.volume().close(created.item, FSVolumeOpenModes{});
    const fskit::FSItemAttributes attributes =
        attributesOfCreated(fs.volume(), created, mode, kCreatedFilePermissions);
    tree.reset();
    replyEntry(request, fs, parent, name, std::move(created.item), attributes);
  });
}

void mkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode) {
  guarded(request, [&] {
    refuseHiddenName(name);
    FuseFileSystem& fs = fileSystem(request);
    std::optional<SharedTree> tree(std::in_place, fs.nodes());
    MountedVolume::NamedItem created = fs.volume().create(
        fileName(name), fskit::FSItemType::directory, itemOf(fs, parent), mode, callerOf(request));
    const fskit::FSItemAttributes attributes =
        attributesOfCreated(fs.volume(), created, mode, kCreatedDirectoryPermissions);
    tree.reset();
    replyEntry(request, fs, parent, name, std::move(created.item), attributes,
               /*madeDirectory=*/true);
  });
}

void symlink(fuse_req_t request, const char* target, fuse_ino_t parent, const char* name) {
  guarded(request, [&] {
    refuseHiddenName(name);
    FuseFileSystem& fs = fileSystem(request);
    std::optional<SharedTree> tree(std::in_place, fs.nodes());
    FSItemPtr created = fs.volume()
                            .createSymbolicLink(fileName(name), itemOf(fs, parent),
                                                fileName(target), callerOf(request))
                            .item;
    const fskit::FSItemAttributes attributes = entryAttributes(fs.volume(), created);
    tree.reset();
    replyEntry(request, fs, parent, name, std::move(created), attributes);
  });
}

void link(fuse_req_t request, fuse_ino_t id, fuse_ino_t newParent, const char* newName) {
  guarded(request, [&] {
    refuseHiddenName(newName);
    FuseFileSystem& fs = fileSystem(request);
    // A file whose last name is gone cannot be given a new one, as linkat(2) refuses it on a
    // local disk; its hidden name is the mount's own.
    if (fs.nodes().hiddenName(id)) refuse(ENOENT);
    std::optional<SharedTree> tree(std::in_place, fs.nodes());
    const FSItemPtr directory = itemOf(fs, newParent);
    fs.volume().createLink(itemOf(fs, id), fileName(newName), directory, callerOf(request));
    FSItemPtr linked = fs.volume().lookup(fileName(newName), directory).item;
    const fskit::FSItemAttributes attributes = entryAttributes(fs.volume(), linked);
    tree.reset();
    // The new name's record is the file's: the linked node has that many links now, so that a
    // change through it reaches the new name too. The kernel keeps the count it was told for the
    // linked node and for the file's further names: those attributes are dropped.
    noteShownAttributes(fs, id, attributes);
    invalidateOtherNames(fs, id, /*contents=*/false);
    invalidateAttributes(fs, id);
    replyEntry(request, fs, newParent, newName, std::move(linked), attributes);
  });
}

void create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode,
            fuse_file_info* file) {
  guarded(request, [&] {
    refuseHiddenName(name);
    FuseFileSystem& fs = fileSystem(request);
    const FSVolumeOpenModes modes = openModes(file->flags);
    std::optional<SharedTree> tree(std::in_place, fs.nodes());
    const CreatedFile created = createOrOpenFile(fs.volume(), name, itemOf(fs, parent), file->flags,
                                                 mode, callerOf(request));
    // A last close below (closeNode) takes the tree lock itself.
    tree.reset();
    fs.freshDirectories().named(parent, name);
    const NodeTable::Entry node = fs.nodes().remember(parent, name, created.item);
    try {
      openNode(fs.nodes(), fs.volume(), node.id, created.item, modes);
    } catch (...) {
      // Gives back the handles nothing else keeps open (the one the creation kept among them).
      fs.volume().close(created.item, fs.nodes().closed(node.id, FSVolumeOpenModes{}));
      forgetNode(fs, node.id, 1);
      throw;
    }
    fuse_entry_param entry;
    fillEntry(fs, node, created.attributes, entry);
    file->direct_io = writesDirectly(file->flags, fs.writebackCache());
    file->fh = fileHandle(modes, file->flags, file->direct_io);
    file->noflush = asksNoFlush(file->fh, fs.gathersWrites(), fs.synchronizesAtClose());
    if (fuse_reply_create(request, &entry, file) != 0) {
      closeNode(fs.nodes(), fs.volume(), node.id, modes);
      forgetNode(fs, node.id, 1);
    }
  });
}

}  // namespace vantu::host::operations
