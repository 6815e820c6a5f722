#include "LinuxHost/FuseRequest.h"

#include <exception>

#include "LinuxHost/HostLog.h"

namespace vantu::host {

void forgetNode(FuseFileSystem& fs, fuse_ino_t id, uint64_t count) {
  for (const fskit::FSItemPtr& item : fs.nodes().forget(id, count)) {
    if (!item) continue;
    try {
      fs.volume().reclaim(item);
    } catch (const std::exception& error) {
      hostLog().error("reclaimItem failed: %{public}s", {error.what()});
    }
  }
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

void replyEntry(fuse_req_t request, FuseFileSystem& fs, fuse_ino_t parent, const char* name,
                fskit::FSItemPtr item, const fskit::FSItemAttributes& attributes) {
  fuse_entry_param entry;
  const NodeTable::Entry node = fs.nodes().remember(parent, name, std::move(item));
  fillEntry(fs, node, attributes, entry);
  if (fuse_reply_entry(request, &entry) != 0) forgetNode(fs, node.id, 1);
}

}  // namespace vantu::host
