// The host's table of the nodes the kernel knows: FUSE node ids of our own (never the items'
// path-hash identifiers, which would alias a new file with a moved one), each bound to the
// volume's current item for it, a lookup count, the name it has under its parent and the modes
// of its open files. Safe for concurrent use; one lock guards the whole table and is never held
// while the volume is called, nor while a node's own lock (NodeLock.h) is waited for.
//
// Node locks: an operation holds at most one, except a rename, which holds the moved node's and
// the replaced node's together, and an rmdir, which holds the removed directory's and then, one at
// a time, those of the hidden names in it; two node locks are always taken in the order of their
// ids, the lower first (a node below a directory is always younger than the directory's node).
//
// The tree lock (treeLock) comes before every node lock: a rename holds it exclusively, since it
// changes the path of everything below what it moves; hiding a file, removing a hidden name and
// removing a name hold it shared. So the node table's parents and names, and the items the walk
// after a rename gives the nodes below, are the truth for each of those whenever it holds the lock.
#pragma once

#include <time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FSKit/FSItem.h"
#include "FSKit/FSItemType.h"
#include "LinuxHost/NodeLock.h"

namespace vantu::host {

using NodeID = uint64_t;

class NodeTable {
 public:
  // The kernel's id of the root directory (FUSE_ROOT_ID).
  static constexpr NodeID kRootID = 1;

  struct Entry {
    NodeID id;
    uint64_t generation;
  };

  explicit NodeTable(fskit::FSItemPtr root);

  // Counts one entry reply for the child `name` of `parent`: the node bound to that name gets
  // `item` and one more lookup, or a new node is made for it. A null item makes (or keeps) a
  // node whose item is looked up by its name when first needed: readdirplus entries get nodes
  // without a helper request each.
  Entry remember(NodeID parent, const std::string& name, fskit::FSItemPtr item);
  // Drops `count` lookups. A node whose count reaches zero leaves the table once no node below it
  // is left either: a directory stays while a node under it does, since that node's name is
  // looked up and removed through it. The kernel may well forget a directory first: it holds a
  // removed file open until its release is answered, but not the file's directory. Returns the
  // items of the nodes that left (the forgotten one, then the directories only it held) for the
  // volume to reclaim. The root never leaves. A count below zero or an unknown id is a bug of the
  // host and aborts.
  std::vector<fskit::FSItemPtr> forget(NodeID id, uint64_t count);
  // The same for many nodes at once (the kernel's batch of forgets), under one hold of the lock;
  // the items of every node that left, in the order of the batch.
  struct Forget {
    NodeID id;
    uint64_t count;
  };
  std::vector<fskit::FSItemPtr> forget(std::span<const Forget> forgets);

  // The node's current item, null when it is still to be looked up (see nameOf). Throws ESTALE
  // (as a POSIX error object) for a node whose name was removed or replaced, unless
  // `evenIfDetached`; aborts for an id the kernel cannot hold.
  fskit::FSItemPtr item(NodeID id, bool evenIfDetached = false) const;
  // Where to look a node up: its parent and its name there.
  std::pair<NodeID, std::string> nameOf(NodeID id) const;
  // Sets the item of a node that had none yet; returns the node's item (the first one set wins).
  fskit::FSItemPtr resolve(NodeID id, fskit::FSItemPtr item);
  // The item of the node bound to `name` in `parent`, if the table has one.
  fskit::FSItemPtr childItem(NodeID parent, const std::string& name) const;
  std::optional<NodeID> child(NodeID parent, const std::string& name) const;

  // The name was removed: its node (if any) keeps its item for closing and reclaiming, but is
  // detached, so it can no longer reach whatever is created under that name later.
  void detach(NodeID parent, const std::string& name);
  // After a rename: the node bound to the old name takes the new one, and the node that had the
  // new name (the replaced item) is detached. Returns the moved node.
  std::optional<NodeID> move(NodeID parent, const std::string& name, NodeID newParent,
                             const std::string& newName);
  // A file removed or replaced while open lives on under a hidden name in its directory: its node
  // takes that name and `item` (the file under it), and is marked to have the hidden name removed
  // at its last close.
  void hide(NodeID id, const std::string& hiddenName, fskit::FSItemPtr item);
  // Undoes hide(): the node takes its name back, with `item`.
  void unhide(NodeID id, const std::string& name, fskit::FSItemPtr item);
  // Where the node's hidden name is, when it has one; nothing for a node no longer in the table
  // (after its hidden name was removed, the kernel may forget it at any time).
  std::optional<std::pair<NodeID, std::string>> hiddenName(NodeID id) const;
  // The nodes bound to hidden names in the directory `id`, in the order of their ids.
  std::vector<NodeID> hiddenChildren(NodeID id) const;
  bool hasOpenFiles(NodeID id) const;
  // True once the node's name was removed or replaced (and it was not hidden instead).
  bool isDetached(NodeID id) const;

  // Gives a node a fresh item (after a rename changed its path).
  void rebind(NodeID id, fskit::FSItemPtr item);
  // The same for the nodes below a renamed directory, which the kernel does not hold during the
  // rename: a FORGET on another thread may take any of them out of the table between
  // descendants() and these calls, so they report whether the node was still there instead of
  // taking its absence for a broken invariant.
  bool rebindIfPresent(NodeID id, fskit::FSItemPtr item);
  void detachIfPresent(NodeID id);

  struct Descendant {
    NodeID id;
    NodeID parent;
    std::string name;
    fskit::FSItemPtr item;
    bool hasOpenFiles;
  };
  // Every node below `id` that is still bound to a name, parents before their children.
  std::vector<Descendant> descendants(NodeID id) const;

  // The node's lock, to be taken by the caller once this call has returned; it stays valid
  // while the caller holds it even if the node leaves the table. Aborts for an unknown id.
  std::shared_ptr<NodeLock> lockOf(NodeID id) const;
  // The same, or null for a node that has left the table.
  std::shared_ptr<NodeLock> lockOfIfPresent(NodeID id) const;
  // The tree lock (see above), to be held through TreeGuard.h.
  NodeLock& treeLock() const { return treeLock_; }

  // What the kernel's page cache of a file holds, known by the size and modification time the
  // file had at an open.
  struct ContentVersion {
    uint64_t size;
    timespec modified;
  };
  // Whether an open of the node may keep the kernel's page cache of the file: true when `current`
  // is the version recorded at the node's last open (the file is unchanged since). Records
  // `current` either way; an unknown version keeps nothing.
  bool keepsCachedContents(NodeID id, std::optional<ContentVersion> current);
  // The file changed past the page cache: the node's next open keeps nothing.
  void forgetCachedContents(NodeID id);

  // The mode the kernel was last told for the node (0 before any): what the kernel holds, which
  // decides as it would whether a write past the page cache takes the set-id bits away.
  void noteShownMode(NodeID id, uint32_t mode);
  uint32_t shownMode(NodeID id) const;

  // Other names of one file. Each file node records the file number and link count the kernel
  // was last told for it (its st_ino and st_nlink); nodes told one number are names of one file.
  void noteFileNumber(NodeID id, uint64_t number, uint32_t links);
  // The other nodes told this node's file number, when this node was last told of more than
  // one link: what a change through this node leaves stale in the kernel's caches of them.
  std::vector<NodeID> otherNamesOf(NodeID id) const;

  // Open files: one count per mode. closed() returns the modes other open files still use.
  void opened(NodeID id, fskit::FSVolumeOpenModes modes);
  fskit::FSVolumeOpenModes closed(NodeID id, fskit::FSVolumeOpenModes modes);

  // For tests and diagnostics.
  uint64_t lookupCount(NodeID id) const;
  size_t size() const;

 private:
  struct Node {
    uint64_t generation = 0;
    fskit::FSItemPtr item;
    uint64_t lookupCount = 0;
    NodeID parent = 0;
    std::string name;
    uint64_t children = 0;  // nodes in the table whose parent this is
    bool detached = false;
    bool hidden = false;  // bound to a hidden name, to be removed at the last close
    uint32_t readers = 0;
    uint32_t writers = 0;
    std::optional<ContentVersion> cachedContents;  // as of the last open
    std::optional<uint64_t> fileNumber;            // as last told to the kernel, files only
    uint32_t links = 1;
    uint32_t shownMode = 0;  // as last told to the kernel
    std::shared_ptr<NodeLock> lock = std::make_shared<NodeLock>();
  };
  using NameKey = std::pair<NodeID, std::string>;
  using NodeMap = std::unordered_map<NodeID, Node>;

  Node& node(NodeID id);  // requires lock_; aborts when absent
  const Node& node(NodeID id) const;
  // Drops the lookups of one node; the nodes that leave go to `gone`, to be destroyed once lock_
  // is let go of. Requires lock_.
  void forgetLocked(NodeID id, uint64_t count, std::vector<fskit::FSItemPtr>& left,
                    std::vector<NodeMap::node_type>& gone);
  void unbind(NodeID id, Node& node);               // requires lock_
  void dropFileNumber(NodeID id, uint64_t number);  // requires lock_

  mutable std::mutex lock_;
  mutable NodeLock treeLock_;
  NodeMap nodes_;                    // guarded by lock_
  std::map<NameKey, NodeID> names_;  // guarded by lock_; ordered to walk a directory
  std::unordered_multimap<uint64_t, NodeID> byFileNumber_;  // guarded by lock_
  // Ids are never reused within a mount, so every node has generation 0; the field is kept for
  // the kernel's (id, generation) pair.
  NodeID nextID_ = kRootID + 1;  // guarded by lock_
};

}  // namespace vantu::host
