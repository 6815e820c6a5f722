// The namespace: unlink and rmdir (one operation for the volume), and rename.
#include <cerrno>
#include <optional>
#include <vector>

#include "LinuxHost/FuseOperations.h"
#include "LinuxHost/FuseRequest.h"
#include "LinuxHost/NodeGuard.h"
#include "LinuxHost/OpenFileNames.h"
#include "LinuxHost/Renaming.h"
#include "LinuxHost/TreeGuard.h"
#include "VantuFSExtension/VantuHiddenNames.h"

namespace vantu::host::operations {

void removeName(fuse_req_t request, fuse_ino_t parent, const char* name) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    fs.freshDirectories().unnamed(parent, name);
    // The other names of the file lose a link.
    std::vector<NodeID> otherNames;
    {
      const SharedTree tree(fs.nodes());
      const fskit::FSItemPtr directory = itemOf(fs, parent);
      // A file still open keeps its bytes under a hidden name until its last close.
      std::optional<ExclusiveNode> held;
      const auto known = fs.nodes().child(parent, name);
      if (known) otherNames = fs.nodes().otherNamesOf(*known);
      if (known) held.emplace(fs.nodes(), *known);
      if (!hideIfOpen(fs.nodes(), fs.volume(), parent, name, directory)) {
        const fskit::FSItemPtr item = childItem(fs.nodes(), fs.volume(), parent, name, directory);
        if (known) clearHiddenNames(fs.nodes(), fs.volume(), *known, item, parent, directory);
        fs.volume().remove(item, fileName(name), directory);
        fs.nodes().detach(parent, name);
      }
    }
    for (const NodeID other : otherNames) invalidateAttributes(fs, other);
    fuse_reply_err(request, 0);
  });
}

void rename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
            const char* newName, unsigned int flags) {
  guarded(request, [&] {
    // Exchanging two names (and whiteouts) have no counterpart in the volume.
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) refuse(EINVAL);
    if (isHiddenName(newName)) refuse(EINVAL);  // the mount's own names cannot be made
    FuseFileSystem& fs = fileSystem(request);
    // Before the rename: once it is done, a lookup of the new name must ask, and neither name
    // holds the directory made there, if one was.
    fs.freshDirectories().named(newParent, newName);
    fs.freshDirectories().unnamed(parent, name);
    fs.freshDirectories().unnamed(newParent, newName);
    renameEntry(fs.nodes(), fs.volume(), parent, name, newParent, newName,
                flags & RENAME_NOREPLACE);
    fuse_reply_err(request, 0);
  });
}

}  // namespace vantu::host::operations
