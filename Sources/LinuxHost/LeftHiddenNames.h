// Hidden names in the served tree that no file or rename of this mount holds: left by a daemon
// that ended before it could remove them (a crash, a kill), they hold bytes nobody can see through
// the mount and keep their directory from being removed. Each is logged once, when a listing meets
// it (the root's at mount), with the command that removes or restores them. Any worker thread.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "FSKit/FSItem.h"
#include "LinuxHost/MountedVolume.h"
#include "LinuxHost/NodeTable.h"

namespace vantu::host {

class LeftHiddenNames {
 public:
  // `names`: the hidden names a listing of the directory node `id` (item `directory`) met. Takes
  // the tree lock exclusively, only for a name not yet logged and not bound in the node table.
  void report(NodeTable& nodes, MountedVolume& volume, NodeID id, const fskit::FSItemPtr& directory,
              const std::vector<std::string>& names);

 private:
  std::mutex lock_;
  std::unordered_set<std::string> logged_;  // guarded by lock_; hidden names are unique
};

}  // namespace vantu::host
