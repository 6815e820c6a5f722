// What becomes of the name of a file that is still open when it is removed or replaced: the file
// moves to a hidden name in its directory, its node follows it there, and the hidden name goes
// at the node's last close, so reads, writes, fstat and ftruncate through open descriptors keep
// working until then and nothing of the file remains afterwards. Plain functions over the node
// table and the mounted volume, free of FUSE; any worker thread. The caller holds the node's
// lock exclusively while it hides a file.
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

// After the last close of a node: removes its hidden name, if it has one. A failure is logged;
// the close itself has succeeded.
void removeHiddenName(NodeTable& nodes, MountedVolume& volume, NodeID id);

}  // namespace vantu::host
