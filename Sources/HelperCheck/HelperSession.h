// A helper launched the way vantufs launches it, talked to over our own pipes so that every byte
// it writes is seen: one request written, then its output read line by line until the answer to
// that request comes, each wait bounded. Used by the one thread of a check.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "HelperCheck/OutputReader.h"
#include "VantuFSAdapter/HelperProcess.h"
#include "VantuFSAdapter/HelperResponse.h"
#include "VantuFSAdapter/JSONValue.h"

namespace vantu::helpercheck {

// One request and what its helper wrote until the answer.
struct Exchange {
  enum class End {
    answered,
    timedOut,     // no answer within the limit
    ended,        // the helper's output ended first
    inputClosed,  // the helper stopped reading its input, or did not read it in time
    tooLong,      // a line too long to be an answer
    outOfStep,    // with "binary-data": a line whose "dataLength" cannot be read
  };

  std::string id;
  std::string sent;  // the request line, without its newline
  // Lines before the answer that were no answer to it: how many, and the first few.
  size_t strayCount = 0;
  std::vector<std::string> strayLines;
  End end = End::answered;
  std::string answerLine;
  std::optional<JSONValue> answer;  // the answer line as JSON
  // With "binary-data": the raw bytes the answer line counted, taken with it; none when it counted
  // none.
  std::optional<std::vector<uint8_t>> rawBytes;
  // The answer as vantufs decodes it, or why it could not (and then, when only its id was at
  // fault, the answer decoded with the request's id, so that the rest can still be checked).
  std::optional<HelperResponse> response;
  std::string decodingError;
  // What happened instead of an answer ("no answer within 5 s"), for every end but answered.
  std::string endText;
};

// Many requests in flight at once ("concurrent"), and what came back, in whatever order.
struct Flight {
  struct Answer {
    std::string line;
    std::optional<JSONValue> value;  // the line as JSON
    std::optional<std::vector<uint8_t>> rawBytes;
  };
  std::map<std::string, Answer> answers;  // the first answer to each request, by id
  std::vector<std::string> arrival;       // their ids in the order they came
  // Answer lines to an id already answered, and answer lines to an id not in this flight.
  std::vector<std::string> repeated;
  std::vector<std::string> notInFlight;
  size_t strayCount = 0;  // lines that are no answer, and the first few
  std::vector<std::string> strayLines;
  size_t written = 0;
  // answered when every request written was answered; otherwise why not, as for an Exchange.
  Exchange::End end = Exchange::End::answered;
  std::string endText;
};

// How the helper ended after its input was closed.
struct HelperExit {
  bool inTime = false;  // it exited within the limit, without a signal from us
  std::string text;     // "helper exited with status 0"
  bool statusZero = false;
  size_t strayCount = 0;  // lines it wrote after the last answer, and the first few
  std::vector<std::string> strayLines;
};

class HelperSession {
 public:
  // `limit` bounds every wait: for an answer, for taking a request, for the exit.
  HelperSession(std::string helperPath, std::map<std::string, std::string> environment,
                std::chrono::milliseconds limit);
  ~HelperSession();
  HelperSession(const HelperSession&) = delete;
  HelperSession& operator=(const HelperSession&) = delete;

  // Launches `/usr/bin/env node HELPER`. Throws std::system_error when it cannot.
  void start();

  // From now on every line counts the raw bytes after it ("binary-data" offered): they are taken
  // with the line, whatever it is, and a line whose count cannot be read ends the exchange.
  void setBinaryData(bool binaryData) { binaryData_ = binaryData; }

  // Writes `line` (which ends in its newline) and then `rawBytes`, and reads until the answer to
  // request `id` comes. A line counts as that answer when it is a JSON object whose "id" is `id`,
  // or one with an "ok" member whose "id" is no earlier request's (a missing or garbled id);
  // anything else is a stray line.
  Exchange exchange(const std::string& id, const std::string& line,
                    std::span<const uint8_t> rawBytes = {});
  // Writes the requests (id, line ending in its newline) in order, as fast as the helper takes
  // them but never more than `window` unanswered, and reads answers in any order until every
  // request is answered or the limit passes with no answer. Lines must be no longer than PIPE_BUF.
  Flight exchangeMany(const std::vector<std::pair<std::string, std::string>>& requests,
                      size_t window);
  // Output that comes within `wait` although nothing was asked; empty when none did.
  std::string unaskedOutput(std::chrono::milliseconds wait);

  // Closes the helper's input, reads what it still writes, and waits for its exit within the
  // limit; past the limit it is ended with SIGTERM, then SIGKILL.
  HelperExit finish();

  std::chrono::milliseconds limit() const { return limit_; }
  // The launched helper's process id, and a pidfd for it (null when the system gave none).
  pid_t processId() const { return process_.pid(); }
  std::shared_ptr<const platform::ProcessDescriptors> descriptors() const {
    return process_.descriptors();
  }

 private:
  bool writeRequest(const std::string& line, std::span<const uint8_t> rawBytes);
  // Waits for the exit until the deadline; true when it came. Stops the helper otherwise.
  bool awaitExit(Clock::time_point deadline);

  struct ExitReports;  // what the process watcher reported, shared with its thread

  std::string helperPath_;
  std::map<std::string, std::string> environment_;
  std::chrono::milliseconds limit_;
  HelperProcess process_;
  std::shared_ptr<ExitReports> reports_;
  int input_ = -1;   // our end of the helper's standard input; non-blocking
  int output_ = -1;  // our end of its standard output
  std::unique_ptr<OutputReader> reader_;
  std::set<std::string> earlierIds_;
  bool binaryData_ = false;
};

}  // namespace vantu::helpercheck
