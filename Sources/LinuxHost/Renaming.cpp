#include "LinuxHost/Renaming.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "FSKit/FSFileName.h"
#include "LinuxHost/HostError.h"
#include "LinuxHost/HostLog.h"
#include "LinuxHost/NodeGuard.h"
#include "LinuxHost/NodeItems.h"
#include "LinuxHost/OpenFileNames.h"
#include "LinuxHost/TreeGuard.h"

namespace vantu::host {
namespace {

using fskit::FSItemPtr;

// After a rename the moved node (and, for a directory, every node below it that the kernel
// knows) must address the new path: otherwise a write through an open file would reopen, and
// so recreate, the old name. Handles the volume still holds for old paths below a moved
// directory are released; later I/O opens them afresh under the new items.
//
// The kernel holds the moved node and both directories for the length of the rename, but not the
// nodes below: a FORGET may take any of them out of the table meanwhile. So the walk takes each
// parent's new item from its own earlier steps (parents come first), never from the table, and
// rebinds or detaches only nodes that are still there.
void rebindMovedNode(NodeTable& nodes, MountedVolume& volume, NodeID moved, NodeID newParent,
                     const std::string& newName) {
  FSItemPtr movedItem;
  try {
    movedItem = volume.lookup(fskit::FSFileName(newName), itemOf(nodes, volume, newParent)).item;
  } catch (const std::exception& error) {
    hostLog().error("rename: no item under the new name %{public}s: %{public}s",
                    {newName, error.what()});
    return;
  }
  nodes.rebind(moved, movedItem);
  std::unordered_map<NodeID, FSItemPtr> followed{{moved, std::move(movedItem)}};
  const std::vector<NodeTable::Descendant> descendants = nodes.descendants(moved);
  std::unordered_set<NodeID> directories;
  for (const NodeTable::Descendant& below : descendants) directories.insert(below.parent);
  for (const NodeTable::Descendant& below : descendants) {
    // A node still to be looked up will be, under its new path; but one that nodes below hang
    // on (the hidden name of an open file, say) is followed now, so that they can be.
    if (!below.item && !directories.contains(below.id)) continue;
    try {
      const auto parent = followed.find(below.parent);
      if (parent == followed.end()) {
        throw std::runtime_error("its directory could not be followed");
      }
      FSItemPtr fresh = volume.lookup(fskit::FSFileName(below.name), parent->second).item;
      if (below.item && below.hasOpenFiles) volume.close(below.item, fskit::FSVolumeOpenModes{});
      if (nodes.rebindIfPresent(below.id, fresh)) followed.emplace(below.id, std::move(fresh));
    } catch (const std::exception& error) {
      hostLog().error("rename: cannot follow %{public}s: %{public}s", {below.name, error.what()});
      nodes.detachIfPresent(below.id);
    }
  }
}

}  // namespace

void renameEntry(NodeTable& nodes, MountedVolume& volume, NodeID parent, const std::string& name,
                 NodeID newParent, const std::string& newName, bool noReplace) {
  // Everything below what moves changes its path: nothing else that changes a name, and no
  // removal of a hidden name, runs meanwhile.
  const ExclusiveTree tree(nodes);
  std::vector<NodeID> known;
  if (auto moved = nodes.child(parent, name)) known.push_back(*moved);
  if (auto over = nodes.child(newParent, newName)) known.push_back(*over);
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());
  std::vector<ExclusiveNode> held;
  held.reserve(known.size());
  for (NodeID id : known) held.emplace_back(nodes, id);

  const FSItemPtr sourceDirectory = itemOf(nodes, volume, parent);
  const FSItemPtr destinationDirectory = itemOf(nodes, volume, newParent);
  const FSItemPtr item = childItem(nodes, volume, parent, name, sourceDirectory);
  FSItemPtr overItem = nodes.childItem(newParent, newName);
  if (!overItem) overItem = lookupIfPresent(volume, newName, destinationDirectory);
  if (overItem && noReplace) refuse(EEXIST);
  // A replaced file that is still open keeps its bytes under a hidden name until its last close;
  // the rename then has nothing to replace.
  std::optional<NodeID> hiddenOver;
  if (overItem) hiddenOver = hideIfOpen(nodes, volume, newParent, newName, destinationDirectory);
  if (hiddenOver) overItem = nullptr;
  try {
    volume.rename(item, sourceDirectory, fskit::FSFileName(name), fskit::FSFileName(newName),
                  destinationDirectory, overItem);
  } catch (...) {
    if (hiddenOver) unhide(nodes, volume, *hiddenOver, newName, destinationDirectory);
    throw;
  }
  if (auto moved = nodes.move(parent, name, newParent, newName)) {
    rebindMovedNode(nodes, volume, *moved, newParent, newName);
  }
}

}  // namespace vantu::host
