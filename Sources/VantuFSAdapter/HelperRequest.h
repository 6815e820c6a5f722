// One request to the helper, written as one compact JSON line. Absent fields are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantu {

struct HelperRequest {
  std::string id;
  std::string op;
  std::optional<std::string> path;
  std::optional<std::string> oldPath;
  std::optional<std::string> newPath;
  std::optional<std::string> target;  // symlink, link
  std::optional<std::string> name;    // the extended attribute of getxattr, setxattr, removexattr
  std::optional<std::vector<std::string>> flags;
  std::optional<int64_t> handle;
  std::optional<int64_t> offset;
  std::optional<int64_t> length;
  // Raw bytes, written under the key "dataBase64" as standard base64 straight into the line. The
  // bytes must outlive the exchange.
  std::optional<std::span<const uint8_t>> dataBase64;
  // Of the "binary-data" extension. A read with binary set asks for its bytes raw after the
  // answer line. Raw bytes in `data` are announced in the line as "dataLength" and written as
  // they are right after it; they must outlive the exchange.
  std::optional<bool> binary;
  std::optional<std::span<const uint8_t>> data;
  std::optional<int64_t> mode;
  std::optional<int64_t> size;  // truncate
  std::optional<std::string> mtime;
  std::optional<std::string> atime;  // "times"
  std::optional<int64_t> uid;        // "owner": chown, and creations
  std::optional<int64_t> gid;
  // setxattr's value, written under the key "valueBase64" as standard base64; the bytes must
  // outlive the exchange.
  std::optional<std::span<const uint8_t>> valueBase64;
};

}  // namespace vantu
