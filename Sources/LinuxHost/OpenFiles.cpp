/*
 * Packs an open file's access modes and write behaviour into the number that serves as its handle,
 * so later calls read them back by masking bits instead of looking anything up. Around the
 * volume's open and close it keeps the node table's count: an open counts first and then calls the
 * volume, and a close uncounts first and hands the volume the modes still in use.
 */
#include "LinuxHost/OpenFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "LinuxHost/NodeGuard.h"
#include "LinuxHost/OpenFileNames.h"

namespace vantu::host {
namespace {

using fskit::FSVolumeOpenModes;

constexpr uint64_t kModeBits = FSVolumeOpenModes::read | FSVolumeOpenModes::write;
// These bits share one integer with the raw mode bits, so they must stay clear of kModeBits and of
// each other.
constexpr uint64_t kAppendBit = 4;
constexpr uint64_t kDirectBit = 8;
constexpr uint64_t kGatherBit = 16;

}  // namespace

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

uint64_t fileHandle(FSVolumeOpenModes modes, int flags, bool direct) {
  // A synchronous or O_DIRECT descriptor may write directly but does not gather: direct with
  // O_DSYNC sets 8 without 16.
  const bool gathers = direct && !(flags & (O_SYNC | O_DSYNC | O_DIRECT));
  return modes.rawValue | ((flags & O_APPEND) ? kAppendBit : 0) | (direct ? kDirectBit : 0) |
         (gathers ? kGatherBit : 0);
}

FSVolumeOpenModes modesOf(uint64_t handle) {
  return FSVolumeOpenModes{static_cast<uint32_t>(handle & kModeBits)};
}

bool appends(uint64_t handle) { return handle & kAppendBit; }

bool writesDirectly(uint64_t handle) { return handle & kDirectBit; }

bool gathersWrites(uint64_t handle) { return handle & kGatherBit; }

bool asksNoFlush(uint64_t handle, bool gathering, bool synchronizesAtClose) {
  return gathering && !synchronizesAtClose && !gathersWrites(handle);
}

FSVolumeOpenModes handlesAtOpen(FSVolumeOpenModes modes) {
  if (modes.contains(FSVolumeOpenModes::write)) return FSVolumeOpenModes{FSVolumeOpenModes::write};
  return modes;
}

bool writesDirectly(int flags, bool writebackCache) {
  return (flags & O_ACCMODE) == O_WRONLY && !writebackCache;
}

std::optional<uint32_t> modeAfterWrite(uint32_t shownMode) {
  if (!S_ISREG(shownMode)) return std::nullopt;
  uint32_t kept = shownMode & 07777;
  if (kept & S_ISUID) kept &= ~S_ISUID;
  // Set-group-id goes only together with group execute: 06755 becomes 0755, while 02644 stays as
  // it is and yields no new mode.
  if ((kept & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) kept &= ~S_ISGID;
  if (kept == (shownMode & 07777)) return std::nullopt;
  return kept;
}

void openNode(NodeTable& nodes, MountedVolume& volume, NodeID id, const fskit::FSItemPtr& item,
              FSVolumeOpenModes modes) {
  nodes.opened(id, modes);
  try {
    volume.open(item, handlesAtOpen(modes));
  } catch (...) {
    // Without this the refused open would stay counted, and the node would never reach its last
    // close.
    nodes.closed(id, modes);
    throw;
  }
}

void closeNode(NodeTable& nodes, MountedVolume& volume, NodeID id, FSVolumeOpenModes modes) {
  bool last;
  {
    // The shared lock ends with this block, because removeHiddenName takes the same node's lock
    // exclusively and would otherwise wait on this thread's own hold.
    const SharedNode held(nodes, id);
    const FSVolumeOpenModes kept = nodes.closed(id, modes);
    last = kept.rawValue == 0;
    volume.close(nodes.item(id, true), kept);
  }
  if (last) removeHiddenName(nodes, volume, id);
}

bool keepsPageCache(NodeTable& nodes, NodeID id, const fskit::FSItemPtr& item, int flags) {
  std::optional<NodeTable::ContentVersion> version;
  if (!(flags & O_TRUNC)) {
    const std::optional<fskit::FSItemAttributes> attributes = item->snapshotAttributes();
    if (attributes && attributes->size && attributes->modifyTime) {
      version = NodeTable::ContentVersion{*attributes->size, *attributes->modifyTime};
    }
  }
  return nodes.keepsCachedContents(id, version);
}

int64_t writeOffset(MountedVolume& volume, const fskit::FSItemPtr& item, int64_t offset,
                    bool append) {
  if (!append) return offset;
  // With a kernel offset of 100 and a volume size of 150, an append lands at 150; the kernel's
  // offset stands in when the volume reports no size.
  return static_cast<int64_t>(volume.attributes(item).size.value_or(offset));
}

}  // namespace vantu::host
