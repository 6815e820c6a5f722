// The client's life cycle and the one exchange every operation goes through.
#include "VantuFSAdapter/HelperClient.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"
#include "Platform/FileDescriptors.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/ExchangeSupport.h"
#include "VantuFSAdapter/ExchangeTrace.h"
#include "VantuFSAdapter/HelperProcess.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/LineReader.h"
#include "VantuFSAdapter/RequestWriter.h"
#include "VantuFSAdapter/StopFlag.h"

namespace vantu {

using exchange::kExcerptBytes;
using exchange::stoppedError;

namespace {

constexpr const char* kSettingUpPipes = "setting up the helper pipes";

// How long a wait for the helper's answer looks before it sleeps: longer than a quick answer
// takes (a ping, a getattr) when the helper runs on another core, short enough that a slow one
// wastes little.
constexpr std::chrono::microseconds kAnswerSpin{50};
// Skipped lines shown in full; after them only a count, at each power of ten.
constexpr uint64_t kSkippedLinesShown = 5;

constexpr std::string_view kOpening = "{\"id\":\"";

// The answer a well-behaved helper writes starts with its id: {"id":"<id>", ... That case is
// recognised without decoding, so the decoding can run outside the request lock.
bool startsWithId(const std::string& line, const std::string& id) {
  return line.size() > kOpening.size() + id.size() && line.starts_with(kOpening) &&
         line.compare(kOpening.size(), id.size(), id) == 0 &&
         line[kOpening.size() + id.size()] == '"';
}

// True when id is the decimal text of a request written before request `number`.
bool isEarlierRequest(const std::string& id, int64_t number) {
  if (id.empty() || id.size() > 19 || id[0] == '0') return false;
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoll(id) < number;
}

// True when the start of this request's answer stands inside the line, past its start: the line
// is what was left of something else run together with the answer, so the stream is not where
// the line breaks say it is.
bool holdsAnswerStart(const std::string& line, const std::string& id) {
  std::string start(kOpening);
  start += id;
  start += '"';
  return line.find(start, 1) != std::string::npos;
}

bool isPowerOfTen(uint64_t value) {
  while (value >= 10 && value % 10 == 0) value /= 10;
  return value == 1;
}

}  // namespace

std::string describeRequest(const HelperRequest& request) {
  if (request.op == "ping") return "the ping";
  if (request.path) return request.op + " " + *request.path;
  if (request.oldPath && request.newPath) {
    return request.op + " " + *request.oldPath + " to " + *request.newPath;
  }
  if (request.handle) return request.op + " of handle " + std::to_string(*request.handle);
  return request.op;
}

HelperClient::HelperClient(std::string helperPath, std::map<std::string, std::string> environment)
    : helperPath_(std::move(helperPath)),
      environment_(std::move(environment)),
      process_(std::make_unique<HelperProcess>()),
      stopFlag_(std::make_unique<StopFlag>()) {
  platform::Pipe input = makeHelperPipe();
  platform::Pipe output;
  try {
    output = makeHelperPipe();
    platform::setNonBlocking(input.writeEnd, kSettingUpPipes);
  } catch (...) {
    for (int fd : {input.readEnd, input.writeEnd, output.readEnd, output.writeEnd}) {
      platform::closeQuietly(fd);
    }
    throw;
  }
  inputFd_ = input.writeEnd;
  childInputFd_ = input.readEnd;
  outputFd_ = output.readEnd;
  childOutputFd_ = output.writeEnd;
  output_ = std::make_unique<LineReader>(
      outputFd_, [this] { waitForHelper(outputFd_, POLLIN, *readerWait_); });
}

HelperClient::HelperClient(int toHelperFd, int fromHelperFd)
    : stopFlag_(std::make_unique<StopFlag>()), inputFd_(toHelperFd), outputFd_(fromHelperFd) {
  platform::setNonBlocking(inputFd_, kSettingUpPipes);
  output_ = std::make_unique<LineReader>(
      outputFd_, [this] { waitForHelper(outputFd_, POLLIN, *readerWait_); });
  started_ = true;
}

std::unique_ptr<HelperClient> HelperClient::connected(int toHelperFd, int fromHelperFd) {
  return std::unique_ptr<HelperClient>(new HelperClient(toHelperFd, fromHelperFd));
}

HelperClient::~HelperClient() {
  for (int fd : {inputFd_, outputFd_, childInputFd_, childOutputFd_}) platform::closeQuietly(fd);
  // process_ leaves a helper that was never stopped to its watching thread.
}

void HelperClient::setDiagnostics(HelperDiagnostics diagnostics) {
  diagnostics_ = std::move(diagnostics);
}

void HelperClient::setTrace(std::shared_ptr<ExchangeTrace> trace) { trace_ = std::move(trace); }

void HelperClient::setExtensions(const HelperExtensions& extensions) {
  extensions_ = extensions;
  const size_t limit =
      extensions.concurrent && extensions.concurrency >= 2
          ? static_cast<size_t>(std::min<int64_t>(extensions.concurrency, kMostInFlight))
          : 1;
  inFlightLimit_.store(limit, std::memory_order_relaxed);
}

void HelperClient::start() {
  if (!process_) return;  // connected to an in-process peer
  if (started_.exchange(true)) {
    throw std::system_error(EALREADY, std::system_category(), "the helper was already started");
  }
  int childInput = std::exchange(childInputFd_, -1);
  int childOutput = std::exchange(childOutputFd_, -1);
  HelperDiagnostics processDiagnostics = diagnostics_;
  if (trace_) {
    // The helper's exit and the steps of stopping it belong in the trace, in order with the
    // traffic.
    processDiagnostics.info = [trace = trace_, info = diagnostics_.info](std::string_view text) {
      trace->note(text);
      if (info) info(text);
    };
    processDiagnostics.error = [trace = trace_, error = diagnostics_.error](std::string_view text) {
      trace->note(text);
      if (error) error(text);
    };
  }
  process_->start(helperPath_, environment_, childInput, childOutput,
                  std::move(processDiagnostics));
}

void HelperClient::stop() {
  // First, so that an exchange waiting on a hung helper gives up now rather than hold the lock.
  stopFlag_->set();
  // Exchanges that wait on a condition, not on the pipe, see the flag when woken. With the base
  // protocol every wait is on the pipe (and requestLock_ is held for whole exchanges).
  if (requestsAtOnce() > 1) wakeWaiters();
  if (!inputClosed_.exchange(true)) {
    if (process_ && started_) diagnostics_.reportInfo("stopping the helper: closing its input");
    // An exchange on another thread may be writing to this descriptor right now: keep its number
    // valid (now a pipe without a reader) rather than closing it, so the write fails cleanly.
    closeKeepingNumber(inputFd_);
  }
  if (process_) process_->stop(limits_.stopGrace);
}

std::optional<JSONValue> HelperClient::ping() {
  HelperRequest request;
  request.op = "ping";
  return exchange(std::move(request)).result;
}

namespace {
// How long the answer to the first ping waits for the helper's lines on standard error to be
// passed on; they are normally there within microseconds.
constexpr std::chrono::milliseconds kStartLinesWait{200};
}  // namespace

std::optional<JSONValue> HelperClient::ping(std::chrono::milliseconds timeLimit) {
  HelperRequest request;
  request.op = "ping";
  std::optional<JSONValue> result = exchange(std::move(request), timeLimit).result;
  // What the helper said on standard error while it started belongs to the start: a daemon shows
  // those lines on the terminal only until it goes to the background, right after this answer.
  if (process_) process_->settleStandardError(kStartLinesWait);
  return result;
}

HelperResponse HelperClient::exchange(HelperRequest request) {
  return exchange(std::move(request), limits_.request);
}

HelperClient::WaitContext HelperClient::waitContext(const HelperRequest& request,
                                                    std::chrono::milliseconds limit) {
  WaitContext wait;
  wait.request = &request;
  wait.limit = limit;
  if (limit.count() > 0) wait.deadline = std::chrono::steady_clock::now() + limit;
  return wait;
}

HelperResponse HelperClient::exchange(HelperRequest request, std::chrono::milliseconds timeLimit,
                                      RawAnswer* raw) {
  HelperResponse response = answerOf(request, timeLimit, raw);
  if (!response.ok) throw response.error->posixError();
  return response;
}

HelperResponse HelperClient::answerOf(HelperRequest& request, std::chrono::milliseconds timeLimit,
                                      RawAnswer* raw) {
  // Everything but the id is written before any lock is taken: base64 of file data is the slow
  // part of a large request and must not hold up other callers.
  std::string line = requestwriter::body(request);
  std::string answer;
  std::optional<HelperResponse> response;
  if (requestsAtOnce() > 1) {
    exchangeConcurrently(request, line, timeLimit, raw, answer, response);
  } else {
    exchangeAlone(request, line, timeLimit, raw, answer, response);
  }
  // The line is fixed once read; decoding it needs no lock.
  if (!response) response = decodeAnswer(request, std::move(answer));
  if (response->ok || response->error) return std::move(*response);
  reportProtocolError(describeRequest(request), request.id, "unknown helper error",
                      response->line ? std::string_view(*response->line) : std::string_view());
  throw AdapterError::protocolError("unknown helper error");
}

void HelperClient::exchangeAlone(HelperRequest& request, std::string& line,
                                 std::chrono::milliseconds timeLimit, RawAnswer* raw,
                                 std::string& answer, std::optional<HelperResponse>& response) {
  std::lock_guard lock(requestLock_);
  if (nextID_ == std::numeric_limits<int64_t>::max()) {
    throw AdapterError::protocolError("request ids exhausted");
  }
  const int64_t number = nextID_++;
  numbered_.store(number, std::memory_order_release);
  request.id = std::to_string(number);
  requestwriter::finish(line, request.id);
  if (!brokenReason_.empty()) {
    throw platform::ErrorObject::posix(platform::darwin::kEIO, brokenReason_);
  }
  if (stopFlag_->isSet()) throw stoppedError();
  if (!started_) {
    // Nothing would ever answer: the helper's ends of the pipes are still ours.
    throw std::system_error(ENOTCONN, std::system_category(), "the helper was not started");
  }
  WaitContext wait = waitContext(request, timeLimit);
  readerWait_ = &wait;
  std::chrono::steady_clock::time_point written;
  if (trace_) {
    written = std::chrono::steady_clock::now();
    trace_->request(line);
  }
  bool begun = false;
  writeRequest(line, request.data.value_or(std::span<const uint8_t>()), wait, begun);
  answerAwaited_ = true;
  response = readAnswer(request, number, answer, raw);
  if (trace_) {
    trace_->answer(response ? std::string_view(*response->line) : std::string_view(answer),
                   std::chrono::steady_clock::now() - written);
  }
}

HelperResponse HelperClient::decodeAnswer(const HelperRequest& request, std::string answer) const {
  // Its start is kept for the report of a line that does not decode, since decoding takes the
  // line over.
  std::array<char, kExcerptBytes + 1> head;
  const size_t headSize = std::min(answer.size(), head.size());
  std::memcpy(head.data(), answer.data(), headSize);
  HelperResponse response;
  try {
    response = json::decodeResponse(std::move(answer), dataLengthKey());
  } catch (const JSONDecodingError& error) {
    reportProtocolError(describeRequest(request), request.id, error.message(),
                        std::string_view(head.data(), headSize));
    throw;
  }
  if (response.id != request.id) {
    // Only a line with a repeated "id" key gets here.
    const std::string message =
        "response id " + response.id + " did not match request id " + request.id;
    reportProtocolError(describeRequest(request), request.id, message, *response.line);
    throw AdapterError::protocolError(message);
  }
  return response;
}

void HelperClient::writeRequest(const std::string& line, std::span<const uint8_t> payload,
                                const WaitContext& wait, bool& begun) {
  WaitContext writing = wait;
  const auto waitWritable = [this, &writing] { waitForHelper(inputFd_, POLLOUT, writing); };
  begun = false;
  size_t written = 0;
  if (!unwrittenRequest_.empty()) {
    const std::string_view rest(reinterpret_cast<const char*>(unwrittenRequest_.data()),
                                unwrittenRequest_.size());
    try {
      platform::writeAll(inputFd_, std::span(&rest, 1), "writing to the helper", waitWritable,
                         written);
    } catch (...) {
      unwrittenRequest_.erase(unwrittenRequest_.begin(),
                              unwrittenRequest_.begin() + static_cast<ptrdiff_t>(written));
      throw;
    }
    unwrittenRequest_.clear();
  }
  const std::array<std::string_view, 2> pieces = {
      line, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())};
  try {
    platform::writeAll(inputFd_, std::span(pieces), "writing to the helper", waitWritable, written);
  } catch (...) {
    // The helper has taken the start of this request and will read the rest as its own: the rest
    // goes out before the next request, which would otherwise be read as part of this one (as
    // file data, for a write).
    begun = written != 0;
    if (written != 0) {
      for (std::string_view piece : pieces) {
        const size_t skip = std::min(written, piece.size());
        written -= skip;
        unwrittenRequest_.insert(unwrittenRequest_.end(), piece.begin() + skip, piece.end());
      }
    }
    throw;
  }
}

std::optional<HelperResponse> HelperClient::readAnswer(const HelperRequest& request, int64_t number,
                                                       std::string& answer, RawAnswer* raw) {
  skipLeftoverBytes();
  const bool binaryData = extensions_.binaryData;
  while (true) {
    if (!output_->readLine(answer, json::paddingBytes())) {
      // The helper's exit, if that is why, is reported once by the process's watcher.
      throw AdapterError::protocolError("helper closed stdout");
    }
    // A line that cannot count raw bytes after it, answering this request, is decoded outside
    // the lock. Any other is decoded here: the bytes it counts are taken before the next line.
    if (startsWithId(answer, request.id) && raw == nullptr &&
        !(binaryData && json::mayNameDataLength(answer))) {
      return std::nullopt;
    }

    const bool answerStart = startsWithId(answer, request.id);
    const std::string head = answer.substr(0, kExcerptBytes + 1);
    HelperResponse response;
    try {
      response = json::decodeResponse(std::move(answer), dataLengthKey());
    } catch (const JSONDecodingError& error) {
      // The line is left whole: what it counts, if anything, is settled before what it is.
      if (binaryData) takeAnnouncedBytes(request, answer);
      if (answerStart) {
        reportProtocolError(describeRequest(request), request.id, error.message(), head);
        throw;
      }
      if (holdsAnswerStart(answer, request.id)) {
        outOfStep(request, "the answer to it came run together with other output", answer);
      }
      reportSkippedLine(request, "a line that is not a response", head);
      continue;
    }
    const uint64_t counted = response.dataLength ? static_cast<uint64_t>(*response.dataLength) : 0;
    if (response.id == request.id) {
      if (raw != nullptr) {
        readRawBytes(response, raw);
      } else {
        unreadAnswerBytes_ = counted;
        skipLeftoverBytes();
      }
      return response;
    }
    unreadAnswerBytes_ = counted;
    skipLeftoverBytes();
    if (isEarlierRequest(response.id, number)) {
      // Its exchange gave up waiting (a time limit) and failed; nobody waits for it any more.
      reportSkippedLine(request, "the late answer to request " + response.id, head);
      continue;
    }
    // An id that was never sent: the helper does not follow the protocol.
    const std::string message =
        "response id " + response.id + " did not match request id " + request.id;
    reportProtocolError(describeRequest(request), request.id, message, head);
    throw AdapterError::protocolError(message);
  }
}

void HelperClient::takeAnnouncedBytes(const HelperRequest& request, const std::string& line) {
  const json::AnnouncedBytes announced = json::announcedBytes(line);
  switch (announced.kind) {
    case json::AnnouncedBytes::Kind::none:
      return;
    case json::AnnouncedBytes::Kind::counted:
      unreadAnswerBytes_ = static_cast<uint64_t>(announced.count);
      skipLeftoverBytes();
      return;
    case json::AnnouncedBytes::Kind::unreadable:
      outOfStep(request, "a line whose dataLength cannot be read (" + announced.problem + ")",
                line);
  }
}

void HelperClient::outOfStep(const HelperRequest& request, const std::string& why,
                             std::string_view line) {
  const std::string message = "the helper's output is out of step: " + why;
  if (!extensions_.binaryData) {
    // Lines alone frame the stream: the next one starts after this newline all the same.
    reportProtocolError(describeRequest(request), request.id, message, line);
    throw AdapterError::protocolError(message);
  }
  // Raw bytes run between the lines: nothing tells where the next line starts, and guessing
  // could take file data for answers. The helper is told to stop, and every request fails.
  brokenReason_ = message;
  reportProtocolError(describeRequest(request), request.id,
                      message + "; stopping the helper, every request fails from now on", line);
  stopFlag_->set();
  if (!inputClosed_.exchange(true)) closeKeepingNumber(inputFd_);
  throw AdapterError::protocolError(message);
}

void HelperClient::readRawBytes(const HelperResponse& response, RawAnswer* raw) {
  if (response.ok && !response.dataLength) {
    // Nothing says how many bytes follow, so none are read: the stream is in step only if none
    // do.
    const std::string message = "read response missing dataLength";
    reportProtocolError(describeRequest(*readerWait_->request), response.id, message,
                        response.line ? std::string_view(*response.line) : std::string_view());
    throw AdapterError::protocolError(message);
  }
  const uint64_t length = response.dataLength ? static_cast<uint64_t>(*response.dataLength) : 0;
  // The bytes after an error answer are taken all the same, but not given to the caller.
  const size_t copied =
      response.ok ? static_cast<size_t>(std::min<uint64_t>(length, raw->into.size())) : 0;
  size_t done = 0;
  bool complete = false;
  try {
    complete = output_->readBytes(reinterpret_cast<char*>(raw->into.data()), copied, done);
  } catch (...) {
    unreadAnswerBytes_ = length - done;
    throw;
  }
  if (!complete) throw AdapterError::protocolError("helper closed stdout");
  raw->copied = copied;
  unreadAnswerBytes_ = length - copied;
  skipLeftoverBytes();
}

void HelperClient::skipLeftoverBytes() {
  while (unreadAnswerBytes_ != 0) {
    const size_t chunk = static_cast<size_t>(
        std::min<uint64_t>(unreadAnswerBytes_, std::numeric_limits<size_t>::max() / 2));
    size_t done = 0;
    bool complete = false;
    try {
      complete = output_->skipBytes(chunk, done);
    } catch (...) {
      unreadAnswerBytes_ -= done;
      throw;
    }
    unreadAnswerBytes_ -= done;
    if (!complete) throw AdapterError::protocolError("helper closed stdout");
  }
}

bool HelperClient::AnswerSpin::worthTrying() {
  if (misses < kMissesBeforePause) return true;
  // Paused: one try in a while shows whether looking pays again.
  return ++skipped % kTryEvery == 0;
}

void HelperClient::AnswerSpin::record(bool caught) {
  if (caught) {
    misses = 0;
    skipped = 0;
  } else if (misses < kMissesBeforePause) {
    ++misses;
  }
}

void HelperClient::waitForHelper(int fd, short events, WaitContext& wait) {
  // Only the first wait for an answer looks before it sleeps: later ones wait for the rest of an
  // answer that is already coming.
  const bool spinning =
      events == POLLIN && std::exchange(answerAwaited_, false) && answerSpin_.worthTrying();
  bool caught = false;
  const StopFlag::Wait outcome = stopFlag_->waitFor(
      fd, events, wait.deadline, spinning ? kAnswerSpin : std::chrono::microseconds{0}, &caught);
  if (spinning) answerSpin_.record(caught);
  switch (outcome) {
    case StopFlag::Wait::ready:
      return;
    case StopFlag::Wait::stopped:
      throw stoppedError();
    case StopFlag::Wait::timedOut:
      break;
  }
  wait.timedOut = true;
  throw timeLimitPassed(wait);
}

platform::ErrorObject HelperClient::timeLimitPassed(const WaitContext& wait) const {
  const std::string message = "helper did not answer " + describeRequest(*wait.request) +
                              " within " + secondsText(wait.limit);
  diagnostics_.reportError(message + " (request " + wait.request->id +
                           "); its answer will be skipped when it comes");
  if (trace_) trace_->note(message + " (request " + wait.request->id + ")");
  return platform::ErrorObject::posix(platform::darwin::kEIO, message);
}

void HelperClient::reportSkippedLine(const HelperRequest& request, std::string_view why,
                                     std::string_view line) {
  if (trace_) trace_->skipped(why, line);
  ++skippedLines_;
  if (skippedLines_ <= kSkippedLinesShown) {
    diagnostics_.reportError("skipped " + std::string(why) + " from the helper while waiting for " +
                             describeRequest(request) + " (request " + request.id +
                             "): " + lineExcerpt(line, kExcerptBytes));
  } else if (isPowerOfTen(skippedLines_)) {
    diagnostics_.reportError("skipped " + std::to_string(skippedLines_) +
                             " lines from the helper so far (only the first " +
                             std::to_string(kSkippedLinesShown) + " are shown)");
  }
}

void HelperClient::reportProtocolError(std::string_view what, std::string_view id,
                                       std::string_view message, std::string_view line) const {
  diagnostics_.reportError("protocol error in " + std::string(what) + " (request " +
                           std::string(id) + "): " + std::string(message) +
                           "; the line began: " + lineExcerpt(line, kExcerptBytes));
  if (trace_) {
    trace_->note("protocol error in request " + std::string(id) + ": " + std::string(message));
  }
}

}  // namespace vantu
