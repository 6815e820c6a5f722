// Fuzzes the "concurrent" exchange with "binary-data": several threads run binary reads (and some
// getattrs) against one client, while a feeder thread plays the helper's output from a script the
// input describes: answers in any order, errors, answers that count no bytes, duplicate and
// unknown ids, stray lines, counts too short, lines or bytes cut off by the end of the stream, a
// stop, and raw bytes. Each request's answer carries bytes only that request may receive. Checked:
// every call returns or throws (an input that hangs is a libFuzzer timeout), a successful read
// holds its own answer's bytes and nothing else, an answer given while the stream is in step
// reaches its caller as written, nothing stays counted in flight, and once the stream has ended
// (or the client stopped) the next exchange fails.
//
// Input, from the front: callers, reads per caller, the helper's concurrency, the buffer size, the
// size of the pieces the output is written in, flags; then events, each a kind byte and its
// arguments, until the input ends. A script that runs out of input ends the helper's output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FuzzCheck.h"
#include "Platform/ErrorObject.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSAdapter/JSONReader.h"

namespace {

using vantu::fuzz::require;

constexpr uint8_t kSentinel = 0xEE;
constexpr size_t kMostBuffer = 64;
// How long the feeder waits for a request to answer before it skips an event: only inputs whose
// answers went astray (raw bytes, a spoilt line) wait that long.
constexpr auto kFeederPatience = std::chrono::milliseconds(200);

// The input, read from the front; zeros once it runs out.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string bytes(size_t count) {
    count = std::min(count, size_ - std::min(at_, size_));
    std::string taken(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return taken;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The byte at `position` of request `number`'s answer: letters only (never a newline, a brace or a
// quote, so no leftover of them can pass for a line's start), the even places naming the request
// and the odd ones the place, so that bytes of another answer or shifted ones show.
uint8_t marker(int64_t number, size_t position) {
  if (position % 2 == 0) return static_cast<uint8_t>('A' + number % 26);
  return static_cast<uint8_t>('a' + (position / 2) % 26);
}

std::string markerBytes(int64_t number, size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(marker(number, i));
  return bytes;
}

std::string idText(int64_t number) { return "{\"id\":\"" + std::to_string(number) + "\""; }

// One call of a caller: what it asked for and how it ended.
struct Call {
  bool binary = true;
  int64_t handle = 0;  // reads; getattrs name their path after it
  std::vector<uint8_t> buffer;
  // systemError: a request that could not be written (the helper's input closed by a stop).
  enum class End { none, ok, posixError, protocolError, systemError, other } end = End::none;
  int64_t errorCode = 0;
  size_t copied = 0;
  std::string path;
  int ends = 0;
};

std::string pathOf(int64_t handle) { return "/h" + std::to_string(handle); }

// What the feeder promised for a request while the stream was in step.
struct Expectation {
  enum class Kind { ok, posixError, protocolError } kind;
  size_t length = 0;  // ok: the bytes the answer counts
};

struct Run {
  size_t callers = 1;
  size_t rounds = 1;
  size_t concurrency = 2;
  size_t bufferSize = 1;
  size_t piece = 0;
  bool someGetattrs = false;
  std::vector<std::vector<Call>> calls;  // [caller][round]

  // Shared between the drain, the feeder and the main thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int64_t, int64_t> handleOfRequest;  // request number -> handle, as received
  std::vector<int64_t> open;                   // received, not answered by the feeder
  std::vector<int64_t> answered;               // answered by the feeder
  bool requestsEnded = false;                  // the client closed its end
  bool callersDone = false;

  // Written by the feeder, read by the main thread after joining it.
  bool raw = false;      // raw bytes went out: no answer's contents can be foretold
  bool inStep = true;    // nothing has yet made the stream's later lines unreliable
  bool stopped = false;  // the feeder stopped the client
  std::map<int64_t, Expectation> expected;
  std::map<int64_t, std::vector<size_t>> okLengths;  // every count an ok answer gave a request
};

size_t totalCalls(const Run& run) { return run.callers * run.rounds; }

int64_t handleFor(size_t caller, size_t round) {
  return static_cast<int64_t>(caller * 4 + round + 1);
}

// Reads the request lines the client writes, until it closes its end.
void drain(int fd, Run& run) {
  std::string pending;
  char chunk[4096];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(chunk, static_cast<size_t>(got));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const vantu::JSONValue request = vantu::json::parse(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      const std::string* id = request.member("id")->asString();
      require(id != nullptr, "every request has an id");
      int64_t handle = 0;
      if (const vantu::JSONValue* number = request.member("handle")) {
        handle = static_cast<int64_t>(*number->asNumber());
      } else {
        const std::string path = *request.member("path")->asString();
        handle = std::stoll(path.substr(2));
      }
      std::lock_guard lock(run.mutex);
      const int64_t requestNumber = std::stoll(*id);
      require(run.handleOfRequest.emplace(requestNumber, handle).second, "ids are not reused");
      run.open.push_back(requestNumber);
      run.changed.notify_all();
    }
  }
  std::lock_guard lock(run.mutex);
  run.requestsEnded = true;
  run.changed.notify_all();
}

class Feeder {
 public:
  Feeder(int fd, Run& run, vantu::HelperClient& client) : fd_(fd), run_(run), client_(client) {}

  void operator()(Input& input) {
    bool holdOpen = false;
    while (!input.empty() && !gaveUp_) {
      if (!event(input, holdOpen)) break;
    }
    if (holdOpen && !run_.raw) {
      // A stop, a duplicate or an unknown id must end every exchange by itself: the output stays
      // open until the callers are done.
      std::unique_lock lock(run_.mutex);
      run_.changed.wait(lock, [&] { return run_.callersDone; });
    }
    ::close(fd_);
  }

 private:
  bool isBinary(int64_t number) {
    std::lock_guard lock(run_.mutex);
    const int64_t handle = run_.handleOfRequest.at(number);
    return callOf(handle).binary;
  }

  Call& callOf(int64_t handle) {
    const size_t index = static_cast<size_t>(handle - 1);
    return run_.calls[index / 4][index % 4];
  }

  // A request received and not yet answered, chosen by `pick`; none when none comes in time.
  std::optional<int64_t> take(uint8_t pick) {
    std::unique_lock lock(run_.mutex);
    const bool arrived = run_.changed.wait_for(lock, kFeederPatience, [&] {
      return !run_.open.empty() || run_.callersDone || run_.requestsEnded ||
             run_.handleOfRequest.size() == totalCalls(run_);
    });
    if (!arrived || run_.open.empty()) return std::nullopt;
    const size_t at = pick % run_.open.size();
    const int64_t number = run_.open[at];
    run_.open.erase(run_.open.begin() + static_cast<ptrdiff_t>(at));
    run_.answered.push_back(number);
    return number;
  }

  std::optional<int64_t> takeAnswered(uint8_t pick) {
    std::lock_guard lock(run_.mutex);
    if (run_.answered.empty()) return std::nullopt;
    return run_.answered[pick % run_.answered.size()];
  }

  void expect(int64_t number, Expectation expectation) {
    if (run_.inStep && !run_.stopped) run_.expected.emplace(number, expectation);
  }

  // Writes in pieces of the run's size; gives up (and writes nothing more) once the callers are
  // done and nobody reads.
  void write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size() && !gaveUp_) {
      size_t piece = bytes.size() - done;
      if (run_.piece != 0) piece = std::min(piece, run_.piece);
      const ssize_t written = ::write(fd_, bytes.data() + done, piece);
      if (written > 0) {
        done += static_cast<size_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      require(written < 0 && errno == EAGAIN, "writing the helper's output");
      {
        std::lock_guard lock(run_.mutex);
        if (run_.callersDone) gaveUp_ = true;
      }
      pollfd ready{fd_, POLLOUT, 0};
      ::poll(&ready, 1, 10);
    }
  }

  // An ok answer: for a read, `length` counted and `sent` bytes after the line; for a getattr,
  // its own path, and with `counted` bytes after it that the client must skip.
  std::string okAnswer(int64_t number, size_t length, size_t sent, bool counted) {
    std::string line = idText(number) + ",\"ok\":true";
    if (!isBinary(number)) {
      line += ",\"result\":{\"path\":\"/m" + std::to_string(number) + "\"}";
      if (!counted) return line + "}\n";
    }
    return line + ",\"dataLength\":" + std::to_string(length) + "}\n" + markerBytes(number, sent);
  }

  // One event; false ends the script.
  bool event(Input& input, bool& holdOpen) {
    const uint8_t kind = input.byte() % 12;
    switch (kind) {
      case 0:
      case 1: {  // an answer, its count right
        const uint8_t pick = input.byte();
        const size_t length = input.byte() % (2 * run_.bufferSize + 2);
        const bool counted = (input.byte() & 1) != 0;
        const std::optional<int64_t> number = take(pick);
        if (!number) return true;
        const bool binary = isBinary(*number);
        run_.okLengths[*number].push_back(length);
        expect(*number, {Expectation::Kind::ok, length});
        write(okAnswer(*number, length, binary || counted ? length : 0, counted));
        return true;
      }
      case 2: {  // the helper's error, with or without bytes after it
        const uint8_t pick = input.byte();
        const size_t length = input.byte() % 8;
        const std::optional<int64_t> number = take(pick);
        if (!number) return true;
        expect(*number, {Expectation::Kind::posixError});
        std::string line = idText(*number) + ",\"ok\":false,\"error\":{\"code\":\"ENOENT\"," +
                           "\"message\":\"gone\"}";
        if (length != 0) line += ",\"dataLength\":" + std::to_string(length);
        write(line + "}\n" + markerBytes(*number, length));
        return true;
      }
      case 3: {  // an ok answer that counts no bytes, as a helper without "binary-data" writes
        const uint8_t pick = input.byte();
        const std::optional<int64_t> number = take(pick);
        if (!number) return true;
        if (isBinary(*number)) {
          expect(*number, {Expectation::Kind::protocolError});
          write(idText(*number) +
                ",\"ok\":true,\"result\":{\"count\":2},\"dataBase64\":\"QUE=\"}\n");
        } else {
          run_.okLengths[*number].push_back(0);
          expect(*number, {Expectation::Kind::ok, 0});
          write(okAnswer(*number, 0, 0, false));
        }
        return true;
      }
      case 4: {  // a second answer to a request already answered
        const std::optional<int64_t> number = takeAnswered(input.byte());
        if (!number) return true;
        write(idText(*number) + ",\"ok\":true,\"dataLength\":0}\n");
        run_.inStep = false;
        holdOpen = true;
        return true;
      }
      case 5: {  // an answer with an id no request had
        static const char* const kIds[] = {"0", "01", "x", "-1", "", "9223372036854775807"};
        const uint8_t which = input.byte() % 8;
        std::string id = which < 6 ? kIds[which] : std::to_string(totalCalls(run_) + 1 + which);
        write("{\"id\":\"" + id + "\",\"ok\":true,\"dataLength\":1}\nZ");
        run_.inStep = false;
        holdOpen = true;
        return true;
      }
      case 6: {  // a line that is no response
        static const char* const kLines[] = {"a log line\n", "{}\n",    "{\"note\":1}\n", "\r\n",
                                             "\n",           "[1,2]\n", "{\"id\":3}\n",   "null\n"};
        write(kLines[input.byte() % 8]);
        return true;
      }
      case 7: {  // a count too short: letters of the answer run into the next line
        const uint8_t pick = input.byte();
        const size_t length = input.byte() % (run_.bufferSize + 1);
        const size_t extra = 1 + input.byte() % 8;
        const std::optional<int64_t> number = take(pick);
        if (!number) return true;
        run_.okLengths[*number].push_back(length);
        write(okAnswer(*number, length, length, true) +
              markerBytes(*number, length + extra).substr(length));
        run_.inStep = false;
        return true;
      }
      case 8: {  // the stream ends within an answer's line or within its bytes
        const uint8_t pick = input.byte();
        const size_t length = 1 + input.byte() % (2 * run_.bufferSize + 1);
        const uint8_t cut = input.byte();
        const std::optional<int64_t> number = take(pick);
        if (!number) return true;
        std::string answer = okAnswer(*number, length, length, true);
        // A getattr whose line came whole has its answer; only the bytes it skips are cut off.
        if (!isBinary(*number)) run_.okLengths[*number].push_back(length);
        write(answer.substr(0, cut % answer.size()));
        return false;
      }
      case 9: {  // the client stops
        run_.stopped = true;
        client_.stop();
        holdOpen = true;
        return false;
      }
      case 10: {  // raw bytes
        write(input.bytes(input.byte()));
        run_.raw = true;
        return true;
      }
      default: {  // wait for a moment, letting requests and readers move on
        std::this_thread::sleep_for(std::chrono::microseconds(input.byte() * 4));
        return true;
      }
    }
  }

  int fd_;
  Run& run_;
  vantu::HelperClient& client_;
  bool gaveUp_ = false;
};

void perform(vantu::HelperClient& client, Call& call, size_t bufferSize) {
  try {
    if (call.binary) {
      call.copied = client.read(call.handle, 0, static_cast<int64_t>(bufferSize), call.buffer);
    } else {
      call.path = client.getattr(pathOf(call.handle)).path;
    }
    call.end = Call::End::ok;
  } catch (const vantu::AdapterError&) {
    call.end = Call::End::protocolError;
  } catch (const vantu::JSONDecodingError&) {
    call.end = Call::End::protocolError;
  } catch (const platform::ErrorObject& error) {
    call.end = Call::End::posixError;
    call.errorCode = error.code();
  } catch (const std::system_error&) {
    call.end = Call::End::systemError;
  } catch (...) {
    call.end = Call::End::other;
  }
  ++call.ends;
}

void check(const Run& run) {
  std::map<int64_t, int64_t> requestOfHandle;
  for (const auto& [number, handle] : run.handleOfRequest) requestOfHandle[handle] = number;
  for (size_t caller = 0; caller < run.callers; ++caller) {
    for (size_t round = 0; round < run.rounds; ++round) {
      const Call& call = run.calls[caller][round];
      require(call.ends == 1, "every call ends once");
      require(call.end != Call::End::other, "calls fail only with the client's own errors");
      const auto found = requestOfHandle.find(call.handle);
      if (found == requestOfHandle.end()) {
        require(call.end != Call::End::ok, "no answer to a request never written");
        continue;
      }
      const int64_t number = found->second;
      if (run.raw) continue;
      if (call.end == Call::End::ok) {
        const auto lengths = run.okLengths.find(number);
        require(lengths != run.okLengths.end(), "success only from an ok answer to this request");
        if (call.binary) {
          const size_t copied = call.copied;
          require(copied <= run.bufferSize, "never more than the buffer");
          require(std::any_of(
                      lengths->second.begin(), lengths->second.end(),
                      [&](size_t length) { return copied == std::min(length, run.bufferSize); }),
                  "the count of this request's answer");
          for (size_t i = 0; i < call.buffer.size(); ++i) {
            require(call.buffer[i] == (i < copied ? marker(number, i) : kSentinel),
                    "a read's buffer holds its own answer and nothing past it");
          }
        } else {
          require(call.path == "/m" + std::to_string(number), "a getattr gets its own answer");
        }
      } else if (call.binary) {
        for (size_t i = 0; i < call.buffer.size(); ++i) {
          require(call.buffer[i] == kSentinel || call.buffer[i] == marker(number, i),
                  "a failed read's buffer holds nothing of another answer");
        }
      }
      // A stop may come before the client has read what was written ahead of it.
      const auto expectation = run.expected.find(number);
      if (run.stopped || expectation == run.expected.end()) continue;
      switch (expectation->second.kind) {
        case Expectation::Kind::ok:
          require(call.end == Call::End::ok, "an answer given in step reaches its caller");
          break;
        case Expectation::Kind::posixError:
          require(call.end == Call::End::posixError && call.errorCode == 2,
                  "the helper's error given in step reaches its caller");
          break;
        case Expectation::Kind::protocolError:
          require(call.end == Call::End::protocolError,
                  "an answer that counts no bytes fails its binary read");
          break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The feeder and drain outlive nothing, but a write to a closed pipe must not end the run.
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  Run run;
  run.callers = 1 + input.byte() % 8;
  run.rounds = 1 + input.byte() % 3;
  run.concurrency = 2 + input.byte() % 15;
  run.bufferSize = 1 + input.byte() % kMostBuffer;
  run.piece = input.byte() % 32;
  run.someGetattrs = (input.byte() & 1) != 0;
  run.calls.resize(run.callers);
  for (size_t caller = 0; caller < run.callers; ++caller) {
    for (size_t round = 0; round < run.rounds; ++round) {
      Call call;
      call.binary = !(run.someGetattrs && caller % 2 == 1);
      call.handle = handleFor(caller, round);
      call.buffer.assign(run.bufferSize, kSentinel);
      run.calls[caller].push_back(std::move(call));
    }
  }

  int toHelper[2];
  int fromHelper[2];
  require(::pipe(toHelper) == 0 && ::pipe(fromHelper) == 0, "making the pipes");
  require(::fcntl(fromHelper[1], F_SETFL, O_NONBLOCK) == 0, "a non-blocking output");
  std::unique_ptr<vantu::HelperClient> client =
      vantu::HelperClient::connected(toHelper[1], fromHelper[0]);
  vantu::HelperExtensions extensions;
  extensions.binaryData = true;
  extensions.concurrent = true;
  extensions.concurrency = static_cast<int64_t>(run.concurrency);
  client->setExtensions(extensions);

  std::thread drainer(drain, toHelper[0], std::ref(run));
  Feeder feeder(fromHelper[1], run, *client);
  std::thread feeding([&] { feeder(input); });
  std::vector<std::thread> callers;
  for (size_t caller = 0; caller < run.callers; ++caller) {
    callers.emplace_back([&, caller] {
      for (Call& call : run.calls[caller]) perform(*client, call, run.bufferSize);
    });
  }
  for (std::thread& caller : callers) caller.join();
  {
    std::lock_guard lock(run.mutex);
    run.callersDone = true;
    run.changed.notify_all();
  }
  feeding.join();

  require(client->requestsUnanswered() == 0, "nothing stays in flight once every call ended");
  if (!run.raw) {
    // The output has ended, or the client stopped: nothing can answer a later request.
    Call after;
    after.binary = false;
    after.handle = 1000;
    perform(*client, after, 0);
    require(after.end != Call::End::ok && after.end != Call::End::other,
            "an exchange after the end fails");
  }
  client.reset();  // closes the client's ends: the drain sees the end of the requests
  drainer.join();
  ::close(toHelper[0]);
  // Only now has the drain seen every request that was written.
  check(run);
  return 0;
}
