#include "LinuxHost/OpenFileNames.h"

#include <exception>
#include <memory>
#include <mutex>

#include "FSKit/FSFileName.h"
#include "LinuxHost/HostLog.h"
#include "LinuxHost/NodeGuard.h"
#include "LinuxHost/NodeItems.h"
#include "LinuxHost/TreeGuard.h"
#include "VantuFSExtension/VantuHiddenNames.h"

namespace vantu::host {

std::optional<NodeID> hideIfOpen(NodeTable& nodes, MountedVolume& volume, NodeID parent,
                                 const std::string& name, const fskit::FSItemPtr& directory) {
  const auto id = nodes.child(parent, name);
  if (!id || !nodes.hasOpenFiles(*id)) return std::nullopt;
  const std::string hidden = openFileHiddenName(*id);
  volume.rename(nodes.item(*id), directory, fskit::FSFileName(name), fskit::FSFileName(hidden),
                directory, nullptr);
  nodes.hide(*id, hidden, volume.lookup(fskit::FSFileName(hidden), directory).item);
  return id;
}

void unhide(NodeTable& nodes, MountedVolume& volume, NodeID id, const std::string& name,
            const fskit::FSItemPtr& directory) {
  const auto hidden = nodes.hiddenName(id);
  if (!hidden) return;
  try {
    volume.rename(nodes.item(id), directory, fskit::FSFileName(hidden->second),
                  fskit::FSFileName(name), directory, nullptr);
    nodes.unhide(id, name, volume.lookup(fskit::FSFileName(name), directory).item);
  } catch (const std::exception& error) {
    // The file keeps its bytes under the hidden name, and goes at its last close.
    hostLog().error("cannot give %{public}s its name back: %{public}s", {name, error.what()});
  }
}

void removeHiddenName(NodeTable& nodes, MountedVolume& volume, NodeID id) {
  // The node's place in the table is where its hidden name is now: a rename of a directory above
  // it, which moved the name along, has either finished or not begun while the tree lock is held,
  // and an rmdir that moved it up has rebound it.
  const SharedTree tree(nodes);
  const ExclusiveNode held(nodes, id);
  if (nodes.hasOpenFiles(id)) return;
  const auto hidden = nodes.hiddenName(id);
  if (!hidden) return;
  const auto& [parent, name] = *hidden;
  try {
    const fskit::FSItemPtr directory = itemOf(nodes, volume, parent);
    // Looked up afresh from its directory, the item addresses the name where it is now.
    const fskit::FSItemPtr item = volume.lookup(fskit::FSFileName(name), directory).item;
    volume.remove(item, fskit::FSFileName(name), directory);
    nodes.detach(parent, name);
  } catch (const std::exception& error) {
    // The name stays bound in the table, so that an rmdir of its directory tries again.
    hostLog().error("cannot remove the hidden name %{public}s of a closed file: %{public}s",
                    {name, error.what()});
  }
}

void clearHiddenNames(NodeTable& nodes, MountedVolume& volume, NodeID id,
                      const fskit::FSItemPtr& item, NodeID parent,
                      const fskit::FSItemPtr& parentItem) {
  for (NodeID hiddenNode : nodes.hiddenChildren(id)) {
    // Its last close may have removed it meanwhile, and the kernel forgotten it.
    const std::shared_ptr<NodeLock> lock = nodes.lockOfIfPresent(hiddenNode);
    if (!lock) continue;
    const std::unique_lock held(*lock);
    const auto hidden = nodes.hiddenName(hiddenNode);
    if (!hidden || hidden->first != id) continue;  // its last close removed it meanwhile
    const fskit::FSFileName name(hidden->second);
    try {
      const fskit::FSItemPtr file = volume.lookup(name, item).item;
      if (nodes.hasOpenFiles(hiddenNode)) {
        volume.rename(file, item, name, name, parentItem, nullptr);
        nodes.move(id, hidden->second, parent, hidden->second);
        nodes.rebind(hiddenNode, volume.lookup(name, parentItem).item);
      } else {
        volume.remove(file, name, item);
        nodes.detach(id, hidden->second);
      }
    } catch (const std::exception& error) {
      hostLog().error("rmdir: cannot clear the hidden name %{public}s: %{public}s",
                      {hidden->second, error.what()});
    }
  }
}

}  // namespace vantu::host
