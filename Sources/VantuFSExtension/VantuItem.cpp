/*
 * Turns helper records into items and paths into identifiers. An item's attributes are computed
 * from its stored fields on request, fixed rules first and store facts over them. The parent's
 * path and the parent's identifier both come from one walk over the path's pieces, so the two
 * agree without the identifier needing a string.
 */
#include "VantuFSExtension/VantuItem.h"

#include "VantuFSExtension/VantuAttributes.h"

namespace vantu {

// A link flag overrides the directory flag, so an item is never both.
VantuItem::VantuItem(std::string path, fskit::FSItemIdentifier identifier, bool isDirectory,
                     int64_t size, std::optional<Date> modifiedAt, std::optional<uint32_t> mode,
                     bool isSymbolicLink, VantuStoreFacts storeFacts,
                     VantuOwnerAndTimes ownerAndTimes)
    : path(std::move(path)),
      identifier(identifier),
      isDirectory(isDirectory && !isSymbolicLink),
      size(size),
      modifiedAt(modifiedAt),
      mode(mode),
      isSymbolicLink(isSymbolicLink),
      storeFacts(storeFacts),
      ownerAndTimes(ownerAndTimes) {}

VantuItem::VantuItem(const VantuFileStat& stat)
    : VantuItem(stat.path, identifierForPath(stat.path), stat.isDirectory, stat.size,
                stat.modifiedAt, stat.mode, stat.isSymbolicLink,
                VantuStoreFacts{stat.links, stat.fileId, stat.allocatedBytes}, stat.ownerAndTimes) {
}

std::optional<fskit::FSItemAttributes> VantuItem::snapshotAttributes() const {
  fskit::FSItemAttributes attributes = VantuAttributes::attributes(
      path, isDirectory, size, modifiedAt, mode, isSymbolicLink, ownerAndTimes);
  VantuAttributes::applyStoreFacts(attributes, storeFacts);
  return attributes;
}

namespace {

constexpr uint64_t kFNVOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFNVPrime = 0x100000001b3ULL;

// Takes the running hash, so text can be fed in parts: "/a" and then "/b" gives the same result as
// "/a/b" at once.
uint64_t fnv1a(uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    // The cast matters where char is signed: a byte from 0x80 up would be sign-extended and flip
    // the upper bits of the hash.
    hash ^= static_cast<uint8_t>(c);
    hash *= kFNVPrime;
  }
  return hash;
}

// Moves 0, 1 and 2 to 3, 4 and 5; other hashes stay as they are.
uint64_t offReserved(uint64_t hash) { return hash < 3 ? hash + 3 : hash; }

// Calls visit(piece) for every piece of the path between slashes but the last, empty pieces
// skipped: the pieces of the parent path. Returns how many there were.
template <typename Visit>
size_t forEachParentPiece(std::string_view path, Visit&& visit) {
  // Trailing slashes are left out before the last piece is sought. For "/a//b/c/" end becomes 7
  // and lastSlash 5, so the walk visits "a" and "b".
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  const size_t lastSlash = path.rfind('/', end == 0 ? 0 : end - 1);
  // A path of slashes alone, or a single name such as "a", has no parent pieces; callers take that
  // as the root.
  if (end == 0 || lastSlash == std::string_view::npos) return 0;
  size_t count = 0;
  size_t start = 0;
  while (start < lastSlash) {
    size_t slash = path.find('/', start);
    if (slash > lastSlash) slash = lastSlash;
    if (slash > start) {
      visit(path.substr(start, slash - start));
      ++count;
    }
    start = slash + 1;
  }
  return count;
}

}  // namespace

// Hashes the bytes as they stand, so "/a" and "/a/" get different identifiers. A child's parent
// identifier matches its directory's only if the directory's path is written in the form
// parentPath() gives.
uint64_t VantuItem::stableRawID(std::string_view path) {
  return offReserved(fnv1a(kFNVOffsetBasis, path));
}

fskit::FSItemIdentifier VantuItem::identifierForPath(std::string_view path) {
  if (path == "/") return fskit::kFSItemIdentifierRootDirectory;
  return stableRawID(path);
}

fskit::FSItemIdentifier VantuItem::parentIdentifierForPath(std::string_view path) {
  if (path == "/") return fskit::kFSItemIdentifierParentOfRoot;
  // The hash of parentPath(path), fed piece by piece so that listings need no string per entry.
  uint64_t hash = kFNVOffsetBasis;
  const size_t pieces = forEachParentPiece(
      path, [&](std::string_view piece) { hash = fnv1a(fnv1a(hash, "/"), piece); });
  // With no pieces the hash is still the bare offset basis, which is not the root's identifier.
  if (pieces == 0) return fskit::kFSItemIdentifierRootDirectory;
  return offReserved(hash);
}

std::string VantuItem::parentPath(std::string_view path) {
  if (path == "/") return "/";
  std::string parent;
  const size_t pieces = forEachParentPiece(path, [&](std::string_view piece) {
    parent += '/';
    parent += piece;
  });
  if (pieces == 0) return "/";
  return parent;
}

}  // namespace vantu
