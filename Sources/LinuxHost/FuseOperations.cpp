// The FUSE low-level operations table. Every operation resolves its node ids, calls the volume,
// and replies exactly once as its last step; a thrown error (the volume's, the node table's, or
// any other) becomes one fuse_reply_err through linuxErrno. No lock is held while replying.
#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "FSKit/Logger.h"
#include "LinuxHost/AttributeConversion.h"
#include "LinuxHost/DirectoryStream.h"
#include "LinuxHost/FuseFileSystem.h"
#include "LinuxHost/HostLog.h"
#include "LinuxHost/LinuxErrno.h"
#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"

namespace vantu::host {
namespace {

using fskit::FSItemPtr;
using fskit::FSVolumeOpenModes;

FuseFileSystem& fileSystem(fuse_req_t request) {
  return *static_cast<FuseFileSystem*>(fuse_req_userdata(request));
}

// Runs an operation's body; whatever it throws is the operation's one error reply. A body
// replies only as its last step, so nothing can throw after a reply.
template <class Body>
void guarded(fuse_req_t request, Body&& body) {
  try {
    body();
  } catch (...) {
    fuse_reply_err(request, linuxErrno(std::current_exception()));
  }
}

[[noreturn]] void fail(int32_t darwinCode) { throw platform::ErrorObject::posix(darwinCode); }

constexpr int32_t kDarwinENAMETOOLONG = 63;

fskit::FSFileName fileName(const char* name) { return fskit::FSFileName(std::string(name)); }

bool isNotFound(const platform::ErrorObject& error) { return linuxErrno(error) == ENOENT; }

// The node's item; a node made for a readdirplus entry gets its item by a lookup of its name
// the first time an operation needs it.
FSItemPtr itemOf(FuseFileSystem& fs, fuse_ino_t id) {
  if (FSItemPtr item = fs.nodes().item(id)) return item;
  const auto [parent, name] = fs.nodes().nameOf(id);
  FSItemPtr found = fs.volume().lookup(fskit::FSFileName(name), itemOf(fs, parent)).item;
  return fs.nodes().resolve(id, std::move(found));
}

// A node's lock held for the length of a scope, kept alive by its own reference. Operations that
// use a node's item for I/O hold it shared; a rename holds it exclusively from the volume's
// rename to the rebinding of the node. Without it a read could use the old name's item after the
// helper renamed the file, or a handle the rename released, and fail with ENOENT. Every scope
// that holds one ends before the operation replies.
template <class Held>
class NodeGuard {
 public:
  NodeGuard(FuseFileSystem& fs, NodeID id) : lock_(fs.nodes().lockOf(id)), held_(*lock_) {}

 private:
  std::shared_ptr<NodeLock> lock_;
  Held held_;
};
using SharedNode = NodeGuard<std::shared_lock<NodeLock>>;
using ExclusiveNode = NodeGuard<std::unique_lock<NodeLock>>;

// The item a name denotes now, or null when the volume says there is none.
FSItemPtr lookupIfPresent(FuseFileSystem& fs, const char* name, const FSItemPtr& directory) {
  try {
    return fs.volume().lookup(fileName(name), directory).item;
  } catch (const platform::ErrorObject& error) {
    if (isNotFound(error)) return nullptr;
    throw;
  }
}

// The item of `name` in `parent`: the node table's when the kernel already knows it, else a
// fresh lookup.
FSItemPtr childItem(FuseFileSystem& fs, fuse_ino_t parent, const char* name,
                    const FSItemPtr& directory) {
  if (FSItemPtr known = fs.nodes().childItem(parent, name)) return known;
  return fs.volume().lookup(fileName(name), directory).item;
}

void reclaimQuietly(FuseFileSystem& fs, const FSItemPtr& item) {
  try {
    fs.volume().reclaim(item);
  } catch (const std::exception& error) {
    hostLog().error("reclaimItem failed: %{public}s", {error.what()});
  }
}

void forgetNode(FuseFileSystem& fs, fuse_ino_t id, uint64_t count) {
  const auto item = fs.nodes().forget(id, count);
  if (item && *item) reclaimQuietly(fs, *item);
}

// The attributes of an item a lookup or a creation just made: those of its snapshot where the
// volume gives them, else asked for.
fskit::FSItemAttributes entryAttributes(FuseFileSystem& fs, const FSItemPtr& item) {
  if (auto attributes = item->snapshotAttributes()) return *attributes;
  return fs.volume().attributes(item);
}

// The volume creates files with the permissions 0644 and directories with 0755 in the helper's
// tree. A program that asks for others (umask 077, mkdir -m 700, open with 0600) gets them set
// right after the creation, so that what it means to keep private is not left readable by others
// in the served directory. The attributes come back from that change, or from a plain request.
fskit::FSItemAttributes attributesOfCreated(FuseFileSystem& fs, const FSItemPtr& item,
                                            mode_t requested, mode_t created) {
  const mode_t permissions = requested & 07777;
  if (permissions == created) return entryAttributes(fs, item);
  fskit::FSItemSetAttributesRequest change;
  change.mode = permissions;
  return fs.volume().setAttributes(change, item);
}

void fillEntry(FuseFileSystem& fs, const NodeTable::Entry& node,
               const fskit::FSItemAttributes& attributes, fuse_entry_param& entry) {
  std::memset(&entry, 0, sizeof entry);
  entry.ino = node.id;
  entry.generation = node.generation;
  fillStat(attributes, fs.ioSize(), entry.attr);
  entry.attr_timeout = fs.timeouts().attributes;
  entry.entry_timeout = fs.timeouts().entries;
}

// Counts the entry, then replies it; a reply the kernel did not take is not counted.
void replyEntry(fuse_req_t request, FuseFileSystem& fs, fuse_ino_t parent, const char* name,
                FSItemPtr item, const fskit::FSItemAttributes& attributes) {
  fuse_entry_param entry;
  const NodeTable::Entry node = fs.nodes().remember(parent, name, std::move(item));
  fillEntry(fs, node, attributes, entry);
  if (fuse_reply_entry(request, &entry) != 0) forgetNode(fs, node.id, 1);
}

// Open files carry their modes and the append flag in the file handle.
constexpr uint64_t kAppendBit = 4;

FSVolumeOpenModes openModes(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return FSVolumeOpenModes{FSVolumeOpenModes::write};
    case O_RDWR:
      return FSVolumeOpenModes{FSVolumeOpenModes::read | FSVolumeOpenModes::write};
    default:
      return FSVolumeOpenModes{FSVolumeOpenModes::read};
  }
}

uint64_t fileHandle(FSVolumeOpenModes modes, int flags) {
  return modes.rawValue | ((flags & O_APPEND) ? kAppendBit : 0);
}

FSVolumeOpenModes modesOf(uint64_t handle) {
  return FSVolumeOpenModes{static_cast<uint32_t>(handle & 3)};
}

void truncateToZero(FuseFileSystem& fs, const FSItemPtr& item) {
  fskit::FSItemSetAttributesRequest request;
  request.size = 0;
  fs.volume().setAttributes(request, item);
}

// Opens the item for the node with the open's modes, counted in the node table first so that a
// concurrent release keeps them; undone when the volume refuses.
void openNode(FuseFileSystem& fs, fuse_ino_t id, const FSItemPtr& item, FSVolumeOpenModes modes) {
  fs.nodes().opened(id, modes);
  try {
    fs.volume().open(item, modes);
  } catch (...) {
    fs.nodes().closed(id, modes);
    throw;
  }
}

void closeNode(FuseFileSystem& fs, fuse_ino_t id, FSVolumeOpenModes modes) {
  const SharedNode held(fs, id);
  const FSVolumeOpenModes kept = fs.nodes().closed(id, modes);
  fs.volume().close(fs.nodes().item(id, true), kept);
}

// After a rename the moved node (and, for a directory, every node below it that the kernel
// knows) must address the new path: otherwise a write through an open file would reopen, and
// so recreate, the old name. Handles the volume still holds for old paths below a moved
// directory are released; later I/O opens them afresh under the new items.
//
// The kernel holds the moved node and both directories for the length of the rename, but not the
// nodes below: a FORGET may take any of them out of the table meanwhile. So the walk takes each
// parent's new item from its own earlier steps (parents come first), never from the table, and
// rebinds or detaches only nodes that are still there.
void rebindMovedNode(FuseFileSystem& fs, NodeID moved, fuse_ino_t newParent, const char* newName) {
  FSItemPtr movedItem;
  try {
    movedItem = fs.volume().lookup(fileName(newName), itemOf(fs, newParent)).item;
  } catch (const std::exception& error) {
    hostLog().error("rename: no item under the new name %{public}s: %{public}s",
                    {newName, error.what()});
    return;
  }
  fs.nodes().rebind(moved, movedItem);
  std::unordered_map<NodeID, FSItemPtr> followed{{moved, std::move(movedItem)}};
  for (const NodeTable::Descendant& below : fs.nodes().descendants(moved)) {
    if (!below.item) continue;  // still to be looked up: it will be, under its new path
    try {
      const auto parent = followed.find(below.parent);
      if (parent == followed.end()) {
        throw std::runtime_error("its directory could not be followed");
      }
      FSItemPtr fresh = fs.volume().lookup(fskit::FSFileName(below.name), parent->second).item;
      if (below.hasOpenFiles) fs.volume().close(below.item, FSVolumeOpenModes{});
      if (fs.nodes().rebindIfPresent(below.id, fresh)) followed.emplace(below.id, std::move(fresh));
    } catch (const std::exception& error) {
      hostLog().error("rename: cannot follow %{public}s: %{public}s", {below.name, error.what()});
      fs.nodes().detachIfPresent(below.id);
    }
  }
}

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

bool isDotOrDotDot(const std::string& name) { return name == "." || name == ".."; }

// --- operations ---------------------------------------------------------------------------

void init(void* /*userdata*/, fuse_conn_info* connection) {
  connection->max_write = kMaximumRequestSize;
  connection->max_read = kMaximumRequestSize;
  connection->max_readahead = kMaximumRequestSize;
  // Writes go through to the volume as they come; the page cache does not hold dirty data that
  // a helper failure could lose unseen.
  connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // Direct I/O of one call comes as its requests one after another, not all at once. An append
  // is placed at the volume's size request by request (see write), which needs the request
  // before it to have landed; the helper serves one request at a time in any case.
  connection->want &= ~FUSE_CAP_ASYNC_DIO;
}

void lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    // A name longer than the volume's limit can neither exist nor be made. The kernel looks
    // the last name up before it creates, removes or renames it, so this one check answers
    // every such call, as a Linux file system's lookup does (the helper's own refusal of the
    // name would reach the caller as EIO).
    if (std::strlen(name) > fs.maximumNameLength()) fail(kDarwinENAMETOOLONG);
    const FSItemPtr directory = itemOf(fs, parent);
    FSItemPtr found = lookupIfPresent(fs, name, directory);
    if (!found) {
      // A negative entry: the kernel may remember the absence as long as it remembers names.
      fuse_entry_param entry;
      std::memset(&entry, 0, sizeof entry);
      entry.entry_timeout = fs.timeouts().entries;
      fuse_reply_entry(request, &entry);
      return;
    }
    const fskit::FSItemAttributes attributes = entryAttributes(fs, found);
    replyEntry(request, fs, parent, name, std::move(found), attributes);
  });
}

void forget(fuse_req_t request, fuse_ino_t id, uint64_t count) {
  forgetNode(fileSystem(request), id, count);
  fuse_reply_none(request);
}

void forgetMulti(fuse_req_t request, size_t count, fuse_forget_data* forgets) {
  FuseFileSystem& fs = fileSystem(request);
  for (size_t i = 0; i < count; ++i) forgetNode(fs, forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(request);
}

void getattr(fuse_req_t request, fuse_ino_t id, fuse_file_info* /*file*/) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    struct stat status;
    {
      const SharedNode held(fs, id);
      fillStat(fs.volume().attributes(itemOf(fs, id)), fs.ioSize(), status);
    }
    fuse_reply_attr(request, &status, fs.timeouts().attributes);
  });
}

void setattr(fuse_req_t request, fuse_ino_t id, struct stat* wanted, int toSet,
             fuse_file_info* /*file*/) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    struct stat status;
    {
      const SharedNode held(fs, id);
      const FSItemPtr item = itemOf(fs, id);
      AttributeChanges changes;
      changes.mode = toSet & FUSE_SET_ATTR_MODE;
      changes.uid = toSet & FUSE_SET_ATTR_UID;
      changes.gid = toSet & FUSE_SET_ATTR_GID;
      changes.size = toSet & FUSE_SET_ATTR_SIZE;
      changes.accessTime = toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW);
      changes.modifyTime = toSet & FUSE_SET_ATTR_MTIME;
      changes.modifyTimeNow = toSet & FUSE_SET_ATTR_MTIME_NOW;
      if ((changes.uid || changes.gid) &&
          !ownershipChangeAllowed(*wanted, changes, fs.volume().attributes(item))) {
        fail(platform::darwin::kEPERM);
      }
      timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      fskit::FSItemSetAttributesRequest change = setAttributesRequest(*wanted, changes, now);
      const fskit::FSItemAttributes attributes =
          isEmpty(change) ? fs.volume().attributes(item) : fs.volume().setAttributes(change, item);
      fillStat(attributes, fs.ioSize(), status);
    }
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
      const SharedNode held(fs, id);
      fillStat(fs.volume().attributes(itemOf(fs, id)), fs.ioSize(), status);
    }
    if ((mask & X_OK) && S_ISREG(status.st_mode) && (status.st_mode & 0111) == 0) {
      fail(platform::darwin::kEACCES);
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

void mknod(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t /*rdev*/) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    const FSItemPtr directory = itemOf(fs, parent);
    fskit::FSItemType type = fskit::FSItemType::unknown;
    switch (mode & S_IFMT) {
      case S_IFREG:
        type = fskit::FSItemType::file;
        break;
      case S_IFIFO:
        type = fskit::FSItemType::fifo;
        break;
      case S_IFCHR:
        type = fskit::FSItemType::charDevice;
        break;
      case S_IFBLK:
        type = fskit::FSItemType::blockDevice;
        break;
      case S_IFSOCK:
        type = fskit::FSItemType::socket;
        break;
      default:
        break;
    }
    // Creating a file truncates whatever has the name: never do that to an existing one.
    if (type == fskit::FSItemType::file && lookupIfPresent(fs, name, directory)) {
      fail(platform::darwin::kEEXIST);
    }
    FSItemPtr created = fs.volume().create(fileName(name), type, directory).item;
    // Nothing opens what mknod makes: the handle the volume keeps for a new file goes now.
    fs.volume().close(created, FSVolumeOpenModes{});
    const fskit::FSItemAttributes attributes = attributesOfCreated(fs, created, mode, 0644);
    replyEntry(request, fs, parent, name, std::move(created), attributes);
  });
}

void mkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    FSItemPtr created =
        fs.volume().create(fileName(name), fskit::FSItemType::directory, itemOf(fs, parent)).item;
    const fskit::FSItemAttributes attributes = attributesOfCreated(fs, created, mode, 0755);
    replyEntry(request, fs, parent, name, std::move(created), attributes);
  });
}

void removeName(fuse_req_t request, fuse_ino_t parent, const char* name) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    const FSItemPtr directory = itemOf(fs, parent);
    const FSItemPtr item = childItem(fs, parent, name, directory);
    fs.volume().remove(item, fileName(name), directory);
    fs.nodes().detach(parent, name);
    fuse_reply_err(request, 0);
  });
}

void symlink(fuse_req_t request, const char* target, fuse_ino_t parent, const char* name) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    FSItemPtr created =
        fs.volume().createSymbolicLink(fileName(name), itemOf(fs, parent), fileName(target)).item;
    const fskit::FSItemAttributes attributes = fs.volume().attributes(created);
    replyEntry(request, fs, parent, name, std::move(created), attributes);
  });
}

void link(fuse_req_t request, fuse_ino_t id, fuse_ino_t newParent, const char* newName) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    const FSItemPtr directory = itemOf(fs, newParent);
    fs.volume().createLink(itemOf(fs, id), fileName(newName), directory);
    FSItemPtr linked = fs.volume().lookup(fileName(newName), directory).item;
    const fskit::FSItemAttributes attributes = fs.volume().attributes(linked);
    replyEntry(request, fs, newParent, newName, std::move(linked), attributes);
  });
}

void rename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
            const char* newName, unsigned int flags) {
  guarded(request, [&] {
    // Exchanging two names (and whiteouts) have no counterpart in the volume.
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) fail(platform::darwin::kEINVAL);
    FuseFileSystem& fs = fileSystem(request);
    {
      // The moved node and the one it replaces, when the kernel knows them, are held from
      // before their items are taken to after the moved node is rebound, lower id first. The
      // kernel holds both directories meanwhile, so neither name gets another node.
      std::vector<NodeID> known;
      if (auto moved = fs.nodes().child(parent, name)) known.push_back(*moved);
      if (auto over = fs.nodes().child(newParent, newName)) known.push_back(*over);
      std::sort(known.begin(), known.end());
      known.erase(std::unique(known.begin(), known.end()), known.end());
      std::vector<ExclusiveNode> held;
      held.reserve(known.size());
      for (NodeID id : known) held.emplace_back(fs, id);

      const FSItemPtr sourceDirectory = itemOf(fs, parent);
      const FSItemPtr destinationDirectory = itemOf(fs, newParent);
      const FSItemPtr item = childItem(fs, parent, name, sourceDirectory);
      FSItemPtr overItem = fs.nodes().childItem(newParent, newName);
      if (!overItem) overItem = lookupIfPresent(fs, newName, destinationDirectory);
      if (overItem && (flags & RENAME_NOREPLACE)) fail(platform::darwin::kEEXIST);
      fs.volume().rename(item, sourceDirectory, fileName(name), fileName(newName),
                         destinationDirectory, overItem);
      if (auto moved = fs.nodes().move(parent, name, newParent, newName)) {
        rebindMovedNode(fs, *moved, newParent, newName);
      }
    }
    fuse_reply_err(request, 0);
  });
}

void open(fuse_req_t request, fuse_ino_t id, fuse_file_info* file) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    const FSVolumeOpenModes modes = openModes(file->flags);
    {
      const SharedNode held(fs, id);
      const FSItemPtr item = itemOf(fs, id);
      if ((file->flags & O_TRUNC) && modes.contains(FSVolumeOpenModes::write)) {
        truncateToZero(fs, item);
      }
      openNode(fs, id, item, modes);
    }
    file->fh = fileHandle(modes, file->flags);
    if (fuse_reply_open(request, file) != 0) closeNode(fs, id, modes);
  });
}

void read(fuse_req_t request, fuse_ino_t id, size_t size, off_t offset, fuse_file_info* /*file*/) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    const std::span<uint8_t> buffer = readBuffer(size);
    size_t count;
    {
      const SharedNode held(fs, id);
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
    {
      const SharedNode held(fs, id);
      const FSItemPtr item = itemOf(fs, id);
      // Without a writeback cache the kernel places an append at the size it last saw; the
      // volume's own size is the one that counts when another writer got there first.
      if (file->fh & kAppendBit) {
        offset = static_cast<off_t>(fs.volume().attributes(item).size.value_or(offset));
      }
      count =
          fs.volume().write(item, offset, std::span(reinterpret_cast<const uint8_t*>(bytes), size));
    }
    fuse_reply_write(request, count);
  });
}

void release(fuse_req_t request, fuse_ino_t id, fuse_file_info* file) {
  guarded(request, [&] {
    closeNode(fileSystem(request), id, modesOf(file->fh));
    fuse_reply_err(request, 0);
  });
}

void fsync(fuse_req_t request, fuse_ino_t /*id*/, int /*dataOnly*/, fuse_file_info* /*file*/) {
  guarded(request, [&] {
    fileSystem(request).volume().synchronize();
    fuse_reply_err(request, 0);
  });
}

void opendir(fuse_req_t request, fuse_ino_t id, fuse_file_info* file) {
  guarded(request, [&] {
    itemOf(fileSystem(request), id);  // a removed directory cannot be listed
    auto stream = std::make_unique<DirectoryStream>();
    file->fh = reinterpret_cast<uint64_t>(stream.get());
    if (fuse_reply_open(request, file) == 0) stream.release();
  });
}

// Serves one kernel read of a directory stream from its snapshot. With `plus`, every entry but
// "." and ".." goes to the kernel with a node (counted once it fits the buffer) and the
// snapshot's attributes; a node new to the table gets its item when first used.
void readDirectory(fuse_req_t request, fuse_ino_t id, size_t size, off_t offset,
                   fuse_file_info* file, bool plus) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    const FSItemPtr directory = itemOf(fs, id);
    DirectoryStream& stream = *reinterpret_cast<DirectoryStream*>(file->fh);
    const DirectoryStream::Slice slice =
        stream.read(static_cast<uint64_t>(offset < 0 ? 0 : offset), [&] {
          SnapshotPacker packer;
          fs.volume().enumerate(directory, packer);
          return packer.take();
        });
    std::vector<char> buffer(size);
    size_t used = 0;
    std::vector<NodeID> counted;
    for (size_t position = slice.first; position < slice.snapshot->size(); ++position) {
      const DirectoryEntry& entry = (*slice.snapshot)[position];
      const off_t nextOffset = static_cast<off_t>(position + 1);
      fuse_entry_param described;
      std::memset(&described, 0, sizeof described);
      if (entry.attributes) {
        fillStat(*entry.attributes, fs.ioSize(), described.attr);
      } else {
        fskit::FSItemAttributes typeOnly;
        typeOnly.type = entry.type;
        described.attr.st_mode = fileTypeBits(typeOnly);
      }
      described.attr.st_ino = entry.itemID;
      if (!plus) {
        const size_t needed = fuse_add_direntry(request, buffer.data() + used, size - used,
                                                entry.name.c_str(), &described.attr, nextOffset);
        if (needed > size - used) break;
        used += needed;
        continue;
      }
      const size_t needed =
          fuse_add_direntry_plus(request, nullptr, 0, entry.name.c_str(), nullptr, 0);
      if (needed > size - used) break;
      if (!isDotOrDotDot(entry.name)) {
        const NodeTable::Entry node = fs.nodes().remember(id, entry.name, nullptr);
        described.ino = node.id;
        described.generation = node.generation;
        described.attr_timeout = fs.timeouts().attributes;
        described.entry_timeout = fs.timeouts().entries;
        counted.push_back(node.id);
      }
      fuse_add_direntry_plus(request, buffer.data() + used, size - used, entry.name.c_str(),
                             &described, nextOffset);
      used += needed;
    }
    if (fuse_reply_buf(request, buffer.data(), used) != 0) {
      for (NodeID node : counted) forgetNode(fs, node, 1);
    }
  });
}

void readdir(fuse_req_t request, fuse_ino_t id, size_t size, off_t offset, fuse_file_info* file) {
  readDirectory(request, id, size, offset, file, false);
}

void readdirplus(fuse_req_t request, fuse_ino_t id, size_t size, off_t offset,
                 fuse_file_info* file) {
  readDirectory(request, id, size, offset, file, true);
}

void releasedir(fuse_req_t request, fuse_ino_t /*id*/, fuse_file_info* file) {
  delete reinterpret_cast<DirectoryStream*>(file->fh);
  fuse_reply_err(request, 0);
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

void create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode,
            fuse_file_info* file) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    const FSItemPtr directory = itemOf(fs, parent);
    const FSVolumeOpenModes modes = openModes(file->flags);
    // The kernel asks to create a name it believes absent, but it may have been created since
    // (by another client of the helper's tree): creating truncates, so open what is there.
    FSItemPtr item = lookupIfPresent(fs, name, directory);
    std::optional<fskit::FSItemAttributes> attributes;
    if (item) {
      if (file->flags & O_EXCL) fail(platform::darwin::kEEXIST);
      if (file->flags & O_TRUNC) truncateToZero(fs, item);
      attributes = fs.volume().attributes(item);
    } else {
      item = fs.volume().create(fileName(name), fskit::FSItemType::file, directory).item;
      try {
        attributes = attributesOfCreated(fs, item, mode, 0644);
      } catch (...) {
        fs.volume().close(item, FSVolumeOpenModes{});  // the handle the creation kept
        throw;
      }
    }
    const NodeTable::Entry node = fs.nodes().remember(parent, name, item);
    try {
      openNode(fs, node.id, item, modes);
    } catch (...) {
      // Gives back the handles nothing else keeps open (the one the creation kept among them).
      fs.volume().close(item, fs.nodes().closed(node.id, FSVolumeOpenModes{}));
      forgetNode(fs, node.id, 1);
      throw;
    }
    fuse_entry_param entry;
    fillEntry(fs, node, *attributes, entry);
    file->fh = fileHandle(modes, file->flags);
    if (fuse_reply_create(request, &entry, file) != 0) {
      closeNode(fs, node.id, modes);
      forgetNode(fs, node.id, 1);
    }
  });
}

const fuse_lowlevel_ops kOperations = [] {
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
  table.release = release;
  table.fsync = fsync;
  table.opendir = opendir;
  table.readdir = readdir;
  table.readdirplus = readdirplus;
  table.releasedir = releasedir;
  table.fsyncdir = [](fuse_req_t request, fuse_ino_t id, int dataOnly, fuse_file_info* file) {
    fsync(request, id, dataOnly, file);
  };
  table.statfs = statfs;
  table.create = create;
  // No flush: it comes with every close(2), and writes have reached the volume already.
  return table;
}();

}  // namespace

FuseFileSystem::FuseFileSystem(MountedVolume& volume, fskit::FSItemPtr root, FuseTimeouts timeouts)
    : volume_(volume),
      nodes_(std::move(root)),
      timeouts_(timeouts),
      ioSize_(static_cast<uint32_t>(volume.operations().volumeStatistics().ioSize)),
      maximumNameLength_(static_cast<size_t>(volume.operations().maximumNameLength())) {
  if (ioSize_ == 0 || ioSize_ > kMaximumRequestSize) ioSize_ = kMaximumRequestSize;
}

const fuse_lowlevel_ops& FuseFileSystem::operations() { return kOperations; }

}  // namespace vantu::host
