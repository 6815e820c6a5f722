// The node table's tree lock (NodeTable.h) held for the length of a scope: exclusively by a
// rename, shared by the operations that change a name below a directory a rename may move.
// Every scope that holds it ends before the operation replies, and none takes it twice.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "LinuxHost/NodeLock.h"
#include "LinuxHost/NodeTable.h"

namespace vantu::host {

template <class Held>
class TreeGuard {
 public:
  explicit TreeGuard(const NodeTable& nodes) : held_(nodes.treeLock()) {}

 private:
  Held held_;
};
using SharedTree = TreeGuard<std::shared_lock<NodeLock>>;
using ExclusiveTree = TreeGuard<std::unique_lock<NodeLock>>;

}  // namespace vantu::host
