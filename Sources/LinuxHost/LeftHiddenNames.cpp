#include "LinuxHost/LeftHiddenNames.h"

#include "LinuxHost/HostLog.h"
#include "LinuxHost/NodeItems.h"
#include "LinuxHost/TreeGuard.h"

namespace vantu::host {
namespace {

// The node's path on the mount, from its place in the node table.
std::string pathOf(const NodeTable& nodes, NodeID id) {
  std::string path;
  while (id != NodeTable::kRootID) {
    auto [parent, name] = nodes.nameOf(id);
    path = "/" + name + path;
    id = parent;
  }
  return path.empty() ? "/" : path;
}

}  // namespace

void LeftHiddenNames::report(NodeTable& nodes, MountedVolume& volume, NodeID id,
                             const fskit::FSItemPtr& directory,
                             const std::vector<std::string>& names) {
  std::vector<std::string> unknown;
  {
    std::lock_guard lock(lock_);
    for (const std::string& name : names) {
      if (!logged_.contains(name) && !nodes.child(id, name)) unknown.push_back(name);
    }
  }
  if (unknown.empty()) return;
  // A name being hidden, or put aside by a rename, is in neither state once no rename runs and
  // nothing hides: what is still there and still unbound then belongs to no one.
  const ExclusiveTree tree(nodes);
  for (const std::string& name : unknown) {
    if (nodes.child(id, name)) continue;
    try {
      if (!lookupIfPresent(volume, name, directory)) continue;
    } catch (const std::exception&) {
      continue;
    }
    {
      std::lock_guard lock(lock_);
      if (!logged_.insert(name).second) continue;
    }
    const std::string directoryPath = pathOf(nodes, id);
    hostLog().error(
        "left by an earlier run: %{public}s%{public}s%{public}s, invisible on the mount; "
        "unmount and run 'vantufs clean-hidden RESOURCE_DIR' to remove such names (or with "
        "--restore to give them visible names)",
        {directoryPath, directoryPath == "/" ? "" : "/", name});
  }
}

}  // namespace vantu::host
