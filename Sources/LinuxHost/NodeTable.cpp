/*
 * Keeps the nodes by id in nodes_ and the live names by (parent, name) in names_, both under one
 * mutex that the public methods take and the private helpers expect to be held. Entry replies add
 * lookups through remember, and a node leaves only through forgetLocked, once it has neither
 * lookups nor children. Removing or replacing a name merely detaches its node, which keeps its id,
 * item and place in its parent's child count until then. The mutex is let go of between calls, so
 * a caller that combines several must allow for a node leaving in between unless the kernel still
 * holds it.
 */
#include "LinuxHost/NodeTable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "Platform/ErrorObject.h"

namespace vantu::host {
namespace {

// Darwin's number, as in the error objects NodeItems.cpp throws; Linux's ESTALE is 116.
constexpr int32_t kDarwinESTALE = 70;

// Ends the process instead of throwing: with a wrong count or id, later forgets could drop nodes
// the kernel still uses.
[[noreturn]] void brokenInvariant(const char* what, NodeID id) {
  std::fprintf(stderr, "vantufs: node table: %s (node %llu)\n", what,
               static_cast<unsigned long long>(id));
  std::abort();
}

}  // namespace

// The root has no entry in names_ and no parent, so code that climbs or unbinds has to stop at
// kRootID before it touches either.
NodeTable::NodeTable(fskit::FSItemPtr root) {
  Node rootNode;
  rootNode.item = std::move(root);
  rootNode.lookupCount = 1;
  nodes_.emplace(kRootID, std::move(rootNode));
}

// The reference stays good while other nodes are inserted, since an unordered_map does not move
// its elements on a rehash; it is valid only under lock_.
NodeTable::Node& NodeTable::node(NodeID id) {
  auto found = nodes_.find(id);
  if (found == nodes_.end()) brokenInvariant("the kernel used an id the table does not hold", id);
  return found->second;
}

const NodeTable::Node& NodeTable::node(NodeID id) const {
  return const_cast<NodeTable*>(this)->node(id);
}

// Leaves the parent's child count alone, because a detached node still keeps its parent in the
// table. The name is erased only if it still leads to this id, so a newer node bound to the same
// name is not cut off.
void NodeTable::unbind(NodeID id, Node& node) {
  if (node.detached || id == kRootID) return;
  auto name = names_.find(NameKey{node.parent, node.name});
  if (name != names_.end() && name->second == id) names_.erase(name);
  node.detached = true;
}

NodeTable::Entry NodeTable::remember(NodeID parent, const std::string& name,
                                     fskit::FSItemPtr item) {
  std::lock_guard lock(lock_);
  auto bound = names_.find(NameKey{parent, name});
  if (bound != names_.end()) {
    Node& existing = node(bound->second);
    // A null item, from a readdirplus entry, must not wipe out one already known.
    if (item) existing.item = std::move(item);
    ++existing.lookupCount;
    return Entry{bound->second, existing.generation};
  }
  // Counted before the node exists, and taken back only when it leaves the table or moves to
  // another parent.
  ++node(parent).children;
  const NodeID id = nextID_++;
  Node created;
  created.item = std::move(item);
  created.lookupCount = 1;
  created.parent = parent;
  created.name = name;
  nodes_.emplace(id, std::move(created));
  names_.emplace(NameKey{parent, name}, id);
  return Entry{id, 0};
}

std::vector<fskit::FSItemPtr> NodeTable::forget(NodeID id, uint64_t count) {
  const Forget one{id, count};
  return forget(std::span(&one, 1));
}

// The items returned may include nulls, for nodes that left before any operation needed their
// item.
std::vector<fskit::FSItemPtr> NodeTable::forget(std::span<const Forget> forgets) {
  std::vector<fskit::FSItemPtr> left;
  // Destroyed after the lock is let go of: a node's name and lock are freed outside it.
  std::vector<NodeMap::node_type> gone;
  std::lock_guard lock(lock_);
  for (const Forget& forgotten : forgets) forgetLocked(forgotten.id, forgotten.count, left, gone);
  return left;
}

void NodeTable::forgetLocked(NodeID id, uint64_t count, std::vector<fskit::FSItemPtr>& left,
                             std::vector<NodeMap::node_type>& gone) {
  if (id == kRootID) return;  // the kernel never looked the root up
  Node& forgotten = node(id);
  // Checked before the subtraction, as the unsigned count would wrap to a huge value and the node
  // would never leave.
  if (count > forgotten.lookupCount) brokenInvariant("lookup count would go below zero", id);
  forgotten.lookupCount -= count;
  // Up from the forgotten node, each node that nothing holds any more leaves, and lets go of
  // its parent.
  NodeID leaving = id;
  while (leaving != kRootID) {
    Node& candidate = node(leaving);
    // Say directory 5 has no lookups left and node 9 is its only child. Forgetting the last lookup
    // of 9 takes 9 out, brings the children of 5 to zero and takes 5 out in the next round; the
    // loop ends at the root or at the first node still held.
    if (candidate.lookupCount > 0 || candidate.children > 0) break;
    const NodeID parent = candidate.parent;
    left.push_back(std::move(candidate.item));
    // Both indexes are cleared while the node still has its name and number. An entry left in
    // names_ would lead a later call to an id that node() aborts on.
    unbind(leaving, candidate);
    if (candidate.fileNumber) dropFileNumber(leaving, *candidate.fileNumber);
    gone.push_back(nodes_.extract(leaving));
    --node(parent).children;
    leaving = parent;
  }
}

fskit::FSItemPtr NodeTable::item(NodeID id, bool evenIfDetached) const {
  std::lock_guard lock(lock_);
  const Node& found = node(id);
  if (found.detached && !evenIfDetached) throw platform::ErrorObject::posix(kDarwinESTALE);
  return found.item;
}

std::pair<NodeID, std::string> NodeTable::nameOf(NodeID id) const {
  std::lock_guard lock(lock_);
  const Node& found = node(id);
  return {found.parent, found.name};
}

// Two threads may have looked the same node up; the later one gets the earlier one's item back, so
// both go on with a single item.
fskit::FSItemPtr NodeTable::resolve(NodeID id, fskit::FSItemPtr item) {
  std::lock_guard lock(lock_);
  Node& found = node(id);
  if (!found.item) found.item = std::move(item);
  return found.item;
}

fskit::FSItemPtr NodeTable::childItem(NodeID parent, const std::string& name) const {
  std::lock_guard lock(lock_);
  auto bound = names_.find(NameKey{parent, name});
  return bound == names_.end() ? nullptr : node(bound->second).item;
}

std::optional<NodeID> NodeTable::child(NodeID parent, const std::string& name) const {
  std::lock_guard lock(lock_);
  auto bound = names_.find(NameKey{parent, name});
  if (bound == names_.end()) return std::nullopt;
  return bound->second;
}

void NodeTable::detach(NodeID parent, const std::string& name) {
  std::lock_guard lock(lock_);
  auto bound = names_.find(NameKey{parent, name});
  if (bound == names_.end()) return;
  const NodeID id = bound->second;
  unbind(id, node(id));
}

// Moving node 7 from (2, "a") to (3, "b") while node 9 holds "b" detaches 9, which still counts as
// a child of 3, then takes one child from 2, gives one to 3 and binds 7 to (3, "b"). The replaced
// node has to go first, since the emplace at the end does not overwrite an existing key. When the
// old name has no node, the replaced one is detached all the same and nothing is returned.
std::optional<NodeID> NodeTable::move(NodeID parent, const std::string& name, NodeID newParent,
                                      const std::string& newName) {
  std::lock_guard lock(lock_);
  auto replaced = names_.find(NameKey{newParent, newName});
  if (replaced != names_.end()) {
    const NodeID id = replaced->second;
    unbind(id, node(id));
  }
  auto bound = names_.find(NameKey{parent, name});
  if (bound == names_.end()) return std::nullopt;
  const NodeID id = bound->second;
  names_.erase(bound);
  Node& moved = node(id);
  // The kernel holds both directories for the rename, so the old one cannot be left unheld here.
  --node(moved.parent).children;
  ++node(newParent).children;
  // Nodes below a moved directory keep their keys, which hold the parent's id and not a path; only
  // their items need renewing, through descendants and rebindIfPresent.
  moved.parent = newParent;
  moved.name = newName;
  names_.emplace(NameKey{newParent, newName}, id);
  return id;
}

void NodeTable::hide(NodeID id, const std::string& hiddenName, fskit::FSItemPtr item) {
  std::lock_guard lock(lock_);
  Node& hidden = node(id);
  auto bound = names_.find(NameKey{hidden.parent, hidden.name});
  // The node may have been detached already and its old name taken by a new file, whose binding
  // must stay.
  if (bound != names_.end() && bound->second == id) names_.erase(bound);
  hidden.name = hiddenName;
  hidden.item = std::move(item);
  hidden.hidden = true;
  // Brings a node detached by the removal or replacement back into use, so that item() answers for
  // it again.
  hidden.detached = false;
  names_[NameKey{hidden.parent, hiddenName}] = id;
}

void NodeTable::unhide(NodeID id, const std::string& name, fskit::FSItemPtr item) {
  // hide takes lock_ itself and a std::mutex cannot be locked twice by one thread, so the lock
  // below comes only after it.
  hide(id, name, std::move(item));
  std::lock_guard lock(lock_);
  node(id).hidden = false;
}

std::optional<std::pair<NodeID, std::string>> NodeTable::hiddenName(NodeID id) const {
  std::lock_guard lock(lock_);
  auto present = nodes_.find(id);
  if (present == nodes_.end()) return std::nullopt;
  const Node& found = present->second;
  if (!found.hidden || found.detached) return std::nullopt;
  return std::pair{found.parent, found.name};
}

std::vector<NodeID> NodeTable::hiddenChildren(NodeID id) const {
  std::lock_guard lock(lock_);
  std::vector<NodeID> found;
  // Keys sort by parent first, so the names of one directory lie side by side and the walk ends at
  // the first key with another parent.
  for (auto it = names_.lower_bound(NameKey{id, std::string()});
       it != names_.end() && it->first.first == id; ++it) {
    const Node& childNode = node(it->second);
    if (childNode.hidden && !childNode.detached) found.push_back(it->second);
  }
  // The walk yields name order, but node locks are taken in the order of ids.
  std::sort(found.begin(), found.end());
  return found;
}

bool NodeTable::hasOpenFiles(NodeID id) const {
  std::lock_guard lock(lock_);
  const Node& found = node(id);
  return found.readers + found.writers > 0;
}

bool NodeTable::isDetached(NodeID id) const {
  std::lock_guard lock(lock_);
  return node(id).detached;
}

void NodeTable::rebind(NodeID id, fskit::FSItemPtr item) {
  std::lock_guard lock(lock_);
  node(id).item = std::move(item);
}

bool NodeTable::rebindIfPresent(NodeID id, fskit::FSItemPtr item) {
  std::lock_guard lock(lock_);
  auto found = nodes_.find(id);
  if (found == nodes_.end()) return false;
  found->second.item = std::move(item);
  return true;
}

void NodeTable::detachIfPresent(NodeID id) {
  std::lock_guard lock(lock_);
  auto found = nodes_.find(id);
  if (found != nodes_.end()) unbind(id, found->second);
}

// Goes level by level, so a caller that renews items in this order has a directory's item before
// it reaches the children. Detached nodes have no entry in names_ and are left out, along with
// anything below them.
std::vector<NodeTable::Descendant> NodeTable::descendants(NodeID id) const {
  std::lock_guard lock(lock_);
  std::vector<Descendant> found;
  std::deque<NodeID> pending{id};
  while (!pending.empty()) {
    const NodeID directory = pending.front();
    pending.pop_front();
    for (auto it = names_.lower_bound(NameKey{directory, std::string()});
         it != names_.end() && it->first.first == directory; ++it) {
      const Node& childNode = node(it->second);
      found.push_back(Descendant{it->second, directory, it->first.second, childNode.item,
                                 childNode.readers + childNode.writers > 0});
      pending.push_back(it->second);
    }
  }
  return found;
}

std::shared_ptr<NodeLock> NodeTable::lockOf(NodeID id) const {
  std::lock_guard lock(lock_);
  return node(id).lock;
}

std::shared_ptr<NodeLock> NodeTable::lockOfIfPresent(NodeID id) const {
  std::lock_guard lock(lock_);
  auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : found->second.lock;
}

// Many ids can share a number, so only the pair with this id is erased; erasing by key would lose
// the file's other names.
void NodeTable::dropFileNumber(NodeID id, uint64_t number) {
  auto [first, last] = byFileNumber_.equal_range(number);
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      byFileNumber_.erase(it);
      return;
    }
  }
}

void NodeTable::noteFileNumber(NodeID id, uint64_t number, uint32_t links) {
  std::lock_guard lock(lock_);
  auto present = nodes_.find(id);
  if (present == nodes_.end()) return;
  Node& noted = present->second;
  // Set before the early return, because the link count can change while the number stays the
  // same.
  noted.links = links;
  if (noted.fileNumber == number) return;
  if (noted.fileNumber) dropFileNumber(id, *noted.fileNumber);
  noted.fileNumber = number;
  byFileNumber_.emplace(number, id);
}

void NodeTable::noteShownMode(NodeID id, uint32_t mode) {
  std::lock_guard lock(lock_);
  auto present = nodes_.find(id);
  if (present != nodes_.end()) present->second.shownMode = mode;
}

uint32_t NodeTable::shownMode(NodeID id) const {
  std::lock_guard lock(lock_);
  auto present = nodes_.find(id);
  return present == nodes_.end() ? 0 : present->second.shownMode;
}

std::vector<NodeID> NodeTable::otherNamesOf(NodeID id) const {
  std::lock_guard lock(lock_);
  std::vector<NodeID> others;
  auto present = nodes_.find(id);
  if (present == nodes_.end()) return others;
  const Node& changed = present->second;
  // With fewer than two links, a node sharing the number is not treated as another name of this
  // file.
  if (!changed.fileNumber || changed.links < 2) return others;
  auto [first, last] = byFileNumber_.equal_range(*changed.fileNumber);
  for (auto it = first; it != last; ++it) {
    if (it->second != id) others.push_back(it->second);
  }
  return others;
}

// Opens that see version A, then A again, then an unknown one, then A answer false, true, false,
// false: the unknown version replaces the record, so the fourth open has nothing to compare with.
bool NodeTable::keepsCachedContents(NodeID id, std::optional<ContentVersion> current) {
  std::lock_guard lock(lock_);
  Node& opened = node(id);
  const std::optional<ContentVersion> cached = std::exchange(opened.cachedContents, current);
  return current && cached && cached->size == current->size &&
         cached->modified.tv_sec == current->modified.tv_sec &&
         cached->modified.tv_nsec == current->modified.tv_nsec;
}

void NodeTable::forgetCachedContents(NodeID id) {
  std::lock_guard lock(lock_);
  node(id).cachedContents.reset();
}

void NodeTable::opened(NodeID id, fskit::FSVolumeOpenModes modes) {
  std::lock_guard lock(lock_);
  Node& openedNode = node(id);
  if (modes.contains(fskit::FSVolumeOpenModes::read)) ++openedNode.readers;
  if (modes.contains(fskit::FSVolumeOpenModes::write)) ++openedNode.writers;
}

// With two readers and one writer, closing a read-write open leaves one reader and no writer, so
// the result is read alone.
fskit::FSVolumeOpenModes NodeTable::closed(NodeID id, fskit::FSVolumeOpenModes modes) {
  std::lock_guard lock(lock_);
  Node& closedNode = node(id);
  if (modes.contains(fskit::FSVolumeOpenModes::read)) {
    if (closedNode.readers == 0) brokenInvariant("more closes than opens for reading", id);
    --closedNode.readers;
  }
  if (modes.contains(fskit::FSVolumeOpenModes::write)) {
    if (closedNode.writers == 0) brokenInvariant("more closes than opens for writing", id);
    --closedNode.writers;
  }
  fskit::FSVolumeOpenModes kept;
  if (closedNode.readers > 0) kept.rawValue |= fskit::FSVolumeOpenModes::read;
  if (closedNode.writers > 0) kept.rawValue |= fskit::FSVolumeOpenModes::write;
  return kept;
}

uint64_t NodeTable::lookupCount(NodeID id) const {
  std::lock_guard lock(lock_);
  auto found = nodes_.find(id);
  return found == nodes_.end() ? 0 : found->second.lookupCount;
}

size_t NodeTable::size() const {
  std::lock_guard lock(lock_);
  return nodes_.size();
}

}  // namespace vantu::host
