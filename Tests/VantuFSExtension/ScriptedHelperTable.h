// The answers of a scripted helper, kept as a table: rules that match a request by its operation
// and, optionally, the path it is about (directly, or through the handle an open of that path
// returned), and default answers for the rest. Hands a responder to ScriptedHelperPeer; the peer
// calls it on its own thread while the test adds rules, so the table locks itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tests/Support/ScriptedHelperPeer.h"
#include "VantuFSAdapter/JSONValue.h"

namespace vantu::testing {

class ScriptedHelperTable {
 public:
  // Makes the JSON members of an answer that follow its id, e.g. "\"ok\":true,\"result\":{}".
  using Answer = std::function<std::string(const JSONValue& request)>;

  static Answer ok(std::string resultJSON = "");
  static Answer failure(std::string code, std::string message);
  // A read answer carrying exactly these bytes, whatever was asked for.
  static Answer data(std::string bytes);
  // A read answer serving the asked range of these bytes, at most maxCount of them per answer.
  static Answer contents(std::string bytes, size_t maxCount = SIZE_MAX);

  // Status records as the helper writes them.
  static std::string fileRecord(const std::string& path, int64_t size,
                                std::optional<std::string> modifiedAt = std::nullopt);
  static std::string directoryRecord(const std::string& path);

  // Requests of op (about path, when given) get this answer from now on; later rules come first.
  ScriptedHelperTable& on(std::string op, Answer answer);
  ScriptedHelperTable& on(std::string op, std::string path, Answer answer);
  // The same for the next matching request only.
  ScriptedHelperTable& once(std::string op, Answer answer);
  ScriptedHelperTable& once(std::string op, std::string path, Answer answer);

  // Without a rule: open hands out handles 1, 2, 3, ...; getattr and readdir fail with ENOENT;
  // read answers no bytes; statfs an empty object; everything else succeeds with no result.
  std::string respond(const std::string& line, const JSONValue& request);
  ScriptedHelperPeer::Responder responder();

 private:
  struct Rule {
    std::string op;
    std::optional<std::string> path;
    Answer answer;
    bool once = false;
  };
  std::string defaultAnswer(const JSONValue& request);
  std::optional<std::string> pathOf(const JSONValue& request) const;

  std::mutex mutex_;
  std::vector<Rule> rules_;
  std::map<int64_t, std::string> handlePaths_;  // handle -> path it was opened for
  int64_t nextHandle_ = 1;
};

// One request in a short form for comparing sequences: "open /x write,create,truncate",
// "read 1 0 4" (handle, offset, length), "write 2 0 4" (handle, offset, byte count),
// "release 1", "getattr /x", "rename /a /b", "chmod /x 4755" (octal), "utimes /x <date>",
// "utimes /x atime <date>", "truncate /x 5", "symlink /l -> ../x", "chown /x uid=5 gid=6" (the
// caller's ids of a creation the same way).
std::string summary(const JSONValue& request);
std::vector<std::string> summaries(const std::vector<JSONValue>& requests);
// The bytes a write request carries.
std::string writtenBytes(const JSONValue& request);

}  // namespace vantu::testing
