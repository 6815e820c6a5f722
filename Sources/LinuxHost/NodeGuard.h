// A node's lock held for the length of a scope, kept alive by its own reference even if the node
// leaves the table meanwhile. Operations that use a node's item for I/O hold it shared; a rename
// holds it exclusively from the volume's rename to the rebinding of the node. Without it a read
// could use the old name's item after the helper renamed the file, or a handle the rename
// released, and fail with ENOENT. Every scope that holds one ends before the operation replies.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "LinuxHost/NodeLock.h"
#include "LinuxHost/NodeTable.h"

namespace vantu::host {

template <class Held>
class NodeGuard {
 public:
  NodeGuard(const NodeTable& nodes, NodeID id) : lock_(nodes.lockOf(id)), held_(*lock_) {}

 private:
  std::shared_ptr<NodeLock> lock_;
  Held held_;
};
using SharedNode = NodeGuard<std::shared_lock<NodeLock>>;
using ExclusiveNode = NodeGuard<std::unique_lock<NodeLock>>;

}  // namespace vantu::host
