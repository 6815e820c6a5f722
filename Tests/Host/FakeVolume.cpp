/*
 * Each operation turns the item it is given into a path and works on the node that tree_ holds
 * under it, so items are mere handles and the sorted map is the one source of truth. An item keeps
 * its path for life: after a rename or removal, an old item still names the old path. Replies run
 * before the method returns, on the caller's stack. Lookups, creations, removals, renames, opens,
 * closes and attribute calls add a line to calls_, which takeCalls hands over; reads, writes and
 * enumerations leave no line.
 */
#include "FakeVolume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Platform/DarwinErrno.h"

namespace vantu::host::testing {
namespace {

using platform::ErrorObject;
namespace darwin = platform::darwin;

// A 32-bit value has at most 11 octal digits, so 16 bytes hold it with its terminator. There is no
// leading zero: 0600 gives "600".
std::string octal(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", value);
  return text;
}

}  // namespace

// The mode follows from the kind of item alone. Permissions set through setAttributes are kept in
// the node and read with permissions(). The size is the one the item was made with.
fskit::FSItemAttributes FakeItem::attributes() const {
  fskit::FSItemAttributes attributes;
  attributes.type = isDirectory ? fskit::FSItemType::directory : fskit::FSItemType::file;
  attributes.mode = isDirectory ? 0755 : 0644;
  attributes.size = size;
  return attributes;
}

std::optional<fskit::FSItemAttributes> FakeItem::snapshotAttributes() const {
  if (!offersSnapshot) return std::nullopt;
  return attributes();
}

// A null item gives "(none)", which is no key of the tree since paths there start with "/". The
// cast is unchecked, so items passed in must be ones this fake made.
std::string pathOf(const fskit::FSItemPtr& item) {
  return item ? static_cast<const FakeItem&>(*item).path : "(none)";
}

FakeVolume::FakeVolume() : fskit::FSVolume(fskit::FSVolumeIdentifier{}, fskit::FSFileName("fake")) {
  // root() looks "/" up with at(), which throws for a missing key, so the root has to exist before
  // any use.
  tree_["/"].isDirectory = true;
}

void FakeVolume::addFile(const std::string& path, std::string contents) {
  // Assignment replaces a node that is already there, contents and all. Parents are neither
  // checked nor created, so a test adds them itself if it needs them.
  tree_[path] = Node{false, std::move(contents), 0644};
}

void FakeVolume::addDirectory(const std::string& path) { tree_[path] = Node{true, "", 0755}; }

// The exchange leaves the log empty, so the next call returns just what happened since this one.
std::vector<std::string> FakeVolume::takeCalls() { return std::exchange(calls_, {}); }

fskit::FSItemPtr FakeVolume::itemFor(const std::string& path) const {
  // at() throws std::out_of_range for an unknown path, so callers that must answer ENOENT check
  // exists first. Each call makes a new item with the size of that moment; two items for one path
  // are different objects.
  const Node& node = tree_.at(path);
  return std::make_shared<FakeItem>(path, node.isDirectory, node.contents.size(), offerSnapshots);
}

fskit::FSItemPtr FakeVolume::root() const { return itemFor("/"); }

std::string FakeVolume::join(const fskit::FSItemPtr& directory, const fskit::FSFileName& name) {
  const std::string& parent = pathOf(directory);
  // The root is the one parent that already ends in a slash, so it is dropped: "/" and "a" give
  // "/a", "/d" and "b" give "/d/b".
  return (parent == "/" ? "" : parent) + "/" + name.data();
}

void FakeVolume::activate(const fskit::FSTaskOptions&, fskit::ItemReply reply) {
  reply(root(), std::nullopt);
}

void FakeVolume::getAttributes(const fskit::FSItemGetAttributesRequest&,
                               const fskit::FSItemPtr& item, fskit::AttributesReply reply) {
  const std::string path = pathOf(item);
  calls_.push_back("getattr " + path);
  if (!exists(path)) return reply(std::nullopt, ErrorObject::posix(darwin::kENOENT));
  // A new item is made from the tree rather than using the one passed in, whose size was fixed
  // when it was made and may be out of date after a write.
  reply(static_cast<const FakeItem&>(*itemFor(path)).attributes(), std::nullopt);
}

void FakeVolume::setAttributes(fskit::FSItemSetAttributesRequest& request,
                               const fskit::FSItemPtr& item, fskit::AttributesReply reply) {
  const std::string path = pathOf(item);
  if (!exists(path)) return reply(std::nullopt, ErrorObject::posix(darwin::kENOENT));
  std::string call = "setattr " + path;
  if (request.size) {
    // Growing the file fills the new part with zero bytes, shrinking it cuts the tail.
    tree_[path].contents.resize(*request.size);
    call += " size=" + std::to_string(*request.size);
  }
  // Size comes before mode in the log line whatever the request was: both together give "setattr
  // /a size=0 mode=600".
  if (request.mode) {
    tree_[path].permissions = *request.mode;
    call += " mode=" + octal(*request.mode);
  }
  calls_.push_back(call);
  reply(static_cast<const FakeItem&>(*itemFor(path)).attributes(), std::nullopt);
}

void FakeVolume::lookupItem(const fskit::FSFileName& name, const fskit::FSItemPtr& directory,
                            fskit::ItemAndNameReply reply) {
  const std::string path = join(directory, name);
  // The hook runs before the existence check, so it can add or remove the very path being looked
  // up and so play a change made behind the host's back.
  if (beforeLookup) beforeLookup(path);
  calls_.push_back("lookup " + path);
  if (!exists(path)) return reply(nullptr, std::nullopt, ErrorObject::posix(darwin::kENOENT));
  reply(itemFor(path), name, std::nullopt);
}

void FakeVolume::readSymbolicLink(const fskit::FSItemPtr&, fskit::NameReply reply) {
  reply(std::nullopt, ErrorObject::posix(darwin::kEINVAL));
}

void FakeVolume::enumerateDirectory(const fskit::FSItemPtr& directory, fskit::FSDirectoryCookie,
                                    fskit::FSDirectoryVerifier,
                                    const fskit::FSItemGetAttributesRequest*,
                                    fskit::FSDirectoryEntryPacker& packer,
                                    fskit::VerifierReply reply) {
  // The closing slash keeps siblings apart: with prefix "/d/", the path "/dx" does not match, and
  // neither does "/d" itself.
  const std::string prefix = pathOf(directory) == "/" ? "/" : pathOf(directory) + "/";
  fskit::FSDirectoryCookie cookie = 0;
  for (const auto& [path, node] : tree_) {
    if (path == "/" || path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string name = path.substr(prefix.size());
    // A slash left in the name means a deeper descendant: under "/d/", the path "/d/e/f" leaves
    // "e/f" and is skipped, while "/d/e" leaves "e".
    if (name.find('/') != std::string::npos) continue;
    const auto attributes = static_cast<const FakeItem&>(*itemFor(path)).attributes();
    // Counting up before packing gives the first entry cookie 1 and item ID 101. The cookie passed
    // in is not used; the listing starts from the first entry each time.
    ++cookie;
    // A false result means the packer takes no more. The listing then stops early, and the reply
    // is still a success.
    if (!packer.packEntry(fskit::FSFileName(name), *attributes.type, 100 + cookie, cookie,
                          &attributes)) {
      break;
    }
  }
  reply(fskit::FSDirectoryVerifierInitial, std::nullopt);
}

void FakeVolume::createItem(const fskit::FSFileName& name, fskit::FSItemType type,
                            const fskit::FSItemPtr& directory,
                            fskit::FSItemSetAttributesRequest& attributes,
                            fskit::ItemAndNameReply reply) {
  const std::string path = join(directory, name);
  std::string call = "create " + path;
  if (createsWithMode && attributes.isValid(fskit::FSItemAttribute::mode)) {
    // This array hides the function octal inside the block, hence the separate formatting.
    char octal[16];
    std::snprintf(octal, sizeof octal, " mode=%o", static_cast<unsigned>(*attributes.mode));
    call += octal;
    // Consuming the mode tells the caller it has been dealt with here. This happens before the
    // check for a taken name, and the log line too is written for a refused creation.
    attributes.consume(fskit::FSItemAttribute::mode);
  }
  calls_.push_back(call);
  // As the volume does: a name that is taken is refused, never created over.
  if (exists(path)) return reply(nullptr, std::nullopt, ErrorObject::posix(darwin::kEEXIST));
  if (type == fskit::FSItemType::directory) {
    addDirectory(path);
  } else {
    addFile(path);
  }
  reply(itemFor(path), name, std::nullopt);
}

void FakeVolume::createSymbolicLink(const fskit::FSFileName&, const fskit::FSItemPtr&,
                                    const fskit::FSItemSetAttributesRequest&,
                                    const fskit::FSFileName&, fskit::ItemAndNameReply reply) {
  reply(nullptr, std::nullopt, ErrorObject::posix(darwin::kENOTSUP));
}

void FakeVolume::createLink(const fskit::FSItemPtr&, const fskit::FSFileName&,
                            const fskit::FSItemPtr&, fskit::NameReply reply) {
  reply(std::nullopt, ErrorObject::posix(darwin::kENOTSUP));
}

void FakeVolume::removeItem(const fskit::FSItemPtr& item, const fskit::FSFileName&,
                            const fskit::FSItemPtr&, fskit::ErrorReply reply) {
  calls_.push_back("remove " + pathOf(item));
  // Just this one key goes; erasing a path that is not there does nothing, and the reply is a
  // success either way.
  tree_.erase(pathOf(item));
  reply(std::nullopt);
}

void FakeVolume::renameItem(const fskit::FSItemPtr& item, const fskit::FSItemPtr&,
                            const fskit::FSFileName&, const fskit::FSFileName& destinationName,
                            const fskit::FSItemPtr& destinationDirectory, const fskit::FSItemPtr&,
                            fskit::NameReply reply) {
  const std::string from = pathOf(item);
  const std::string to = join(destinationDirectory, destinationName);
  calls_.push_back("rename " + from + " " + to);
  if (!refusedRenameTarget.empty() && to == refusedRenameTarget) {
    // Clearing the target makes the refusal a single one, so a second try at the same rename goes
    // through. The refused attempt is already in the log, and the tree is unchanged.
    refusedRenameTarget.clear();
    return reply(std::nullopt, ErrorObject::posix(darwin::kEIO));
  }
  // Moved nodes are gathered apart, because inserting into tree_ during the loop could put a new
  // key ahead of the iterator and have it visited too.
  std::map<std::string, Node> moved;
  for (auto it = tree_.begin(); it != tree_.end();) {
    // Matches the item itself and everything below it. Renaming "/a" to "/b" turns "/a/x" into
    // "/b" plus "/x"; "/ab" stays, since its first three characters are not "/a/".
    if (it->first == from || it->first.compare(0, from.size() + 1, from + "/") == 0) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = tree_.erase(it);
    } else {
      ++it;
    }
  }
  // Assignment replaces a node already at the destination path.
  for (auto& [path, node] : moved) tree_[path] = node;
  reply(destinationName, std::nullopt);
}

void FakeVolume::openItem(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes modes,
                          fskit::ErrorReply reply) {
  calls_.push_back("open " + pathOf(item) + " " + std::to_string(modes.rawValue));
  reply(std::nullopt);
}

void FakeVolume::closeItem(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes keepingModes,
                           fskit::ErrorReply reply) {
  calls_.push_back("close " + pathOf(item) + " " + std::to_string(keepingModes.rawValue));
  reply(std::nullopt);
}

void FakeVolume::read(const fskit::FSItemPtr& item, int64_t offset, int64_t length,
                      fskit::FSMutableFileDataBuffer& buffer, fskit::CountReply reply) {
  const std::string& bytes = tree_.at(pathOf(item)).contents;
  // An offset at or past the end is brought back to the size, so the read gives 0 bytes, the end
  // of the file, and not an error.
  const size_t start = std::min(bytes.size(), static_cast<size_t>(offset));
  const size_t count =
      std::min({bytes.size() - start, static_cast<size_t>(length), buffer.length()});
  // The count is the least of what is left, what was asked and what the buffer holds: 10 bytes
  // read from offset 8 with length 100 into a buffer of 4 give 2.
  std::memcpy(buffer.mutableBytes(), bytes.data() + start, count);
  reply(static_cast<int64_t>(count), std::nullopt);
}

void FakeVolume::write(std::span<const uint8_t> contents, const fskit::FSItemPtr& item,
                       int64_t offset, fskit::CountReply reply) {
  std::string& bytes = tree_.at(pathOf(item)).contents;
  // The file grows but never shrinks here, so a write in the middle keeps the tail. Writing 2
  // bytes at offset 5 of a 3-byte file makes it 7 long, with zeros at 3 and 4.
  if (bytes.size() < offset + contents.size()) bytes.resize(offset + contents.size());
  std::memcpy(bytes.data() + offset, contents.data(), contents.size());
  reply(static_cast<int64_t>(contents.size()), std::nullopt);
}

}  // namespace vantu::host::testing
