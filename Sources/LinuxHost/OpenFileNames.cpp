#include "LinuxHost/OpenFileNames.h"

#include <exception>

#include "FSKit/FSFileName.h"
#include "LinuxHost/HostLog.h"
#include "LinuxHost/NodeItems.h"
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
  const auto hidden = nodes.hiddenName(id);
  if (!hidden) return;
  const auto& [parent, name] = *hidden;
  try {
    volume.remove(nodes.item(id), fskit::FSFileName(name), itemOf(nodes, volume, parent));
    nodes.detach(parent, name);
  } catch (const std::exception& error) {
    hostLog().error("cannot remove the hidden name %{public}s of a closed file: %{public}s",
                    {name, error.what()});
  }
}

}  // namespace vantu::host
