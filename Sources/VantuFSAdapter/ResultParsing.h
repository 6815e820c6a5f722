// Reading helper results into plain records, with the protocol errors for results of the wrong
// shape. Pure functions, called by the typed operations outside the request lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantuFSAdapter/HelperExtensions.h"
#include "VantuFSAdapter/HelperResponse.h"
#include "VantuFSAdapter/JSONValue.h"
#include "VantuFSAdapter/ProtocolRecords.h"

namespace vantu::results {

// A number as a signed 64-bit integer, truncated toward zero. Other kinds, NaN and numbers
// outside the 64-bit range count as missing.
std::optional<int64_t> integer(const JSONValue* value);

// A record's "mode": permission bits, 0 to 07777. Anything else counts as missing.
std::optional<uint32_t> permissions(const JSONValue* value);

// A record's "size" as a byte count: a whole number from 0 to below 2^63, what a signed 64-bit
// file size holds. Any other number is no size a file can have, and showing it as 0 (or cut to
// a whole number) would show the file wrong without a word: it throws the protocol error "file
// stat size was not a byte count".
int64_t byteCount(double number);

// The name a status takes when the helper gives none: the last non-empty piece of the path;
// "/" for "/", and the path itself when it has no piece.
std::string basename(const std::string& path);

// The extensions a ping result offers: its "extensions" member, an array of names. Any other
// shape, a member that is not a string and a name not known here offer nothing: a helper that
// knows no extensions gets the base protocol, so this never fails. "concurrent" counts only with a
// "concurrency" beside it that is a whole number of at least 2.
HelperExtensions extensions(const std::optional<JSONValue>& pingResult);

// The members of a status record that are read: each as it stands under its key (the last one
// where a key repeats), absent when missing or of another kind. The views must outlive the call.
// Filled from a value tree or straight from the text of a listing, so both read a record alike.
struct StatMembers {
  std::optional<std::string_view> path;
  std::optional<std::string_view> name;
  std::optional<bool> isDirectory;
  std::optional<double> size;
  std::optional<std::string_view> modifiedAt;
  std::optional<double> mode;
  std::optional<std::string_view> type;
  std::optional<double> links;
  std::optional<double> fileId;
  std::optional<double> allocatedBytes;
  std::optional<double> uid;
  std::optional<double> gid;
  std::optional<std::string_view> accessedAt;
  std::optional<std::string_view> changedAt;
};

// Each throws AdapterError::protocolError with the message of the shape it did not find.
VantuFileStat fileStat(const StatMembers& members);
VantuFileStat fileStat(const JSONValue& value);
// A record's mode and link type are read whether or not "mode" and "symlink" were offered, as
// the space figures below are; only the volume decides to use them.
// The space figures are read whether or not "space" was offered; only the volume decides to use
// them.
VantuStatFS statFS(const std::optional<JSONValue>& result);
std::vector<VantuDirEntry> dirEntries(const std::optional<JSONValue>& result);
// The same for a listing read straight from its line (json::ListingScope).
std::vector<VantuDirEntry> dirEntries(HelperResponse::Listing&& listing);
// Its records as they are held, to be made into records a batch at a time.
PackedDirEntries listing(HelperResponse::Listing&& listing);
VantuFileStat getattr(const std::optional<JSONValue>& result);
int64_t handle(const std::optional<JSONValue>& result);
// A readlink result's "target": text, not empty, without a NUL.
std::string linkTarget(const std::optional<JSONValue>& result);
// A getxattr result's "valueBase64", decoded strictly.
std::vector<uint8_t> attributeValue(const std::optional<JSONValue>& result);
// A listxattr result's "names": an array of texts, none empty, none holding a NUL.
std::vector<std::string> attributeNames(const std::optional<JSONValue>& result);
// The record an open answer carries beside its handle ("record"), read whether or not
// "open-record" was offered; none when it is missing or not an object: the handle is good all
// the same, and the caller asks for the status instead. A record that is an object is read as
// any status, and throws as it does.
std::optional<VantuFileStat> openedRecord(const std::optional<JSONValue>& result);
// The helper's descriptor number an open answer of "shared-descriptors" names ("descriptor"):
// none where there is none, or it is not a whole number a descriptor can have.
std::optional<int> openedDescriptor(const std::optional<JSONValue>& result);

}  // namespace vantu::results
