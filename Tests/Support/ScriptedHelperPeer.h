// An in-process peer that plays the helper over a pair of pipes, for tests that must control
// every byte the client reads: short or split lines, bad JSON, a wrong id, a late answer, end of
// file in the middle of a request. It reads request lines (and the raw bytes a line announces with
// "dataLength") on a thread of its own, records each, and writes whatever the test's responder
// returns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSAdapter/JSONValue.h"

namespace vantu::testing {

class ScriptedHelperPeer {
 public:
  // Given one request line (without its newline) and that request parsed, returns the bytes to
  // write back, newline(s) included; an empty string writes nothing for that request.
  using Responder = std::function<std::string(const std::string& line, const JSONValue& request)>;

  explicit ScriptedHelperPeer(Responder responder);
  // Closes the peer's ends and joins its thread.
  ~ScriptedHelperPeer();

  // A client connected to this peer. Call once.
  std::unique_ptr<HelperClient> makeClient();

  // Every request line received so far, in order, and the same requests parsed.
  std::vector<std::string> requestLines() const;
  std::vector<JSONValue> requests() const;
  // The raw bytes that followed each request line ("dataLength"), empty for most requests.
  std::vector<std::string> payloads() const;
  // Writes bytes to the client unprompted (a stray line, a late answer).
  void send(const std::string& bytes);
  // Closes the peer's output: the client's next read sees end of stream.
  void closeOutput();
  // When true, each answer is written one byte per write call.
  void setOneByteAtATime(bool enabled);
  // While paused the peer reads no requests, so the client's writes fill the pipe and wait.
  void setPaused(bool paused);
  // Blocks until at least `count` request lines have arrived, or the client closed its end;
  // false in the second case. For tests that must act while an exchange waits for its answer.
  bool waitForRequests(size_t count) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A response line builder: {"id":<id>,"ok":true,"result":<resultJSON>}\n, and friends.
std::string okLine(const JSONValue& request, const std::string& resultJSON = "");
std::string errorLine(const JSONValue& request, const std::string& code,
                      const std::string& message);
// A request's "id" and "op", or "" where it has none that is a string.
std::string idOf(const JSONValue& request);
std::string opOf(const JSONValue& request);

// Records the errors a client reports, for tests that check the words. Any thread.
struct RecordedDiagnostics {
  std::mutex mutex;
  std::vector<std::string> errors;
  HelperDiagnostics sink() {
    return {{},
            [this](std::string_view message) {
              std::lock_guard lock(mutex);
              errors.emplace_back(message);
            },
            {}};
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

}  // namespace vantu::testing
