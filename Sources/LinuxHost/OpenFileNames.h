// What becomes of the name of a file that is still open when it is removed or replaced: the file
// moves to a hidden name in its directory, its node follows it there, and the hidden name goes
// at the node's last close, so reads, writes, fstat and ftruncate through open descriptors keep
// working until then and nothing of the file remains afterwards. Plain functions over the node
// table and the mounted volume, free of FUSE; any worker thread. The caller of hideIfOpen, unhide
// and clearHiddenNames holds the tree lock (shared, or exclusively in a rename) and the lock of
// the node whose name changes exclusively.
#pragma once

#include <optional>
#include <string>

#include "FSKit/FSItem.h"
#include "LinuxHost/MountedVolume.h"
#include "LinuxHost/NodeTable.h"

namespace vantu::host {

// When the node bound to `name` in `parent` (whose item is `directory`) has open files, moves its
// file to a hidden name and returns the node; nothing, changing nothing, otherwise.
std::optional<NodeID> hideIfOpen(NodeTable& nodes, MountedVolume& volume, NodeID parent,
                                 const std::string& name, const fskit::FSItemPtr& directory);
// Moves a file hideIfOpen hid back to `name` (when the change it made room for failed).
void unhide(NodeTable& nodes, MountedVolume& volume, NodeID id, const std::string& name,
            const fskit::FSItemPtr& directory);

// After the last close of a node: removes its hidden name, if it has one, from wherever renames
// of the directories above have moved it. Takes the tree lock shared and the node's lock
// exclusively. A failure is logged; the close itself has succeeded.
void removeHiddenName(NodeTable& nodes, MountedVolume& volume, NodeID id);

// Before an rmdir of the directory node `id` (whose item is `item`) in `parent`: the hidden names
// in it stop holding it. That of a file no longer open goes (its release came before the rmdir,
// or removing it failed then), and that of a file still open moves up into `parent`, where its
// last close removes it: as on a local file system, a directory whose files were removed is
// removable at once, even while one of them is still open, and the kernel sends a file's release
// only after close(2) has returned. Failures are logged; the rmdir then fails as it would have.
void clearHiddenNames(NodeTable& nodes, MountedVolume& volume, NodeID id,
                      const fskit::FSItemPtr& item, NodeID parent,
                      const fskit::FSItemPtr& parentItem);

}  // namespace vantu::host
