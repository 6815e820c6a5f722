/*
 * Keeps the whole volume as one map from full path to node and carries out the operations on that
 * map, logging many of them for takeCalls to hand over. Items are built afresh by itemFor and hold
 * a path and the size at that moment, so later operations go back to the map by path. Refusals are
 * thrown as error objects with Darwin error numbers, which the reply wrappers turn into the
 * reply's error. Reads and enumerations are not logged.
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

// No leading zero is printed, so 0600 is logged as "600"; a 32-bit value needs at most 11 digits.
std::string octal(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", value);
  return text;
}

}  // namespace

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

// The downcast is unchecked, so a non-null item must be a FakeItem.
std::string pathOf(const fskit::FSItemPtr& item) {
  return item ? static_cast<const FakeItem&>(*item).path : "(none)";
}

FakeVolume::FakeVolume() : fskit::FSVolume(fskit::FSVolumeIdentifier{}, fskit::FSFileName("fake")) {
  tree_["/"].isDirectory = true;
}

// Replaces any node already at the path; parents are neither created nor checked.
void FakeVolume::addFile(const std::string& path, std::string contents) {
  tree_[path] = Node{false, std::move(contents), 0644};
}

void FakeVolume::addDirectory(const std::string& path) { tree_[path] = Node{true, "", 0755}; }

// Leaves the log empty, so each call returns only what was logged since the one before.
std::vector<std::string> FakeVolume::takeCalls() { return std::exchange(calls_, {}); }

// An unknown path makes at() throw std::out_of_range, so operations that should answer ENOENT
// check exists first.
fskit::FSItemPtr FakeVolume::itemFor(const std::string& path) const {
  const Node& node = tree_.at(path);
  return std::make_shared<FakeItem>(path, node.isDirectory, node.contents.size(), offerSnapshots);
}

fskit::FSItemPtr FakeVolume::root() const { return itemFor("/"); }

std::string FakeVolume::join(const fskit::FSItemPtr& directory, const fskit::FSFileName& name) {
  const std::string& parent = pathOf(directory);
  // The root is special: "/" and "a" give "/a", not "//a", which would match no key; "/d" and "a"
  // give "/d/a".
  return (parent == "/" ? "" : parent) + "/" + name.data();
}

fskit::FSItemAttributes FakeVolume::attributesAt(const std::string& path) {
  calls_.push_back("getattr " + path);
  if (!exists(path)) throw ErrorObject::posix(darwin::kENOENT);
  return static_cast<const FakeItem&>(*itemFor(path)).attributes();
}

fskit::FSItemAttributes FakeVolume::setAttributesAt(
    const std::string& path, const fskit::FSItemSetAttributesRequest& request) {
  // Unlike getattr, a setattr on a missing path throws before it is logged.
  if (!exists(path)) throw ErrorObject::posix(darwin::kENOENT);
  std::string call = "setattr " + path;
  if (request.size) {
    // Growing fills the new part with zero bytes; shrinking cuts the end off.
    tree_[path].contents.resize(*request.size);
    call += " size=" + std::to_string(*request.size);
  }
  if (request.mode) {
    tree_[path].permissions = *request.mode;
    call += " mode=" + octal(*request.mode);
  }
  calls_.push_back(call);
  return static_cast<const FakeItem&>(*itemFor(path)).attributes();
}

fskit::FSItemPtr FakeVolume::lookupAt(const std::string& path) {
  // Running the hook before the existence check lets a test add or remove the path and have this
  // very lookup see it.
  if (beforeLookup) beforeLookup(path);
  calls_.push_back("lookup " + path);
  if (!exists(path)) throw ErrorObject::posix(darwin::kENOENT);
  return itemFor(path);
}

fskit::FSDirectoryVerifier FakeVolume::enumerateAt(const std::string& directory,
                                                   fskit::FSDirectoryEntryPacker& packer) {
  // The trailing slash keeps "/dx" from passing as a child of "/d".
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  fskit::FSDirectoryCookie cookie = 0;
  for (const auto& [path, node] : tree_) {
    if (path == "/" || path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string name = path.substr(prefix.size());
    // A slash left in the name means the path lies deeper than a direct child.
    if (name.find('/') != std::string::npos) continue;
    const auto attributes = static_cast<const FakeItem&>(*itemFor(path)).attributes();
    ++cookie;
    if (!packer.packEntry(fskit::FSFileName(name), *attributes.type, 100 + cookie, cookie,
                          &attributes)) {
      break;
    }
  }
  return fskit::FSDirectoryVerifierInitial;
}

fskit::FSItemPtr FakeVolume::createAt(const std::string& path, fskit::FSItemType type,
                                      fskit::FSItemSetAttributesRequest& attributes) {
  std::string call = "create " + path;
  if (createsWithMode && attributes.isValid(fskit::FSItemAttribute::mode)) {
    call += " mode=" + octal(*attributes.mode);
    attributes.consume(fskit::FSItemAttribute::mode);
  }
  // Logged before the check, so a refused create appears too.
  calls_.push_back(call);
  // As the volume does: a name that is taken is refused, never created over.
  if (exists(path)) throw ErrorObject::posix(darwin::kEEXIST);
  if (type == fskit::FSItemType::directory) {
    addDirectory(path);
  } else {
    addFile(path);
  }
  return itemFor(path);
}

void FakeVolume::removeAt(const std::string& path) {
  calls_.push_back("remove " + path);
  tree_.erase(path);
}

void FakeVolume::renameAt(const std::string& from, const std::string& to) {
  calls_.push_back("rename " + from + " " + to);
  if (!refusedRenameTarget.empty() && to == refusedRenameTarget) {
    // Cleared before throwing, so the refusal happens once and a retry goes through.
    refusedRenameTarget.clear();
    throw ErrorObject::posix(darwin::kEIO);
  }
  // Moved nodes are set aside until the walk ends, so it never meets a key it has just renamed.
  std::map<std::string, Node> moved;
  for (auto it = tree_.begin(); it != tree_.end();) {
    // Takes the path itself and what lies below it: renaming "/a" to "/b" turns "/a/x" into "/b/x"
    // but leaves "/ab" alone.
    if (it->first == from || it->first.compare(0, from.size() + 1, from + "/") == 0) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = tree_.erase(it);
    } else {
      ++it;
    }
  }
  // A node already at a target path is replaced.
  for (auto& [path, node] : moved) tree_[path] = node;
}

void FakeVolume::note(const std::string& call, const std::string& path,
                      fskit::FSVolumeOpenModes modes) {
  calls_.push_back(call + " " + path + " " + std::to_string(modes.rawValue));
}

int64_t FakeVolume::readAt(const std::string& path, int64_t offset, int64_t length,
                           fskit::FSMutableFileDataBuffer& buffer) {
  const std::string& bytes = tree_.at(path).contents;
  // An offset past the end is pulled back to it, giving a count of 0. With 5 bytes stored, reading
  // 10 at offset 3 yields 2 if the buffer has room.
  const size_t start = std::min(bytes.size(), static_cast<size_t>(offset));
  const size_t count =
      std::min({bytes.size() - start, static_cast<size_t>(length), buffer.length()});
  std::memcpy(buffer.mutableBytes(), bytes.data() + start, count);
  return static_cast<int64_t>(count);
}

int64_t FakeVolume::writeAt(const std::string& path, int64_t offset,
                            std::span<const uint8_t> contents) {
  calls_.push_back("write " + path + " " + std::to_string(offset) + "+" +
                   std::to_string(contents.size()));
  if (writeRoom == 0) throw ErrorObject::posix(darwin::kENOSPC);
  // With room for 3, a write of 5 stores and returns 3, and the next one fails; the log still
  // shows the 5 asked for.
  contents = contents.first(std::min(contents.size(), writeRoom));
  writeRoom -= contents.size();
  std::string& bytes = tree_.at(path).contents;
  // Grows the file only when needed, with zeros in a gap: 3 bytes at offset 4 of a 2-byte file
  // make it 7 long.
  if (bytes.size() < offset + contents.size()) bytes.resize(offset + contents.size());
  std::memcpy(bytes.data() + offset, contents.data(), contents.size());
  return static_cast<int64_t>(contents.size());
}

}  // namespace vantu::host::testing
