// Open files as the host keeps them: the modes and the append flag a FUSE file handle carries,
// the node table's count of each node's open modes around the volume's open and close, and where
// a write lands. Plain functions over the node table and the mounted volume, free of FUSE; any
// worker thread.
#pragma once

#include <cstdint>
#include <optional>

#include "FSKit/FSItem.h"
#include "FSKit/FSVolume.h"
#include "LinuxHost/MountedVolume.h"
#include "LinuxHost/NodeTable.h"

namespace vantu::host {

// The volume's open modes of open(2) flags.
fskit::FSVolumeOpenModes openModes(int flags);

// The file handle of an open file: its modes, whether it appends, whether it writes past the
// page cache (writesDirectly), and whether its writes may be gathered (gathersWrites).
uint64_t fileHandle(fskit::FSVolumeOpenModes modes, int flags, bool direct = false);
fskit::FSVolumeOpenModes modesOf(uint64_t handle);
bool appends(uint64_t handle);
bool writesDirectly(uint64_t handle);
// A descriptor writing past the page cache whose writes need not be stored when write(2)
// returns (no O_SYNC, O_DSYNC or O_DIRECT): where the volume takes gathered writes, its
// contiguous writes are answered at once and sent together (see GatheredWrites), and its
// close(2) reports their failure.
bool gathersWrites(uint64_t handle);
// Whether the kernel is told to send no flush at the close of a descriptor with this handle:
// where writes are gathered (`gathering`), only descriptors that gather them have a failure to
// report, unless the volume stores data at a close (`synchronizesAtClose`) anyway. Elsewhere the
// first flush tells the kernel to send no more.
bool asksNoFlush(uint64_t handle, bool gathering, bool synchronizesAtClose);

// The modes whose handles an open asks the volume for: a file opened for reading and writing gets
// its read handle at its first read (a journal or a database written and synced is seldom read
// back through the descriptor that writes it), so the open and close of such a file cost one
// handle, not two. The write handle's open checks that the file is there and may be written.
fskit::FSVolumeOpenModes handlesAtOpen(fskit::FSVolumeOpenModes modes);

// Opens the item for the node with the open's modes (its handles as handlesAtOpen says), counted
// in the node table first so that a concurrent release keeps them; undone when the volume
// refuses.
void openNode(NodeTable& nodes, MountedVolume& volume, NodeID id, const fskit::FSItemPtr& item,
              fskit::FSVolumeOpenModes modes);
// Closes one open file of the node: the volume keeps the modes other open files still use. The
// last close of a file that was removed while open removes its hidden name. Takes the node's
// lock shared.
void closeNode(NodeTable& nodes, MountedVolume& volume, NodeID id, fskit::FSVolumeOpenModes modes);

// Whether an open keeps the kernel's page cache of the file: only when the file has the size and
// modification time it had at the node's last open, as the item last looked up shows them (so a
// change made behind the mount shows once the kernel looks the name up again, after the entry
// timeout), and only when the open does not empty it.
bool keepsPageCache(NodeTable& nodes, NodeID id, const fskit::FSItemPtr& item, int flags);

// Whether an open's writes go straight to the volume, past the kernel's page cache: a file opened
// for writing only, without the writeback cache. Through the page cache the kernel cuts a write
// at every page it does not hold whole, so a program writing 10 KiB at a time (tar) costs two
// requests for most of its writes; past it, every write(2) is one. Such a handle can be neither
// read nor mapped, so the cache loses nothing it would have served through it; the kernel drops
// the cached pages a direct write covers, and the node's next open after one does not keep its
// cache.
// The kernel takes no set-id bits away for such a write: see modeAfterWrite.
bool writesDirectly(int flags, bool writebackCache);

// The mode a regular file shown with `shownMode` gets when a writer without the privilege to keep
// them (CAP_FSETID) writes it past the page cache: without the set-user-id bit, and without the
// set-group-id bit when the group may execute it, as the kernel makes it for a write through its
// cache; none when nothing changes.
std::optional<uint32_t> modeAfterWrite(uint32_t shownMode);

// Where a write of an open file lands. Without a writeback cache the kernel places an append at
// the size it last saw; the volume's own size is the one that counts when another writer got
// there first.
int64_t writeOffset(MountedVolume& volume, const fskit::FSItemPtr& item, int64_t offset,
                    bool append);

}  // namespace vantu::host
