#include "VantuFSAdapter/ResultParsing.h"

#include <cmath>

#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/ISO8601DateFormatter.h"

namespace vantu::results {

std::optional<int64_t> integer(const JSONValue* value) {
  const double* number = value != nullptr ? value->asNumber() : nullptr;
  if (number == nullptr) return std::nullopt;
  double whole = std::trunc(*number);
  // -2^63 is exact as a double; 2^63 is the first value past the range.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(whole);
}

std::optional<uint32_t> permissions(const JSONValue* value) {
  const std::optional<int64_t> number = integer(value);
  if (!number || *number < 0 || *number > 07777) return std::nullopt;
  return static_cast<uint32_t>(*number);
}

std::string basename(const std::string& path) {
  if (path == "/") return path;
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path;
  size_t start = path.find_last_of('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return path.substr(start, end - start + 1);
}

VantuFileStat fileStat(const JSONValue& value) {
  if (value.asObject() == nullptr) throw AdapterError::protocolError("file stat was not an object");
  VantuFileStat stat;
  if (const JSONValue* path = value.member("path"); path && path->asString()) {
    stat.path = *path->asString();
  }
  if (const JSONValue* name = value.member("name"); name && name->asString()) {
    stat.name = *name->asString();
  } else {
    stat.name = basename(stat.path);
  }
  if (const JSONValue* isDirectory = value.member("isDirectory");
      isDirectory && isDirectory->asBool()) {
    stat.isDirectory = *isDirectory->asBool();
  }
  stat.size = integer(value.member("size")).value_or(0);
  if (const JSONValue* modifiedAt = value.member("modifiedAt");
      modifiedAt && modifiedAt->asString()) {
    stat.modifiedAt = vantuFs().date(*modifiedAt->asString());
  }
  stat.mode = permissions(value.member("mode"));
  if (const JSONValue* type = value.member("type"); type && type->asString()) {
    stat.isSymbolicLink = *type->asString() == "symlink";
  }
  return stat;
}

HelperExtensions extensions(const std::optional<JSONValue>& pingResult) {
  HelperExtensions offered;
  const JSONValue* list = pingResult ? pingResult->member("extensions") : nullptr;
  const JSONValue::Array* names = list != nullptr ? list->asArray() : nullptr;
  if (names == nullptr) return offered;
  for (const JSONValue& name : *names) {
    const std::string* text = name.asString();
    if (text != nullptr) offered.offer(*text);
  }
  // "concurrent" means nothing without a number of requests at once that is a whole number of at
  // least 2: the helper then gets one request at a time.
  const JSONValue* concurrency = pingResult->member("concurrency");
  const double* count = concurrency != nullptr ? concurrency->asNumber() : nullptr;
  if (offered.concurrent && count != nullptr && *count >= 2 && std::trunc(*count) == *count &&
      *count < 9223372036854775808.0) {
    offered.concurrency = static_cast<int64_t>(*count);
  } else {
    offered.concurrent = false;
  }
  return offered;
}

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

std::vector<VantuDirEntry> dirEntries(const std::optional<JSONValue>& result) {
  const JSONValue::Array* elements = result ? result->asArray() : nullptr;
  if (elements == nullptr) throw AdapterError::protocolError("readdir result was not an array");
  std::vector<VantuDirEntry> entries;
  entries.reserve(elements->size());
  for (const JSONValue& element : *elements) {
    VantuFileStat stat = fileStat(element);
    entries.push_back(VantuDirEntry{std::move(stat.path), std::move(stat.name), stat.isDirectory,
                                    stat.size, stat.modifiedAt, stat.mode, stat.isSymbolicLink});
  }
  return entries;
}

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

int64_t handle(const std::optional<JSONValue>& result) {
  const JSONValue::Object* object = result ? result->asObject() : nullptr;
  std::optional<int64_t> number;
  if (object != nullptr && !object->empty()) number = integer(result->member("handle"));
  if (!number) throw AdapterError::protocolError("open result missing handle");
  return *number;
}

std::optional<VantuFileStat> openedRecord(const std::optional<JSONValue>& result) {
  const JSONValue* record = result ? result->member("record") : nullptr;
  if (record == nullptr || record->asObject() == nullptr) return std::nullopt;
  try {
    return fileStat(*record);
  } catch (const AdapterError&) {
    return std::nullopt;
  }
}

}  // namespace vantu::results
