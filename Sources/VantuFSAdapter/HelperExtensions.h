// The protocol extensions a helper offers in its ping answer, as the names this side knows. A
// plain value: read once at load, then copied into the volume and only read from any thread.
#pragma once

#include <string>
#include <vector>

namespace vantu {

struct HelperExtensions {
  bool truncate = false;     // op "truncate": a file set to a size in one request
  bool space = false;        // statfs answers with the storage's blocks and inodes
  bool mode = false;         // records carry permission bits; create and mkdir take them
  bool symlink = false;      // records may be links; ops "symlink" and "readlink"
  bool exclusive = false;    // open's flags may hold "exclusive": create only a missing file
  bool openRecord = false;   // open answers with the opened file's record beside its handle
  bool nanoseconds = false;  // times cross with nine fractional digits
  bool binaryData = false;   // "binary-data": file data crosses as raw bytes after the line

  // The offered names, in a fixed order, for the log.
  std::vector<std::string> names() const;
  bool operator==(const HelperExtensions&) const = default;
};

}  // namespace vantu
