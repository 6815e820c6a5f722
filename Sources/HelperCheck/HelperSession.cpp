#include "HelperCheck/HelperSession.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "HelperCheck/JSONText.h"
#include "Platform/FileDescriptors.h"
#include "VantuFSAdapter/HelperDiagnostics.h"
#include "VantuFSAdapter/JSONReader.h"

namespace vantu::helpercheck {

// The process watcher's reports. Before stop() only the exit is reported, so the first report
// says the helper has exited; stop() adds its own steps before the exit's.
struct HelperSession::ExitReports {
  std::mutex mutex;  // guards messages
  std::condition_variable changed;
  std::vector<std::string> messages;

  void add(std::string_view message) {
    {
      std::lock_guard lock(mutex);
      messages.emplace_back(message);
    }
    changed.notify_all();
  }
};

namespace {

// Thrown by the wait for room in the helper's input when the deadline passes.
struct NotTaken {};

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Counts every stray line and keeps the first few: a helper that floods its output must not fill
// the memory of the check.
void keepStray(std::vector<std::string>& kept, size_t& count, std::string line) {
  constexpr size_t kKept = 10;
  if (count++ < kKept) kept.push_back(std::move(line));
}

// The answer decoded again with `id` in place of its own, when the id was what kept it from being
// decoded: the checks of the operation then look at the rest, and the id is reported once.
std::optional<HelperResponse> decodedWithId(const std::optional<JSONValue>& answer,
                                            const std::string& id) {
  if (!answer || !answer->asObject()) return std::nullopt;
  const JSONValue* given = answer->member("id");
  if (given != nullptr && given->asString()) return std::nullopt;
  JSONValue::Object members = *answer->asObject();
  members["id"] = JSONValue(id);
  std::string line;
  appendJSONText(line, JSONValue(std::move(members)));
  try {
    return json::decodeResponse(std::move(line));
  } catch (const JSONDecodingError&) {
    return std::nullopt;
  }
}

// A line of output as JSON, or nothing when it is not JSON.
std::optional<JSONValue> parsedOrNothing(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const JSONDecodingError&) {
    return std::nullopt;
  }
}

// The string "id" of an answer, or null.
const std::string* idOf(const std::optional<JSONValue>& value) {
  const JSONValue* idMember = value ? value->member("id") : nullptr;
  return idMember ? idMember->asString() : nullptr;
}

}  // namespace

HelperSession::HelperSession(std::string helperPath, std::map<std::string, std::string> environment,
                             std::chrono::milliseconds limit)
    : helperPath_(std::move(helperPath)),
      environment_(std::move(environment)),
      limit_(limit),
      reports_(std::make_shared<ExitReports>()) {}

HelperSession::~HelperSession() {
  if (input_ >= 0) {
    close(input_);
    process_.stop(limit_);
  }
  platform::closeQuietly(output_);
}

void HelperSession::start() {
  platform::Pipe toHelper = makeHelperPipe();
  platform::Pipe fromHelper;
  try {
    fromHelper = makeHelperPipe();
    platform::setNonBlocking(toHelper.writeEnd, "preparing the helper's input");
  } catch (...) {
    platform::closeQuietly(toHelper.readEnd);
    platform::closeQuietly(toHelper.writeEnd);
    throw;
  }
  input_ = toHelper.writeEnd;
  output_ = fromHelper.readEnd;
  reader_ = std::make_unique<OutputReader>(output_);
  HelperDiagnostics diagnostics;
  diagnostics.info = [reports = reports_](std::string_view message) { reports->add(message); };
  diagnostics.error = diagnostics.info;
  // start() closes the helper's ends whatever happens.
  process_.start(helperPath_, environment_, toHelper.readEnd, fromHelper.writeEnd, diagnostics);
}

bool HelperSession::writeRequest(const std::string& line, std::span<const uint8_t> rawBytes) {
  const auto deadline = Clock::now() + limit_;
  const auto waitWritable = [&] {
    pollfd waiting{input_, POLLOUT, 0};
    while (poll(&waiting, 1, millisecondsUntil(deadline)) <= 0) {
      if (Clock::now() >= deadline) throw NotTaken{};
    }
  };
  platform::writeAll(input_, line, "writing to the helper", waitWritable);
  if (!rawBytes.empty()) {
    const std::string_view bytes(reinterpret_cast<const char*>(rawBytes.data()), rawBytes.size());
    platform::writeAll(input_, bytes, "writing to the helper", waitWritable);
  }
  return true;
}

Exchange HelperSession::exchange(const std::string& id, const std::string& line,
                                 std::span<const uint8_t> rawBytes) {
  Exchange exchange;
  exchange.id = id;
  exchange.sent = line.substr(0, line.size() - (line.ends_with('\n') ? 1 : 0));
  earlierIds_.insert(id);
  try {
    writeRequest(line, rawBytes);
  } catch (const NotTaken&) {
    exchange.end = Exchange::End::inputClosed;
    exchange.endText = "it did not read the request within " + secondsText(limit_);
    return exchange;
  } catch (const std::system_error& error) {
    exchange.end = Exchange::End::inputClosed;
    exchange.endText = std::string("its input is closed: ") + error.what();
    return exchange;
  }

  const auto deadline = Clock::now() + limit_;
  std::string text;
  for (;;) {
    std::optional<std::vector<uint8_t>> rawBytes;
    std::string problem;
    const OutputReader::Status status =
        binaryData_ ? reader_->readLineAndBytes(text, rawBytes, problem, deadline)
                    : reader_->readLine(text, deadline);
    if (status == OutputReader::Status::outOfStep) {
      exchange.end = Exchange::End::outOfStep;
      exchange.endText = "a line whose \"dataLength\" cannot be read (" + problem +
                         "), so where the next line starts is unknown: " + lineExcerpt(text, 200);
      return exchange;
    }
    if (status == OutputReader::Status::timedOut) {
      exchange.end = Exchange::End::timedOut;
      exchange.endText = rawBytes ? "not all the raw bytes its line counts within " +
                                        secondsText(limit_) + ": " + lineExcerpt(text, 200)
                                  : "no answer within " + secondsText(limit_);
      return exchange;
    }
    if (status == OutputReader::Status::tooLong) {
      exchange.end = Exchange::End::tooLong;
      exchange.endText = "a line of more than " + std::to_string(OutputReader::kLongestLine >> 20) +
                         " MiB, no newline";
      return exchange;
    }
    if (status == OutputReader::Status::ended) {
      exchange.end = Exchange::End::ended;
      exchange.endText = "the end of its output";
      if (awaitExit(Clock::now() + limit_)) {
        std::lock_guard lock(reports_->mutex);
        exchange.endText += " (" + reports_->messages.back() + ")";
      }
      return exchange;
    }
    std::optional<JSONValue> value = parsedOrNothing(text);
    const std::string* answerId = idOf(value);
    const bool forThis = answerId && *answerId == id;
    // A well-formed answer to an earlier request (a second answer, a late one) is stray here.
    const bool anAnswer =
        forThis || (value && value->member("ok") &&
                    !(answerId && earlierIds_.contains(*answerId) && *answerId != id));
    if (!anAnswer) {
      keepStray(exchange.strayLines, exchange.strayCount, std::move(text));
      continue;
    }
    exchange.rawBytes = std::move(rawBytes);
    exchange.answerLine = std::move(text);
    exchange.answer = std::move(value);
    std::string padded;
    padded.reserve(exchange.answerLine.size() + json::paddingBytes());
    padded.assign(exchange.answerLine);
    try {
      exchange.response = json::decodeResponse(std::move(padded));
    } catch (const JSONDecodingError& error) {
      exchange.decodingError = error.message();
      exchange.response = decodedWithId(exchange.answer, id);
    }
    return exchange;
  }
}

Flight HelperSession::exchangeMany(const std::vector<std::pair<std::string, std::string>>& requests,
                                   size_t window) {
  Flight flight;
  std::set<std::string> inFlight;
  // Every wait for an answer is bounded by the limit from the last answer (or the start).
  auto deadline = Clock::now() + limit_;
  // Once all are answered, a moment more for an answer given twice to show.
  bool lingering = false;
  for (;;) {
    if (!lingering && flight.answers.size() == requests.size()) {
      lingering = true;
      deadline = Clock::now() + std::chrono::milliseconds(100);
    }
    // As many as the helper takes now: a line no longer than PIPE_BUF goes into a pipe whole or
    // not at all, so a full pipe leaves nothing half written.
    try {
      while (flight.written < requests.size() && inFlight.size() < window) {
        const auto& [id, line] = requests[flight.written];
        earlierIds_.insert(id);
        platform::writeAll(input_, line, "writing to the helper", [] { throw NotTaken{}; });
        inFlight.insert(id);
        ++flight.written;
      }
    } catch (const NotTaken&) {
    } catch (const std::system_error& error) {
      flight.end = Exchange::End::inputClosed;
      flight.endText = std::string("its input is closed: ") + error.what();
      return flight;
    }
    // While there is more to write, look back at the input soon.
    const bool moreToWrite = flight.written < requests.size() && inFlight.size() < window;
    const auto waitUntil =
        moreToWrite ? std::min(deadline, Clock::now() + std::chrono::milliseconds(5)) : deadline;
    std::string text;
    std::optional<std::vector<uint8_t>> rawBytes;
    std::string problem;
    const OutputReader::Status status =
        binaryData_ ? reader_->readLineAndBytes(text, rawBytes, problem, waitUntil)
                    : reader_->readLine(text, waitUntil);
    if (status == OutputReader::Status::timedOut) {
      if (Clock::now() < deadline) continue;
      if (lingering) return flight;
      flight.end = Exchange::End::timedOut;
      flight.endText = std::to_string(inFlight.size()) + " of " + std::to_string(flight.written) +
                       " requests unanswered after " + secondsText(limit_) + " without an answer";
      return flight;
    }
    if (status != OutputReader::Status::done) {
      if (lingering) return flight;  // the next exchange sees what ended it
      flight.end = status == OutputReader::Status::ended     ? Exchange::End::ended
                   : status == OutputReader::Status::tooLong ? Exchange::End::tooLong
                                                             : Exchange::End::outOfStep;
      flight.endText = status == OutputReader::Status::ended ? "the end of its output"
                       : status == OutputReader::Status::tooLong
                           ? "a line too long to be an answer"
                           : "a line whose \"dataLength\" cannot be read (" + problem + ")";
      return flight;
    }
    std::optional<JSONValue> value = parsedOrNothing(text);
    const std::string* answerId = idOf(value);
    if (answerId != nullptr && inFlight.erase(*answerId) == 1) {
      flight.arrival.push_back(*answerId);
      flight.answers[*answerId] = {std::move(text), std::move(value), std::move(rawBytes)};
      if (!lingering) deadline = Clock::now() + limit_;
    } else if (answerId != nullptr && flight.answers.contains(*answerId)) {
      flight.repeated.push_back(std::move(text));
    } else if (value && value->member("ok") != nullptr) {
      flight.notInFlight.push_back(std::move(text));
    } else {
      keepStray(flight.strayLines, flight.strayCount, std::move(text));
    }
  }
}

std::string HelperSession::unaskedOutput(std::chrono::milliseconds wait) {
  std::string bytes;
  reader_->takeWaiting(bytes, Clock::now() + wait);
  return bytes;
}

bool HelperSession::awaitExit(Clock::time_point deadline) {
  std::unique_lock lock(reports_->mutex);
  if (reports_->changed.wait_until(lock, deadline, [&] { return !reports_->messages.empty(); })) {
    return true;
  }
  lock.unlock();
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
  // Returns once the helper has exited, after SIGTERM or SIGKILL.
  process_.stop(std::chrono::milliseconds(0));
  return false;
}

HelperExit HelperSession::finish() {
  HelperExit exit;
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
  const auto deadline = Clock::now() + limit_;
  std::string text;
  OutputReader::Status status;
  while ((status = reader_->readLine(text, deadline)) == OutputReader::Status::done) {
    keepStray(exit.strayLines, exit.strayCount, std::move(text));
  }
  if (status == OutputReader::Status::ended) {
    // A last line without its newline.
    if (std::string rest; reader_->takeWaiting(rest, Clock::now()) && !rest.empty()) {
      keepStray(exit.strayLines, exit.strayCount, std::move(rest));
    }
  }
  exit.inTime = awaitExit(deadline);
  std::lock_guard lock(reports_->mutex);
  exit.text = reports_->messages.empty() ? "no exit seen" : reports_->messages.back();
  exit.statusZero = exit.text == "helper " + exitStatusText(0);
  return exit;
}

}  // namespace vantu::helpercheck
