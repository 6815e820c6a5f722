/*
 * Turns the helper's answers, already parsed as JSON, into plain records and values. Numbers
 * arrive as doubles, and each is checked against its range before it is cast, because casting a
 * double the integer type cannot hold is undefined behaviour. Status records from a value tree,
 * whether alone, in a directory array or beside an open handle, all go through
 * fileStat(StatMembers), which applies the rules for each member. A missing or unusable optional
 * member becomes absent or a default, while a result lacking what its operation needs throws a
 * protocol error.
 */
#include "VantuFSAdapter/ResultParsing.h"

#include <climits>
#include <cmath>

#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/Base64.h"
#include "VantuFSAdapter/ISO8601DateFormatter.h"

namespace vantu::results {

namespace {

// -2^63 is exact as a double; 2^63 is the first value past the range.
constexpr double kBelowInt64 = -9223372036854775808.0;
constexpr double kPastInt64 = 9223372036854775808.0;
// 2^53: every whole number below it is exact as a double.
constexpr double kLargestExact = 9007199254740992.0;

// Drops the fraction before checking the range: 2.9 gives 2 and -2.9 gives -2. The condition is a
// negated "in range" rather than an "out of range" test so that NaN, which fails every comparison,
// is turned down too.
std::optional<int64_t> truncated(double number) {
  double whole = std::trunc(number);
  if (!(whole >= kBelowInt64 && whole < kPastInt64)) return std::nullopt;
  return static_cast<int64_t>(whole);
}

// The fraction goes before the range check, so 420.7 counts as 420. The upper bound is 4095: a
// mode that also carries file type bits, such as 0100644 (33188), is absent as a whole, not masked
// down to its permission bits.
std::optional<uint32_t> permissionBits(std::optional<double> number) {
  const std::optional<int64_t> bits = number ? truncated(*number) : std::nullopt;
  if (!bits || *bits < 0 || *bits > 07777) return std::nullopt;
  return static_cast<uint32_t>(*bits);
}

// A user or group id: a whole number from 0 to 2^32 - 2 (all ones is "no id" to chown(2)).
std::optional<uint32_t> ownerID(std::optional<double> number) {
  // A fraction is refused here, not cut off as in permissionBits(): 501.5 would otherwise become
  // the id of another user. The largest id accepted is 4294967294.
  if (!number || !(*number >= 0 && *number < 4294967295.0) || std::trunc(*number) != *number) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(*number);
}

std::optional<Date> dateOf(std::optional<std::string_view> text) {
  return text ? vantuFs().date(*text) : std::nullopt;
}

// A whole number from 0 to below 2^63; NaN fails every comparison.
bool isCount(double number) {
  // A number that passes can be cast to int64_t with no loss and no undefined behaviour, which the
  // callers rely on. Infinity fails the upper bound.
  return number >= 0 && number < kPastInt64 && std::trunc(number) == number;
}

// The view points into the string inside the value, so it is good only while that value lives
// unchanged.
std::optional<std::string_view> stringMember(const JSONValue& value, const char* key) {
  const JSONValue* member = value.member(key);
  const std::string* text = member != nullptr ? member->asString() : nullptr;
  if (text == nullptr) return std::nullopt;
  return *text;
}

// T must be exactly one of the kinds the value can hold, and nothing is converted between kinds:
// the text "true" is no bool. The result is a copy and does not depend on the value afterwards.
template <typename T>
std::optional<T> member(const JSONValue& value, const char* key) {
  const JSONValue* found = value.member(key);
  const T* typed = found != nullptr ? std::get_if<T>(&found->value) : nullptr;
  if (typed == nullptr) return std::nullopt;
  return *typed;
}

}  // namespace

// Takes a pointer, null included, so that the outcome of member() can be passed on without a
// check.
std::optional<int64_t> integer(const JSONValue* value) {
  const double* number = value != nullptr ? value->asNumber() : nullptr;
  if (number == nullptr) return std::nullopt;
  return truncated(*number);
}

int64_t byteCount(double number) {
  if (!isCount(number)) throw AdapterError::protocolError("file stat size was not a byte count");
  return static_cast<int64_t>(number);
}

std::optional<uint32_t> permissions(const JSONValue* value) {
  const double* number = value != nullptr ? value->asNumber() : nullptr;
  return permissionBits(number != nullptr ? std::optional<double>(*number) : std::nullopt);
}

// Trailing slashes are passed over first: in "/a/b//" end is 3, the slash before it is at 2, so
// start is 3 and the result is "b". A path without a slash before its last piece starts at 0. An
// empty path, or one of slashes alone, comes back as it is.
std::string basename(const std::string& path) {
  if (path == "/") return path;
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path;
  size_t start = path.find_last_of('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return path.substr(start, end - start + 1);
}

// The path is set before the name, which may be derived from it. Only an absent name is derived;
// an empty one given by the helper is kept. A size that is no byte count throws, whereas an absent
// size leaves 0 and the other figures just become absent when they are unusable.
VantuFileStat fileStat(const StatMembers& members) {
  VantuFileStat stat;
  if (members.path) stat.path = *members.path;
  stat.name = members.name ? std::string(*members.name) : basename(stat.path);
  stat.isDirectory = members.isDirectory.value_or(false);
  if (members.size) stat.size = byteCount(*members.size);
  if (members.modifiedAt) stat.modifiedAt = vantuFs().date(*members.modifiedAt);
  stat.mode = permissionBits(members.mode);
  if (members.type) stat.isSymbolicLink = *members.type == "symlink";
  // Figures that are not what they stand for (a count below 1, a number past 2^53 that no JSON
  // peer can carry exactly) count as absent: the fixed rules then apply.
  if (members.links && isCount(*members.links) && *members.links >= 1 &&
      *members.links <= kLargestExact) {
    stat.links = static_cast<uint64_t>(*members.links);
  }
  // 2^53 itself is refused here, though a link count may reach it: 2^53 + 1 rounds to the same
  // double, so two different files could appear to share one number.
  if (members.fileId && isCount(*members.fileId) && *members.fileId < kLargestExact) {
    stat.fileId = static_cast<uint64_t>(*members.fileId);
  }
  // Allowed up to below 2^63, so a figure past 2^53 may be a rounded one.
  if (members.allocatedBytes && isCount(*members.allocatedBytes)) {
    stat.allocatedBytes = static_cast<uint64_t>(*members.allocatedBytes);
  }
  stat.ownerAndTimes = VantuOwnerAndTimes{ownerID(members.uid), ownerID(members.gid),
                                          dateOf(members.accessedAt), dateOf(members.changedAt)};
  return stat;
}

// The members are given by position and must keep the order of StatMembers: two numbers swapped
// would still compile. Their views point into value, which outlives the call.
VantuFileStat fileStat(const JSONValue& value) {
  if (value.asObject() == nullptr) throw AdapterError::protocolError("file stat was not an object");
  return fileStat(StatMembers{
      stringMember(value, "path"), stringMember(value, "name"), member<bool>(value, "isDirectory"),
      member<double>(value, "size"), stringMember(value, "modifiedAt"),
      member<double>(value, "mode"), stringMember(value, "type"), member<double>(value, "links"),
      member<double>(value, "fileId"), member<double>(value, "allocatedBytes"),
      member<double>(value, "uid"), member<double>(value, "gid"), stringMember(value, "accessedAt"),
      stringMember(value, "changedAt")});
}

HelperExtensions extensions(const std::optional<JSONValue>& pingResult) {
  HelperExtensions offered;
  const JSONValue* list = pingResult ? pingResult->member("extensions") : nullptr;
  const JSONValue::Array* names = list != nullptr ? list->asArray() : nullptr;
  // Past this check pingResult is known to hold a value, since names came out of it, so it is
  // dereferenced below without another test.
  if (names == nullptr) return offered;
  for (const JSONValue& name : *names) {
    const std::string* text = name.asString();
    if (text != nullptr) offered.offer(*text);
  }
  // "concurrent" means nothing without a number of requests at once that is a whole number of at
  // least 2: the helper then gets one request at a time.
  const JSONValue* concurrency = pingResult->member("concurrency");
  const double* count = concurrency != nullptr ? concurrency->asNumber() : nullptr;
  // The upper bound keeps the cast defined. A count of 8 beside "concurrent" is taken; 1, 2.5 or a
  // missing count turns the extension off again, and a count without the name is ignored.
  if (offered.concurrent && count != nullptr && *count >= 2 && std::trunc(*count) == *count &&
      *count < 9223372036854775808.0) {
    offered.concurrency = static_cast<int64_t>(*count);
  } else {
    offered.concurrent = false;
  }
  if (offered.sharedDescriptors) {
    const JSONValue* processId = pingResult->member("processId");
    const double* number = processId != nullptr ? processId->asNumber() : nullptr;
    // An unusable process id leaves offered.processId as it was, with sharedDescriptors still set,
    // so a reader of the one has to check the other.
    if (number != nullptr && isCount(*number) && *number > 0 && *number <= INT32_MAX) {
      offered.processId = static_cast<int64_t>(*number);
    }
  }
  return offered;
}

// The three plain counts fall back to 0 when missing, while the space figures stay absent, so that
// the caller can tell an unknown figure from a real 0. Fractions are cut off by integer() in both.
VantuStatFS statFS(const std::optional<JSONValue>& result) {
  if (!result || result->asObject() == nullptr) {
    throw AdapterError::protocolError("statfs result was not an object");
  }
  // Negative figures mean nothing for space; they count as absent.
  auto figure = [&](const char* key) -> std::optional<int64_t> {
    const std::optional<int64_t> value = integer(result->member(key));
    if (value && *value < 0) return std::nullopt;
    return value;
  };
  return VantuStatFS{
      integer(result->member("files")).value_or(0),
      integer(result->member("directories")).value_or(0),
      integer(result->member("bytes")).value_or(0),
      VantuSpace{figure("blockSize"), figure("totalBytes"), figure("freeBytes"),
                 figure("availableBytes"), figure("totalFiles"), figure("freeFiles")}};
}

// One element that is not a usable status record throws and fails the whole listing, so entries
// are never silently left out. An empty array is a valid, empty directory.
std::vector<VantuDirEntry> dirEntries(const std::optional<JSONValue>& result) {
  const JSONValue::Array* elements = result ? result->asArray() : nullptr;
  if (elements == nullptr) throw AdapterError::protocolError("readdir result was not an array");
  std::vector<VantuDirEntry> entries;
  entries.reserve(elements->size());
  for (const JSONValue& element : *elements) {
    entries.push_back(dirEntryOf(fileStat(element)));
  }
  return entries;
}

// The parameter hides the function of the same name, hence the qualified call.
std::vector<VantuDirEntry> dirEntries(HelperResponse::Listing&& listing) {
  return results::listing(std::move(listing)).take();
}

PackedDirEntries listing(HelperResponse::Listing&& listing) {
  // Checked before the entries are touched, so records of a listing that failed are never handed
  // out.
  if (listing.error) throw AdapterError::protocolError(*listing.error);
  return std::move(listing.entries);
}

// Tells an absent result apart from one of the wrong kind, which fileStat() reports with its own
// message.
VantuFileStat getattr(const std::optional<JSONValue>& result) {
  if (!result) throw AdapterError::protocolError("getattr result was empty");
  return fileStat(*result);
}

std::string linkTarget(const std::optional<JSONValue>& result) {
  const JSONValue* target = result ? result->member("target") : nullptr;
  const std::string* text = target != nullptr ? target->asString() : nullptr;
  // No link has an empty target, and a NUL would cut the target short where it becomes a C
  // string: either would lead somewhere the helper did not say.
  if (text == nullptr || text->empty()) {
    throw AdapterError::protocolError("readlink result missing target");
  }
  if (text->find('\0') != std::string::npos) {
    throw AdapterError::protocolError("readlink target holds a NUL character");
  }
  return *text;
}

std::vector<uint8_t> attributeValue(const std::optional<JSONValue>& result) {
  const JSONValue* value = result ? result->member("valueBase64") : nullptr;
  const std::string* text = value != nullptr ? value->asString() : nullptr;
  std::optional<std::vector<uint8_t>> bytes;
  if (text != nullptr) bytes = base64::decode(*text);
  if (!bytes) throw AdapterError::protocolError("getxattr result missing valueBase64");
  // The move is needed: what an optional holds is not moved implicitly on return, and the bytes
  // would be copied.
  return std::move(*bytes);
}

// An empty array is valid and means no attributes, but a single unusable name fails the whole list
// instead of shortening it.
std::vector<std::string> attributeNames(const std::optional<JSONValue>& result) {
  const JSONValue* names = result ? result->member("names") : nullptr;
  const JSONValue::Array* list = names != nullptr ? names->asArray() : nullptr;
  if (list == nullptr) throw AdapterError::protocolError("listxattr result missing names");
  std::vector<std::string> read;
  read.reserve(list->size());
  for (const JSONValue& element : *list) {
    const std::string* name = element.asString();
    // The kernel's list is NUL-separated: an empty name or one holding a NUL would change the
    // names the caller reads.
    if (name == nullptr || name->empty() || name->find('\0') != std::string::npos) {
      throw AdapterError::protocolError("listxattr names must be non-empty texts without NUL");
    }
    read.push_back(*name);
  }
  return read;
}

// Zero is a valid handle. The check is isCount() and not integer(), which would turn 3.7 into 3.
int64_t handle(const std::optional<JSONValue>& result) {
  const JSONValue* member = result ? result->member("handle") : nullptr;
  const double* number = member != nullptr ? member->asNumber() : nullptr;
  if (number == nullptr) throw AdapterError::protocolError("open result missing handle");
  // A handle cut to a whole number, or wrapped, would name another open file.
  if (!isCount(*number)) {
    throw AdapterError::protocolError("open result handle was not a non-negative integer");
  }
  return static_cast<int64_t>(*number);
}

std::optional<VantuFileStat> openedRecord(const std::optional<JSONValue>& result) {
  const JSONValue* record = result ? result->member("record") : nullptr;
  if (record == nullptr || record->asObject() == nullptr) return std::nullopt;
  return fileStat(*record);
}

std::optional<int> openedDescriptor(const std::optional<JSONValue>& result) {
  const JSONValue* descriptor = result ? result->member("descriptor") : nullptr;
  const double* number = descriptor != nullptr ? descriptor->asNumber() : nullptr;
  // Unlike in handle(), an unusable number does not throw, and 0 is accepted. The bound at
  // 2147483647 keeps the cast to int in range.
  if (number == nullptr || !isCount(*number) || *number > INT32_MAX) return std::nullopt;
  return static_cast<int>(*number);
}

}  // namespace vantu::results
