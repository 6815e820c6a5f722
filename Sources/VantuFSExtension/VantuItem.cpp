#include "VantuFSExtension/VantuItem.h"

#include <vector>

namespace vantu {

VantuItem::VantuItem(std::string path, fskit::FSItemIdentifier identifier, bool isDirectory,
                     int64_t size, std::optional<Date> modifiedAt)
    : path(std::move(path)),
      identifier(identifier),
      isDirectory(isDirectory),
      size(size),
      modifiedAt(modifiedAt) {}

VantuItem::VantuItem(const VantuFileStat& stat)
    : VantuItem(stat.path, identifierForPath(stat.path), stat.isDirectory, stat.size,
                stat.modifiedAt) {}

uint64_t VantuItem::stableRawID(std::string_view path) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : path) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  if (hash < 3) hash += 3;
  return hash;
}

fskit::FSItemIdentifier VantuItem::identifierForPath(std::string_view path) {
  if (path == "/") return fskit::kFSItemIdentifierRootDirectory;
  return stableRawID(path);
}

fskit::FSItemIdentifier VantuItem::parentIdentifierForPath(std::string_view path) {
  if (path == "/") return fskit::kFSItemIdentifierParentOfRoot;
  return identifierForPath(parentPath(path));
}

std::string VantuItem::parentPath(std::string_view path) {
  if (path == "/") return "/";
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (pieces.size() <= 1) return "/";
  std::string parent;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    parent += '/';
    parent += pieces[i];
  }
  return parent;
}

}  // namespace vantu
