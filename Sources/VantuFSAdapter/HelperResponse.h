// One response from the helper, decoded from one line. The response owns that line, and
// dataBase64 is a view into it, so file data is decoded without another copy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ErrorObject.h"
#include "VantuFSAdapter/JSONValue.h"
#include "VantuFSAdapter/PackedDirEntries.h"
#include "VantuFSAdapter/ProtocolRecords.h"

namespace vantu {

struct HelperResponse {
  struct Failure {
    std::string message;
    std::optional<std::string> code;
    std::optional<std::string> name;

    // The POSIX-domain error object for this failure (Darwin numbers, message as description).
    platform::ErrorObject posixError() const;
    // The text form: the message alone.
    const std::string& text() const { return message; }
    bool operator==(const Failure&) const = default;
  };

  std::string id;
  bool ok = false;
  std::optional<JSONValue> result;
  // In place of `result` when it is an array and the line was decoded under a json::ListingScope:
  // the records read straight from the line, or, when an element is no record, the protocol error
  // that element gives (and no records). Packed, as they are held beside the line.
  struct Listing {
    PackedDirEntries entries;
    std::optional<std::string> error;
  };
  std::optional<Listing> listing;
  // Base64 text as it stands in the line; valid while this response lives.
  std::optional<std::string_view> dataBase64;
  std::optional<Failure> error;
  // Of the "binary-data" extension: the count of raw bytes that follow the answer line.
  std::optional<int64_t> dataLength;

  // The bytes of the line the response was decoded from (padded for the parser). Kept on the
  // heap so that moving the response never moves what dataBase64 points into.
  std::shared_ptr<const std::string> line;
};

}  // namespace vantu
