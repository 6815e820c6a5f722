/*
 * Turns node ids and names into the volume's items, taking what the node table holds first and
 * asking the volume only when it has none. The table's lock is released before each volume call,
 * so two threads may look up one node at once, and NodeTable::resolve decides whose item stays.
 */
#include "LinuxHost/NodeItems.h"

#include <cerrno>

#include "FSKit/FSFileName.h"
#include "FSKit/FSSingleReply.h"
#include "LinuxHost/LinuxErrno.h"
#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"

namespace vantu::host {

// Recurses upwards until an ancestor has an item, at the latest the root, which got its own when
// the table was built. A detached ancestor ends the climb with ESTALE, just as a detached node
// does.
fskit::FSItemPtr itemOf(NodeTable& nodes, MountedVolume& volume, NodeID id) {
  if (fskit::FSItemPtr item = nodes.item(id)) return item;
  const auto [parent, name] = nodes.nameOf(id);
  fskit::FSItemPtr found =
      volume.lookup(fskit::FSFileName(name), itemOf(nodes, volume, parent)).item;
  return nodes.resolve(id, std::move(found));
}

fskit::FSItemPtr lookupIfPresent(MountedVolume& volume, const std::string& name,
                                 const fskit::FSItemPtr& directory) {
  auto [found, foundName, failure] =
      fskit::replyOf(volume.operations(), &fskit::FSVolumeOperations::lookupItem,
                     fskit::FSFileName(name), directory);
  if (failure) {
    if (linuxErrno(*failure) == ENOENT) return nullptr;
    throw *failure;
  }
  // Null already means "no such name" to the caller, so a success without an item must not pass as
  // that.
  if (!found) throw platform::ErrorObject::posix(platform::darwin::kEIO, "lookup without an item");
  return found;
}

fskit::FSItemPtr childItem(NodeTable& nodes, MountedVolume& volume, NodeID parent,
                           const std::string& name, const fskit::FSItemPtr& directory) {
  // Null covers both an unbound name and a node still without an item; either way the item looked
  // up below is not recorded in the table.
  if (fskit::FSItemPtr known = nodes.childItem(parent, name)) return known;
  return volume.lookup(fskit::FSFileName(name), directory).item;
}

fskit::FSItemAttributes entryAttributes(MountedVolume& volume, const fskit::FSItemPtr& item) {
  if (auto attributes = item->snapshotAttributes()) return *attributes;
  return volume.attributes(item);
}

fskit::FSItemAttributes nodeAttributes(NodeTable& nodes, MountedVolume& volume, NodeID id) {
  if (!nodes.isDetached(id)) return volume.attributes(itemOf(nodes, volume, id));
  // The volume is not asked here: the name may by now denote another file.
  const fskit::FSItemPtr last = nodes.item(id, /*evenIfDetached=*/true);
  auto attributes = last ? last->snapshotAttributes() : std::nullopt;
  if (!attributes) throw platform::ErrorObject::posix(platform::darwin::kESTALE);
  attributes->linkCount = 0;
  return *attributes;
}

}  // namespace vantu::host
