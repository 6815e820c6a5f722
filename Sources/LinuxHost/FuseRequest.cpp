/*
 * Keeps the node table, the volume and the kernel's view of them in step around a reply. An entry
 * is counted in the table, its shown attributes are noted, and only then is it sent; a failed send
 * takes the same path as a forget. Items that leave the table go on to the volume to be reclaimed.
 * Cache invalidations need the session and do nothing while none is set.
 */
#include "LinuxHost/FuseRequest.h"

#include <exception>

#include "LinuxHost/HostLog.h"

namespace vantu::host {

namespace {

// The items have already left the node table and a forget has no reply to carry an error, so a
// failed reclaim is logged and the loop goes on to the rest.
void reclaimAll(FuseFileSystem& fs, const std::vector<fskit::FSItemPtr>& items) {
  for (const fskit::FSItemPtr& item : items) {
    if (!item) continue;
    try {
      fs.volume().reclaim(item);
    } catch (const std::exception& error) {
      hostLog().error("reclaimItem failed: %{public}s", {error.what()});
    }
  }
}

}  // namespace

void forgetNode(FuseFileSystem& fs, fuse_ino_t id, uint64_t count) {
  reclaimAll(fs, fs.nodes().forget(id, count));
}

void forgetNodes(FuseFileSystem& fs, std::span<const fuse_forget_data> forgets) {
  std::vector<NodeTable::Forget> batch;
  batch.reserve(forgets.size());
  for (const fuse_forget_data& forget : forgets) batch.push_back({forget.ino, forget.nlookup});
  reclaimAll(fs, fs.nodes().forget(batch));
}

void fillEntry(FuseFileSystem& fs, const NodeTable::Entry& node,
               const fskit::FSItemAttributes& attributes, fuse_entry_param& entry) {
  std::memset(&entry, 0, sizeof entry);
  entry.ino = node.id;
  entry.generation = node.generation;
  fillStat(attributes, fs.ioSize(), entry.attr);
  noteShownAttributes(fs, node.id, attributes);
  entry.attr_timeout = fs.timeouts().attributes;
  entry.entry_timeout = fs.timeouts().entries;
}

void replyEntry(fuse_req_t request, FuseFileSystem& fs, fuse_ino_t parent, const char* name,
                fskit::FSItemPtr item, const fskit::FSItemAttributes& attributes,
                bool madeDirectory) {
  fuse_entry_param entry;
  fs.freshDirectories().named(parent, name);
  const NodeTable::Entry node = fs.nodes().remember(parent, name, std::move(item));
  if (madeDirectory) {
    fs.freshDirectories().made(parent, name, node.id);
  } else if (attributes.type == fskit::FSItemType::directory) {
    fs.freshDirectories().found(parent, name, node.id);
  }
  fillEntry(fs, node, attributes, entry);
  // Gives back the one lookup counted by remember: the kernel sends no forget for an entry it
  // never received.
  if (fuse_reply_entry(request, &entry) != 0) forgetNode(fs, node.id, 1);
}

void noteShownAttributes(FuseFileSystem& fs, fuse_ino_t id,
                         const fskit::FSItemAttributes& attributes) {
  if (attributes.mode) fs.nodes().noteShownMode(id, *attributes.mode);
  if (attributes.type == fskit::FSItemType::directory || !attributes.fileID) return;
  // A file whose attributes carry no link count is noted as having one link.
  fs.nodes().noteFileNumber(id, *attributes.fileID, attributes.linkCount.value_or(1));
}

void invalidateOtherNames(FuseFileSystem& fs, fuse_ino_t id, bool contents) {
  fuse_session* session = fs.session();
  if (session == nullptr) return;
  // Offset 0 with length 0 drops all cached pages and the attributes; a negative offset drops the
  // attributes alone.
  for (const NodeID other : fs.nodes().otherNamesOf(id)) {
    // A node the kernel has forgotten meanwhile answers ENOENT: nothing of it is cached.
    fuse_lowlevel_notify_inval_inode(session, other, contents ? 0 : -1, 0);
  }
}

void invalidateAttributes(FuseFileSystem& fs, fuse_ino_t id) {
  if (fuse_session* session = fs.session()) fuse_lowlevel_notify_inval_inode(session, id, -1, 0);
}

fskit::FSItemAttributes shownAttributes(FuseFileSystem& fs, fuse_ino_t id,
                                        fskit::FSItemAttributes attributes) {
  if (fs.nodes().hiddenName(id) && attributes.linkCount) {
    // The hidden name is itself a link in the volume: a count of 1 is shown as 0, 2 as 1, and 0
    // stays 0.
    attributes.linkCount = *attributes.linkCount > 0 ? *attributes.linkCount - 1 : 0;
  }
  return attributes;
}

}  // namespace vantu::host
