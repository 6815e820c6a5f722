// The exchange of the "concurrent" extension: requests go out without waiting for earlier answers,
// and answers are read in whatever order they come. There is no writer or reader thread. A request
// joins a queue; the exchange that finds nobody writing writes the whole queue in one writev (a
// burst of requests then costs the helper one wake-up, and no exchange sleeps on a lock while
// another writes), and the others go straight on to wait for their answers. A waiting exchange
// whose request is out and that finds nobody reading becomes the reader, hands every answer it
// reads to the exchange of its id, and when its own has come passes the role to another waiting
// exchange. A lone request then costs what it costs with one request at a time (no thread hop).
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"
#include "Platform/FileDescriptors.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/ExchangeSupport.h"
#include "VantuFSAdapter/ExchangeTrace.h"
#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSAdapter/HelperProcess.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/LineReader.h"
#include "VantuFSAdapter/RequestWriter.h"
#include "VantuFSAdapter/StopFlag.h"

namespace vantu {

using exchange::kExcerptBytes;
using exchange::stoppedError;

namespace {

constexpr std::string_view kOpening = "{\"id\":\"";

// The number whose decimal text an id is (no sign, no leading zero); none for any other text.
std::optional<int64_t> requestNumber(std::string_view id) {
  if (id.empty() || id.size() > 19 || id[0] < '1' || id[0] > '9') return std::nullopt;
  int64_t number = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), number);
  if (error != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return number;
}

// The request number of the id a line starts with, written the way a well-behaved helper
// writes it ({"id":"<id>", ...): the line can then go to its exchange without being decoded here.
std::optional<int64_t> leadingNumber(const std::string& line) {
  if (!line.starts_with(kOpening)) return std::nullopt;
  const size_t quote = line.find('"', kOpening.size());
  if (quote == std::string::npos) return std::nullopt;
  return requestNumber(std::string_view(line).substr(kOpening.size(), quote - kOpening.size()));
}

platform::ErrorObject brokenError(const std::string& reason) {
  return platform::ErrorObject::posix(platform::darwin::kEIO, reason);
}

// A copy of the error for each exchange it fails, so that no two threads throw, catch and destroy
// one exception object at once.
std::exception_ptr copyOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::ErrorObject& object) {
    return std::make_exception_ptr(object);
  } catch (const AdapterError& adapterError) {
    return std::make_exception_ptr(adapterError);
  } catch (const std::system_error& systemError) {
    return std::make_exception_ptr(systemError);
  } catch (...) {
    return error;
  }
}

}  // namespace

// One exchange in flight. Lives on its caller's stack; the reader reaches it through
// pendingExchanges_ and changes it only under requestLock_ (the raw bytes of a binary answer go
// into its buffer outside the lock, while its state is `receiving` and it cannot leave).
struct HelperClient::Pending {
  enum class State { waiting, receiving, answered, failed };
  // Where its request is: in the queue, in the hands of the writer (which reads its bytes outside
  // the lock, so the exchange may not leave, whatever else happens to it), or out of both.
  enum class Writing { queued, writing, done };
  int64_t number = 0;
  const HelperRequest* request = nullptr;
  RawAnswer* raw = nullptr;
  const std::string* requestLine = nullptr;  // newline included
  std::span<const uint8_t> payload;          // the raw bytes that follow the line
  Writing writing = Writing::done;
  bool awaitsWrite = false;  // its thread sleeps until the writer lets go of its bytes
  std::chrono::steady_clock::time_point written;
  State state = State::waiting;
  bool asleep = false;                     // its thread waits on `wake`
  std::string line;                        // answered: the line, to decode on its own thread
  std::optional<HelperResponse> response;  // answered: decoded by the reader
  std::exception_ptr error;                // failed
  // Shared, so that the reader may wake the thread after letting go of requestLock_ (woken under
  // it, that thread would at once wait again, for the lock), even if the exchange has returned
  // meanwhile.
  std::shared_ptr<std::condition_variable> wake = std::make_shared<std::condition_variable>();
};

void HelperClient::exchangeConcurrently(HelperRequest& request, std::string& line,
                                        std::chrono::milliseconds timeLimit, RawAnswer* raw,
                                        std::string& answer,
                                        std::optional<HelperResponse>& response) {
  WaitContext wait = waitContext(request, timeLimit);
  Pending pending;
  pending.request = &request;
  pending.raw = raw;
  const auto givePlaceBack = [this] {
    --inFlight_;
    unanswered_.store(inFlight_, std::memory_order_release);
    placeFree_.notify_one();
  };

  std::unique_lock state(requestLock_);
  // A place among the requests in flight: beyond its limit the helper takes no more at once.
  const size_t limit = requestsAtOnce();
  while (inFlight_ >= limit && brokenReason_.empty() && !stopFlag_->isSet()) {
    if (!wait.deadline) {
      placeFree_.wait(state);
    } else if (placeFree_.wait_until(state, *wait.deadline) == std::cv_status::timeout &&
               inFlight_ >= limit) {
      const std::string message = "helper took no " + describeRequest(request) + " within " +
                                  secondsText(timeLimit) + ": " + std::to_string(inFlight_) +
                                  " requests were in flight all that time";
      diagnostics_.reportError(message);
      if (trace_) trace_->note(message);
      throw platform::ErrorObject::posix(platform::darwin::kEIO, message);
    }
  }
  if (!brokenReason_.empty()) throw brokenError(brokenReason_);
  if (stopFlag_->isSet()) throw stoppedError();
  ++inFlight_;
  unanswered_.store(inFlight_, std::memory_order_release);
  try {
    if (nextID_ == std::numeric_limits<int64_t>::max()) {
      throw AdapterError::protocolError("request ids exhausted");
    }
    if (!started_) {
      throw std::system_error(ENOTCONN, std::system_category(), "the helper was not started");
    }
  } catch (...) {
    givePlaceBack();
    throw;
  }
  // Numbered as it joins the queue, so that ids go out in increasing order.
  const int64_t number = nextID_++;
  numbered_.store(number, std::memory_order_release);
  request.id = std::to_string(number);
  requestwriter::finish(line, request.id);
  pending.number = number;
  pending.written = std::chrono::steady_clock::now();
  pending.requestLine = &line;
  pending.payload = request.data.value_or(std::span<const uint8_t>());
  pending.writing = Pending::Writing::queued;
  pendingExchanges_.emplace(number, &pending);
  writeQueue_.push_back(&pending);
  if (trace_) trace_->request(line, inFlight_);
  if (!writerActive_) writeQueued(pending, wait, state);
  awaitAnswer(pending, wait, state);
  // Whoever waits now may have to read in this exchange's place.
  handOffReading();
  if (pending.state == Pending::State::failed) std::rethrow_exception(pending.error);
  state.unlock();
  if (pending.response) {
    response = std::move(pending.response);
  } else {
    answer = std::move(pending.line);
  }
}

void HelperClient::writeQueued(Pending& pending, const WaitContext& wait,
                               std::unique_lock<std::mutex>& state) {
  writerActive_ = true;
  std::vector<Pending*> batch;
  std::vector<std::string_view> pieces;
  while (!writeQueue_.empty()) {
    batch.assign(writeQueue_.begin(), writeQueue_.end());
    writeQueue_.clear();
    for (Pending* each : batch) each->writing = Pending::Writing::writing;
    state.unlock();

    // What a request cut short left unwritten goes first: the helper reads it as the rest of that
    // request. Then each line with its raw bytes right after it.
    pieces.clear();
    const size_t leftover = unwrittenRequest_.size();
    if (leftover != 0) {
      pieces.emplace_back(reinterpret_cast<const char*>(unwrittenRequest_.data()), leftover);
    }
    for (const Pending* each : batch) {
      pieces.emplace_back(*each->requestLine);
      if (!each->payload.empty()) {
        pieces.emplace_back(reinterpret_cast<const char*>(each->payload.data()),
                            each->payload.size());
      }
    }
    WaitContext writing = wait;
    size_t written = 0;
    std::exception_ptr failure;
    try {
      platform::writeAll(
          inputFd_, std::span(pieces), "writing to the helper",
          [this, &writing] { waitForHelper(inputFd_, POLLOUT, writing); }, written);
    } catch (...) {
      failure = std::current_exception();
    }
    if (written >= leftover) {
      unwrittenRequest_.clear();
    } else {
      unwrittenRequest_.erase(unwrittenRequest_.begin(),
                              unwrittenRequest_.begin() + static_cast<ptrdiff_t>(written));
    }

    state.lock();
    if (failure) {
      afterFailedWrite(batch, written > leftover ? written - leftover : 0, failure);
      // This exchange's request, if it is back in the queue, fails here rather than being tried
      // again by this thread: a helper that cannot take it now would have it tried for ever.
      if (pending.writing == Pending::Writing::queued) dropQueued(pending, failure);
      break;
    }
    for (Pending* each : batch) {
      each->writing = Pending::Writing::done;
      if (std::exchange(each->awaitsWrite, false)) each->wake->notify_one();
    }
    // The requests just written are answered only if someone reads (the helper stops taking
    // requests once its answers fill the pipe): this thread reads once it is done writing, and
    // while more is queued another exchange is woken to read.
    if (!writeQueue_.empty()) handOffReading();
  }
  writerActive_ = false;
  handOffWriting();
}

void HelperClient::afterFailedWrite(const std::vector<Pending*>& batch, size_t written,
                                    const std::exception_ptr& error) {
  std::vector<Pending*> notBegun;
  for (Pending* each : batch) {
    Pending& entry = *each;
    const size_t size = entry.requestLine->size() + entry.payload.size();
    const bool settled =
        entry.state == Pending::State::answered || entry.state == Pending::State::failed;
    if (written >= size) {
      written -= size;
      entry.writing = Pending::Writing::done;
    } else if (written > 0) {
      // The helper has taken the start of this request and reads the rest as its own: the rest
      // goes out before the next request. Its answer, if one comes, is skipped.
      const std::string_view line(*entry.requestLine);
      const size_t fromLine = std::min(written, line.size());
      unwrittenRequest_.insert(unwrittenRequest_.end(), line.begin() + fromLine, line.end());
      const size_t fromPayload = written - fromLine;
      unwrittenRequest_.insert(unwrittenRequest_.end(), entry.payload.begin() + fromPayload,
                               entry.payload.end());
      written = 0;
      entry.writing = Pending::Writing::done;
      if (!settled) {
        pendingExchanges_.erase(entry.number);
        lateAnswers_.insert(entry.number);
        entry.state = Pending::State::failed;
        entry.error = copyOf(error);
        if (entry.asleep) entry.wake->notify_one();
      }
    } else if (settled) {
      entry.writing = Pending::Writing::done;
    } else {
      entry.writing = Pending::Writing::queued;
      notBegun.push_back(&entry);
    }
    if (std::exchange(entry.awaitsWrite, false)) entry.wake->notify_one();
  }
  writeQueue_.insert(writeQueue_.begin(), notBegun.begin(), notBegun.end());
}

void HelperClient::dropQueued(Pending& pending, std::exception_ptr error) {
  const auto found = std::find(writeQueue_.begin(), writeQueue_.end(), &pending);
  if (found != writeQueue_.end()) writeQueue_.erase(found);
  pending.writing = Pending::Writing::done;
  settle(pending, false, std::move(error));
}

void HelperClient::awaitAnswer(Pending& pending, WaitContext& wait,
                               std::unique_lock<std::mutex>& state) {
  bool justWrote = true;
  while (true) {
    if (pending.writing == Pending::Writing::writing) {
      // The writer still reads this request's bytes: nothing may make the exchange leave before.
      pending.awaitsWrite = true;
      pending.asleep = true;
      pending.wake->wait(state);
      pending.asleep = false;
      continue;
    }
    if (pending.state == Pending::State::answered || pending.state == Pending::State::failed) {
      return;
    }
    if (pending.writing == Pending::Writing::queued) {
      if (!brokenReason_.empty()) {
        dropQueued(pending, std::make_exception_ptr(brokenError(brokenReason_)));
      } else if (stopFlag_->isSet()) {
        dropQueued(pending, std::make_exception_ptr(stoppedError()));
      } else if (wait.deadline && std::chrono::steady_clock::now() >= *wait.deadline) {
        dropQueued(pending, std::make_exception_ptr(timeLimitPassed(wait)));
      } else if (!writerActive_) {
        writeQueued(pending, wait, state);
        justWrote = true;
      } else {
        pending.asleep = true;
        if (wait.deadline) {
          pending.wake->wait_until(state, *wait.deadline);
        } else {
          pending.wake->wait(state);
        }
        pending.asleep = false;
      }
      continue;
    }
    // An exchange whose answer's bytes are going into its buffer waits for them whatever happens:
    // the reader fails it, or hands it the reading, when it cannot go on.
    if (pending.state == Pending::State::waiting) {
      if (!brokenReason_.empty()) {
        settle(pending, false, std::make_exception_ptr(brokenError(brokenReason_)));
        return;
      }
      if (stopFlag_->isSet()) {
        settle(pending, false, std::make_exception_ptr(stoppedError()));
        return;
      }
      if (wait.deadline && std::chrono::steady_clock::now() >= *wait.deadline) {
        // Its answer may still come: its place stays taken until then, and the answer is skipped.
        pendingExchanges_.erase(pending.number);
        lateAnswers_.insert(pending.number);
        pending.state = Pending::State::failed;
        pending.error = std::make_exception_ptr(timeLimitPassed(wait));
        return;
      }
    }
    if (!readerActive_) {
      readAsLeader(pending, wait, state, justWrote);
      continue;
    }
    pending.asleep = true;
    if (pending.state == Pending::State::waiting && wait.deadline) {
      pending.wake->wait_until(state, *wait.deadline);
    } else {
      pending.wake->wait(state);
    }
    pending.asleep = false;
    justWrote = false;
  }
}

void HelperClient::readAsLeader(Pending& pending, WaitContext& wait,
                                std::unique_lock<std::mutex>& state, bool justWrote) {
  readerActive_ = true;
  readerWait_ = &wait;
  wait.timedOut = false;
  answerAwaited_ = justWrote;
  state.unlock();
  std::exception_ptr failure;
  try {
    // Only this thread settles this exchange while it reads.
    do {
      readOneAnswer();
    } while (pending.state == Pending::State::waiting ||
             pending.state == Pending::State::receiving);
  } catch (...) {
    failure = std::current_exception();
  }
  state.lock();
  readerActive_ = false;
  readerWait_ = nullptr;
  if (!failure) return;
  if (!wait.timedOut) {
    // The stream has ended (the helper closed it, a stop, a read error, a broken protocol):
    // nothing in flight can be answered any more.
    failEveryExchange(failure);
    return;
  }
  // This exchange's time is up. The reading stays where it is, for the next reader to go on.
  if (rawTarget_ == &pending) {
    // In the middle of its own answer's bytes: the rest is dropped when it comes.
    unreadAnswerBytes_ = rawLength_ - rawDone_;
    rawTarget_ = nullptr;
    settle(pending, false, failure);
  } else if (pending.state == Pending::State::waiting) {
    pendingExchanges_.erase(pending.number);
    lateAnswers_.insert(pending.number);
    pending.state = Pending::State::failed;
    pending.error = failure;
  }
}

void HelperClient::readOneAnswer() {
  if (rawTarget_ != nullptr) return receiveRawBytes();
  skipLeftoverBytes();
  std::string answer;
  if (!output_->readLine(answer, json::paddingBytes())) {
    throw AdapterError::protocolError("helper closed stdout");
  }
  const bool binaryData = extensions_.binaryData;
  const std::optional<int64_t> leading = leadingNumber(answer);
  if (leading && !(binaryData && json::mayNameDataLength(answer))) {
    // The common case: a line that counts no bytes, for an exchange that wants no raw ones, goes
    // to that exchange's thread to be decoded there.
    std::shared_ptr<std::condition_variable> wake;
    bool handed = false;
    {
      std::lock_guard state(requestLock_);
      const auto found = pendingExchanges_.find(*leading);
      if (found != pendingExchanges_.end() && found->second->raw == nullptr) {
        Pending& target = *found->second;
        if (trace_)
          trace_->answer(answer, std::chrono::steady_clock::now() - target.written, inFlight_);
        target.line = std::move(answer);
        settle(target, true, nullptr, &wake);
        handed = true;
      }
    }
    if (handed) {
      if (wake) wake->notify_one();
      return;
    }
  }

  const std::string head = answer.substr(0, kExcerptBytes + 1);
  HelperResponse response;
  try {
    response = json::decodeResponse(std::move(answer), dataLengthKey());
  } catch (const JSONDecodingError& error) {
    // What the line counts, if anything, is settled before what it is.
    if (binaryData) {
      const json::AnnouncedBytes announced = json::announcedBytes(answer);
      if (announced.kind == json::AnnouncedBytes::Kind::unreadable) {
        endStream("a line whose dataLength cannot be read (" + announced.problem + ")", answer);
      }
      unreadAnswerBytes_ = static_cast<uint64_t>(announced.count);
    }
    std::unique_lock state(requestLock_);
    const auto found = leading ? pendingExchanges_.find(*leading) : pendingExchanges_.end();
    if (found != pendingExchanges_.end()) {
      Pending& target = *found->second;
      reportProtocolError(describeRequest(*target.request), target.request->id, error.message(),
                          head);
      settle(target, false, std::current_exception());
      return;
    }
    if (Pending* held = heldAnswerStart(answer)) {
      const std::string why =
          "the answer to request " + held->request->id + " came run together with other output";
      if (binaryData) {
        state.unlock();
        endStream(why, answer);
      }
      // Lines alone frame the stream: the next one starts after this newline all the same, and
      // only the exchange whose answer was spoilt fails.
      const std::string message = "the helper's output is out of step: " + why;
      reportProtocolError(describeRequest(*held->request), held->request->id, message, answer);
      settle(*held, false, std::make_exception_ptr(AdapterError::protocolError(message)));
      return;
    }
    state.unlock();
    reportSkippedLine(*readerWait_->request, "a line that is not a response", head);
    return;
  }

  const uint64_t counted = response.dataLength ? static_cast<uint64_t>(*response.dataLength) : 0;
  const std::optional<int64_t> number = requestNumber(response.id);
  std::unique_lock state(requestLock_);
  const auto found = number ? pendingExchanges_.find(*number) : pendingExchanges_.end();
  if (found != pendingExchanges_.end()) {
    Pending& target = *found->second;
    if (target.raw == nullptr) {
      unreadAnswerBytes_ = counted;
      if (trace_) {
        trace_->answer(*response.line, std::chrono::steady_clock::now() - target.written,
                       inFlight_);
      }
      target.response = std::move(response);
      std::shared_ptr<std::condition_variable> wake;
      settle(target, true, nullptr, &wake);
      state.unlock();
      if (wake) wake->notify_one();
      return;
    }
    if (response.ok && !response.dataLength) {
      // Nothing says how many bytes follow, so none are read: the stream is in step only if none
      // do.
      const std::string message = "read response missing dataLength";
      reportProtocolError(describeRequest(*target.request), response.id, message, head);
      settle(target, false, std::make_exception_ptr(AdapterError::protocolError(message)));
      return;
    }
    // The bytes after an error answer are taken all the same, but not given to the caller.
    rawTarget_ = &target;
    rawLength_ = counted;
    rawCopied_ =
        response.ok ? static_cast<size_t>(std::min<uint64_t>(counted, target.raw->into.size())) : 0;
    rawDone_ = 0;
    target.state = Pending::State::receiving;
    target.response = std::move(response);
    state.unlock();
    receiveRawBytes();
    return;
  }
  unreadAnswerBytes_ = counted;
  if (number && lateAnswers_.erase(*number) != 0) {
    // Its exchange gave up waiting (a time limit) and failed; nobody waits for it any more.
    --inFlight_;
    unanswered_.store(inFlight_, std::memory_order_release);
    placeFree_.notify_one();
    state.unlock();
    reportSkippedLine(*readerWait_->request, "the late answer to request " + response.id, head);
    return;
  }
  // An answer nobody waits for and none is late: the helper answered a request twice, or one that
  // was never sent. Which answers of the others are real is anybody's guess.
  const bool numbered = number && *number < nextID_;
  state.unlock();
  endStream(numbered ? "request " + response.id + " was answered twice"
                     : "an answer came with id " + response.id + ", which no request had",
            head);
}

void HelperClient::receiveRawBytes() {
  Pending& target = *rawTarget_;
  if (rawDone_ < rawCopied_) {
    const size_t copied = static_cast<size_t>(rawDone_);
    char* into = reinterpret_cast<char*>(target.raw->into.data());
    size_t done = 0;
    bool complete = false;
    try {
      complete = output_->readBytes(into + copied, rawCopied_ - copied, done);
    } catch (...) {
      rawDone_ += done;
      throw;
    }
    rawDone_ += done;
    if (!complete) throw AdapterError::protocolError("helper closed stdout");
  }
  // The answer is whole only once the bytes past the buffer have come too (they are dropped), as
  // with one request at a time: a stream that ends among them fails this exchange. rawDone_ counts
  // them as well, so that a reader that gives up here leaves the rest to the next one.
  unreadAnswerBytes_ = rawLength_ - rawDone_;
  try {
    skipLeftoverBytes();
  } catch (...) {
    rawDone_ = rawLength_ - unreadAnswerBytes_;
    unreadAnswerBytes_ = 0;
    throw;
  }
  rawDone_ = rawLength_;
  target.raw->copied = rawCopied_;
  std::shared_ptr<std::condition_variable> wake;
  {
    std::lock_guard state(requestLock_);
    rawTarget_ = nullptr;
    if (trace_) {
      trace_->answer(*target.response->line, std::chrono::steady_clock::now() - target.written,
                     inFlight_);
    }
    settle(target, true, nullptr, &wake);
  }
  if (wake) wake->notify_one();
}

void HelperClient::settle(Pending& pending, bool answered, std::exception_ptr error,
                          std::shared_ptr<std::condition_variable>* wakeLater) {
  pendingExchanges_.erase(pending.number);
  --inFlight_;
  unanswered_.store(inFlight_, std::memory_order_release);
  placeFree_.notify_one();
  pending.state = answered ? Pending::State::answered : Pending::State::failed;
  pending.error = std::move(error);
  if (!pending.asleep) return;
  if (wakeLater != nullptr) {
    *wakeLater = pending.wake;
  } else {
    pending.wake->notify_one();
  }
}

void HelperClient::failEveryExchange(std::exception_ptr error) {
  // Requests still queued are never written; those in the writer's hands stay there until it is
  // done with them.
  for (Pending* queued : writeQueue_) queued->writing = Pending::Writing::done;
  writeQueue_.clear();
  for (auto& [number, pending] : pendingExchanges_) {
    pending->state = Pending::State::failed;
    pending->error = copyOf(error);
    if (pending->asleep) pending->wake->notify_one();
  }
  inFlight_ -= pendingExchanges_.size() + lateAnswers_.size();
  unanswered_.store(inFlight_, std::memory_order_release);
  pendingExchanges_.clear();
  lateAnswers_.clear();
  rawTarget_ = nullptr;
  placeFree_.notify_all();
}

void HelperClient::handOffReading() {
  if (readerActive_) return;
  // First the exchange whose answer's bytes are half read: it cannot leave until they are in.
  if (rawTarget_ != nullptr && rawTarget_->asleep) {
    rawTarget_->wake->notify_one();
    return;
  }
  for (auto& [number, pending] : pendingExchanges_) {
    if (pending->asleep && pending->writing == Pending::Writing::done) {
      pending->wake->notify_one();
      return;
    }
  }
}

void HelperClient::handOffWriting() {
  if (writerActive_) return;
  for (Pending* queued : writeQueue_) {
    if (queued->asleep) {
      queued->wake->notify_one();
      return;
    }
  }
}

HelperClient::Pending* HelperClient::heldAnswerStart(const std::string& line) const {
  for (size_t at = line.find(kOpening, 1); at != std::string::npos;
       at = line.find(kOpening, at + 1)) {
    const size_t start = at + kOpening.size();
    const size_t quote = line.find('"', start);
    if (quote == std::string::npos) break;
    const std::optional<int64_t> number =
        requestNumber(std::string_view(line).substr(start, quote - start));
    const auto found = number ? pendingExchanges_.find(*number) : pendingExchanges_.end();
    if (found != pendingExchanges_.end()) return found->second;
  }
  return nullptr;
}

void HelperClient::endStream(const std::string& why, std::string_view line) {
  const std::string message = "the helper's output is out of step: " + why;
  {
    std::lock_guard state(requestLock_);
    if (brokenReason_.empty()) {
      brokenReason_ = message;
      reportProtocolError(describeRequest(*readerWait_->request), readerWait_->request->id,
                          message + "; stopping the helper, every request fails from now on", line);
    }
  }
  // Raw bytes run between the lines, and answers come in any order: nothing tells which of the
  // lines still to come are real. The helper is told to stop, and every request fails.
  stopFlag_->set();
  if (!inputClosed_.exchange(true)) closeKeepingNumber(inputFd_);
  wakeWaiters();
  throw brokenError(message);
}

void HelperClient::wakeWaiters() {
  std::lock_guard state(requestLock_);
  for (auto& [number, pending] : pendingExchanges_) {
    if (pending->asleep) pending->wake->notify_one();
  }
  placeFree_.notify_all();
}

}  // namespace vantu
