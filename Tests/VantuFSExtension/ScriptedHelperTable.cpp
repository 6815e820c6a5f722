/*
 * Answers JSON requests with one-line JSON replies, taken from rules that a test registers or else
 * from built-in defaults. An Answer yields only the members of the reply, without braces; respond
 * picks the rule, then adds the request's id, the braces and the newline. Rules are searched from
 * the newest back, so a later one overrides an earlier one. Successful opens are remembered by
 * handle, which lets requests that carry just a handle match rules by path. One mutex covers the
 * rules, the remembered handles and the handle counter. The summary functions turn requests into
 * short text that a test can compare.
 */
#include "Tests/VantuFSExtension/ScriptedHelperTable.h"

#include <cstdio>

#include "VantuFSAdapter/Base64.h"
#include "VantuFSAdapter/JSONReader.h"

namespace vantu::testing {
namespace {

// Escapes only quotes and backslashes, so the text must hold no control characters, which JSON
// does not allow unescaped in a string.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A missing member and one that is not a number both give nullopt.
std::optional<int64_t> integerMember(const JSONValue& request, const std::string& key) {
  const JSONValue* value = request.member(key);
  if (value == nullptr || value->asNumber() == nullptr) return std::nullopt;
  return static_cast<int64_t>(*value->asNumber());
}

// Missing, not a string and empty all give "", so callers that must tell them apart check the
// member first.
std::string stringMember(const JSONValue& request, const std::string& key) {
  const JSONValue* value = request.member(key);
  return value != nullptr && value->asString() != nullptr ? *value->asString() : "";
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dataAnswer(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
  return "\"ok\":true,\"dataBase64\":\"" + base64::encode({begin, bytes.size()}) + "\"";
}

}  // namespace

// The result is inserted as it stands and must already be valid JSON. An empty string leaves the
// "result" member out.
ScriptedHelperTable::Answer ScriptedHelperTable::ok(std::string resultJSON) {
  return [resultJSON](const JSONValue&) {
    return resultJSON.empty() ? std::string("\"ok\":true") : "\"ok\":true,\"result\":" + resultJSON;
  };
}

ScriptedHelperTable::Answer ScriptedHelperTable::failure(std::string code, std::string message) {
  return [code, message](const JSONValue&) {
    return "\"ok\":false,\"error\":{\"message\":" + quoted(message) + ",\"code\":" + quoted(code) +
           "}";
  };
}

ScriptedHelperTable::Answer ScriptedHelperTable::data(std::string bytes) {
  return [bytes](const JSONValue&) { return dataAnswer(bytes); };
}

// Serves a read from fixed bytes, at most maxCount at a time, to script short reads. With 10 bytes
// and maxCount 4, a request for 100 bytes at offset 8 takes min(100, 4) = 4 and gets the 2 that
// remain.
ScriptedHelperTable::Answer ScriptedHelperTable::contents(std::string bytes, size_t maxCount) {
  return [bytes, maxCount](const JSONValue& request) {
    const auto offset = static_cast<size_t>(integerMember(request, "offset").value_or(0));
    const auto length = static_cast<size_t>(integerMember(request, "length").value_or(0));
    // Reading at or past the end gives empty data. Without this check, substr would throw for an
    // offset beyond the size.
    if (offset >= bytes.size()) return dataAnswer("");
    return dataAnswer(std::string_view(bytes).substr(offset, std::min(length, maxCount)));
  };
}

std::string ScriptedHelperTable::fileRecord(const std::string& path, int64_t size,
                                            std::optional<std::string> modifiedAt) {
  std::string record = "{\"path\":" + quoted(path) + ",\"name\":" + quoted(baseName(path)) +
                       ",\"isDirectory\":false,\"size\":" + std::to_string(size);
  if (modifiedAt) record += ",\"modifiedAt\":" + quoted(*modifiedAt);
  return record + "}";
}

std::string ScriptedHelperTable::directoryRecord(const std::string& path) {
  return "{\"path\":" + quoted(path) + ",\"name\":" + quoted(baseName(path)) +
         ",\"isDirectory\":true,\"size\":4096,\"modifiedAt\":\"2024-01-02T03:04:05.000Z\"}";
}

ScriptedHelperTable& ScriptedHelperTable::on(std::string op, Answer answer) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(op), std::nullopt, std::move(answer), false});
  return *this;
}

ScriptedHelperTable& ScriptedHelperTable::on(std::string op, std::string path, Answer answer) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(op), std::move(path), std::move(answer), false});
  return *this;
}

// The rule is dropped after its first match, which brings any older matching rule back into
// effect.
ScriptedHelperTable& ScriptedHelperTable::once(std::string op, Answer answer) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(op), std::nullopt, std::move(answer), true});
  return *this;
}

ScriptedHelperTable& ScriptedHelperTable::once(std::string op, std::string path, Answer answer) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(op), std::move(path), std::move(answer), true});
  return *this;
}

// Finds the path a rule is matched against: "path" first, then "oldPath", then the path remembered
// for the handle. It reads handlePaths_, so the caller must hold the lock.
std::optional<std::string> ScriptedHelperTable::pathOf(const JSONValue& request) const {
  if (const JSONValue* path = request.member("path"); path && path->asString()) {
    return *path->asString();
  }
  if (const JSONValue* oldPath = request.member("oldPath"); oldPath && oldPath->asString()) {
    return *oldPath->asString();
  }
  if (const auto handle = integerMember(request, "handle")) {
    if (const auto found = handlePaths_.find(*handle); found != handlePaths_.end()) {
      return found->second;
    }
  }
  return std::nullopt;
}

std::string ScriptedHelperTable::respond(const std::string&, const JSONValue& request) {
  std::string members;
  {
    // The lock stays held while an answer runs, so an answer must not register rules on this
    // table; that would also disturb the iterator into rules_.
    std::lock_guard lock(mutex_);
    const std::string op = stringMember(request, "op");
    const std::optional<std::string> path = pathOf(request);
    bool answered = false;
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
      // A rule without a path matches every request with its op. A rule with a path never matches
      // a request for which no path was found.
      if (rule->op != op || (rule->path && rule->path != path)) continue;
      members = rule->answer(request);
      // Erased only after the answer has run, because the callable lives in the rule. A reverse
      // iterator's base() is one element further on, so next(rule).base() points at the rule
      // itself: for the last of three rules, index 2. The loop must then end, as the iterator is
      // no longer valid.
      if (rule->once) rules_.erase(std::next(rule).base());
      answered = true;
      break;
    }
    if (!answered) members = defaultAnswer(request);
    // Remember which path an answered open was for, so later rules can match by path.
    if (op == "open" && path) {
      // The members need braces before they can be parsed. A failed open has no "result", so no
      // handle is remembered for it.
      const JSONValue answer = json::parse("{" + members + "}");
      const JSONValue* result = answer.member("result");
      const JSONValue* handle = result ? result->member("handle") : nullptr;
      if (handle && handle->asNumber()) {
        handlePaths_[static_cast<int64_t>(*handle->asNumber())] = *path;
      }
    }
  }
  const JSONValue* id = request.member("id");
  const std::string idText = id && id->asString() ? quoted(*id->asString()) : "null";
  return "{\"id\":" + idText + "," + members + "}\n";
}

// Unscripted items do not exist: getattr and readdir fail with ENOENT, while other operations
// succeed. Each default open takes a new handle number, so this too runs under the caller's lock.
std::string ScriptedHelperTable::defaultAnswer(const JSONValue& request) {
  const std::string op = stringMember(request, "op");
  if (op == "open")
    return "\"ok\":true,\"result\":{\"handle\":" + std::to_string(nextHandle_++) + "}";
  if (op == "getattr" || op == "readdir") {
    return failure("ENOENT", "no such item: " + stringMember(request, "path"))(request);
  }
  if (op == "read") return dataAnswer("");
  if (op == "statfs") return "\"ok\":true,\"result\":{}";
  return "\"ok\":true";
}

// The returned function keeps a pointer to this table, so the table must outlive it.
ScriptedHelperPeer::Responder ScriptedHelperTable::responder() {
  return
      [this](const std::string& line, const JSONValue& request) { return respond(line, request); };
}

// Members appear in a fixed order whatever their order in the request, and absent ones are
// skipped. A "write" with handle 3, offset 0 and dataBase64 "aGk=" becomes "write 3 0 2", the data
// shown as its decoded byte count.
std::string summary(const JSONValue& request) {
  const std::string op = stringMember(request, "op");
  std::string text = op;
  auto add = [&](const std::string& piece) { text += " " + piece; };
  auto addInteger = [&](const char* key) {
    if (const auto value = integerMember(request, key)) add(std::to_string(*value));
  };
  if (const JSONValue* path = request.member("path"))
    add(path->asString() ? *path->asString() : "?");
  if (request.member("oldPath")) add(stringMember(request, "oldPath"));
  if (request.member("newPath")) add(stringMember(request, "newPath"));
  if (request.member("target")) add("-> " + stringMember(request, "target"));
  if (const JSONValue* flags = request.member("flags"); flags && flags->asArray()) {
    std::string words;
    for (const JSONValue& word : *flags->asArray()) {
      if (!words.empty()) words += ",";
      words += word.asString() ? *word.asString() : "?";
    }
    add(words);
  }
  addInteger("handle");
  addInteger("offset");
  addInteger("length");
  if (request.member("dataBase64")) add(std::to_string(writtenBytes(request).size()));
  if (const auto mode = integerMember(request, "mode")) {
    // Modes are shown in octal, so 420 reads as 644. A 64-bit value needs at most 22 octal digits,
    // which fits with the terminator.
    char octal[32];
    std::snprintf(octal, sizeof octal, "%llo", static_cast<unsigned long long>(*mode));
    add(octal);
  }
  if (request.member("mtime")) add(stringMember(request, "mtime"));
  if (request.member("atime")) add("atime " + stringMember(request, "atime"));
  addInteger("size");
  // Labelled, unlike the other numbers, so that a request with only one of the two shows which it
  // was.
  for (const char* key : {"uid", "gid"}) {
    if (const auto id = integerMember(request, key))
      add(std::string(key) + "=" + std::to_string(*id));
  }
  return text;
}

std::vector<std::string> summaries(const std::vector<JSONValue>& requests) {
  std::vector<std::string> out;
  out.reserve(requests.size());
  for (const JSONValue& request : requests) out.push_back(summary(request));
  return out;
}

std::string writtenBytes(const JSONValue& request) {
  const auto decoded = base64::decode(stringMember(request, "dataBase64"));
  // Undecodable data gives this marker text instead of an error, so it shows up in the test's
  // comparison.
  if (!decoded) return "<not base64>";
  return std::string(decoded->begin(), decoded->end());
}

}  // namespace vantu::testing
