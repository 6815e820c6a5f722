// How the host finds the volume's items for the nodes and names the kernel asks about, and the
// attributes of an item an entry reply is to carry. Plain functions over the node table and the
// mounted volume, free of FUSE; any worker thread.
#pragma once

#include <string>

#include "FSKit/FSItem.h"
#include "FSKit/FSItemAttributes.h"
#include "LinuxHost/MountedVolume.h"
#include "LinuxHost/NodeTable.h"

namespace vantu::host {

// The node's item; a node made for a readdirplus entry gets its item by a lookup of its name the
// first time an operation needs it. Throws ESTALE for a node whose name was removed or replaced.
fskit::FSItemPtr itemOf(NodeTable& nodes, MountedVolume& volume, NodeID id);

// The item a name denotes now, or null when the volume says there is none. A missing name is an
// answer here, not an error: it is the common case of every negative lookup.
fskit::FSItemPtr lookupIfPresent(MountedVolume& volume, const std::string& name,
                                 const fskit::FSItemPtr& directory);

// The item of `name` in `parent`: the node table's when the kernel already knows it, else a
// fresh lookup (which throws ENOENT for a name that is not there).
fskit::FSItemPtr childItem(NodeTable& nodes, MountedVolume& volume, NodeID parent,
                           const std::string& name, const fskit::FSItemPtr& directory);

// The attributes of an item a lookup or a creation just made: those of its snapshot where the
// volume gives them, else asked for.
fskit::FSItemAttributes entryAttributes(MountedVolume& volume, const fskit::FSItemPtr& item);

// The attributes a getattr of the node answers: the volume's, or for a node whose name was
// removed (a directory still open after its rmdir, say) the last ones it had, with no links, as
// fstat of a removed file shows; ESTALE when there are none.
fskit::FSItemAttributes nodeAttributes(NodeTable& nodes, MountedVolume& volume, NodeID id);

}  // namespace vantu::host
