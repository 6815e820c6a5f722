// What a rename of a name the kernel may know does to the node table: which nodes it locks, the
// volume's rename, and the rebinding of the moved node and of every node below a moved directory
// to its new path. A plain function over the node table and the mounted volume, free of FUSE;
// any worker thread.
#pragma once

#include <string>

#include "LinuxHost/MountedVolume.h"
#include "LinuxHost/NodeTable.h"

namespace vantu::host {

// Renames `name` in `parent` to `newName` in `newParent`, replacing what has the new name unless
// `noReplace` (then EEXIST). Holds the tree lock exclusively throughout. The moved node and the one
// it replaces, when the kernel knows them, are held exclusively, lower id first, from before their
// items are taken to after the moved node is rebound; the kernel holds both directories meanwhile,
// so neither name gets another node.
void renameEntry(NodeTable& nodes, MountedVolume& volume, NodeID parent, const std::string& name,
                 NodeID newParent, const std::string& newName, bool noReplace);

}  // namespace vantu::host
