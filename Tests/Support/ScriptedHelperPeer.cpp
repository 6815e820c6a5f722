/*
 * Splits the client's byte stream into requests, records them and sends back what the responder
 * returns. The constructor makes three pipes and starts a thread in State::run, which cuts lines
 * and announced raw bytes out of the stream and passes each complete request to handle. That
 * thread and the test's threads share State: recordLock covers what has been received, writeLock
 * the descriptor that answers go out on. The destructor wakes the thread and joins it before
 * closing the descriptors it used.
 */
#include "ScriptedHelperPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "Platform/FileDescriptors.h"
#include "VantuFSAdapter/HelperProcess.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/RequestWriter.h"

namespace vantu::testing {
namespace {

// Resetting to -1 makes a second call do nothing, so closeOutput, the end of run and the
// destructor can close responseFd in any order without hitting a descriptor number that has been
// reused.
void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

struct ScriptedHelperPeer::State {
  Responder responder;
  int requestFd = -1;       // the peer reads requests here
  int clientInputFd = -1;   // handed to the client
  int responseFd = -1;      // the peer writes answers here; guarded by writeLock
  int clientOutputFd = -1;  // handed to the client
  int wakeRead = -1;        // the destructor's signal to the reading thread
  int wakeWrite = -1;
  std::atomic<bool> oneByteAtATime{false};
  std::atomic<bool> paused{false};

  std::mutex writeLock;
  mutable std::mutex recordLock;
  mutable std::condition_variable recorded;
  std::vector<std::string> lines;     // guarded by recordLock
  std::vector<JSONValue> parsed;      // guarded by recordLock
  std::vector<std::string> payloads;  // guarded by recordLock
  bool inputEnded = false;            // guarded by recordLock
  std::thread reader;

  // The lock is held for the whole text, so an answer from the reading thread and a send() from a
  // test never mix their bytes. Once the output is closed, the bytes are dropped silently.
  void write(const std::string& bytes) {
    std::lock_guard lock(writeLock);
    if (responseFd < 0 || bytes.empty()) return;
    try {
      if (oneByteAtATime) {
        for (char c : bytes) platform::writeAll(responseFd, std::string_view(&c, 1), "answering");
      } else {
        platform::writeAll(responseFd, bytes, "answering");
      }
    } catch (const std::system_error&) {
      // The client has gone; what it would have read no longer matters.
    }
  }

  static JSONValue parsedRequest(const std::string& line) {
    try {
      return json::parse(line);
    } catch (const JSONDecodingError&) {
      // Recorded as null: the test sees the raw line as well.
      return JSONValue();
    }
  }

  // The count of raw bytes a request line announces ("dataLength"), as a helper that offers
  // binary-data reads them.
  static size_t announcedBytes(const JSONValue& request) {
    // A missing, non-numeric, zero or negative length gives 0, which run treats as a line with no
    // bytes after it. A fraction is cut: 1.5 counts as 1.
    const JSONValue* length = request.member("dataLength");
    const double* number = length != nullptr ? length->asNumber() : nullptr;
    return number != nullptr && *number > 0 ? static_cast<size_t>(*number) : 0;
  }

  // Records before it calls the responder, so waitForRequests can return while the answer is still
  // being made. recordLock is released first, which lets a responder block, or call
  // requestLines(), without a deadlock.
  void handle(const std::string& line, const JSONValue& request, std::string payload) {
    {
      std::lock_guard lock(recordLock);
      lines.push_back(line);
      parsed.push_back(request);
      payloads.push_back(std::move(payload));
    }
    recorded.notify_all();
    write(responder(line, request));
  }

  // Reads request lines until the client closes its end (then, like a helper that exits at the
  // end of its input, closes the output too) or the destructor wakes it.
  void run() {
    std::string pending;
    // A request whose raw bytes are still arriving.
    std::optional<std::pair<std::string, JSONValue>> awaiting;
    size_t awaitedBytes = 0;
    char chunk[65536];
    while (true) {
      // Paused, the peer only watches for the destructor, and looks again every millisecond.
      const bool reading = !paused;
      // The wake pipe comes first so that a count of 1 leaves out the request pipe while paused.
      pollfd fds[2] = {{wakeRead, POLLIN, 0}, {requestFd, POLLIN, 0}};
      if (poll(fds, reading ? 2 : 1, reading ? -1 : 1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if (!reading || fds[1].revents == 0) continue;
      ssize_t count = ::read(requestFd, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        std::lock_guard lock(writeLock);
        closeIfOpen(responseFd);
        break;
      }
      pending.append(chunk, static_cast<size_t>(count));
      // One read may hold several requests or part of one, so this takes out all that is complete
      // and leaves the rest in pending. Given a line with "dataLength":5, then "ab\n/c" and
      // another line, the first turn sets awaiting, the second takes five bytes by count, so their
      // newline ends no line, and the third finds the next line.
      while (true) {
        if (awaiting) {
          if (pending.size() < awaitedBytes) break;
          std::string payload = pending.substr(0, awaitedBytes);
          pending.erase(0, awaitedBytes);
          handle(awaiting->first, awaiting->second, std::move(payload));
          awaiting.reset();
          continue;
        }
        const size_t newline = pending.find('\n');
        if (newline == std::string::npos) break;
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        JSONValue request = parsedRequest(line);
        if (const size_t bytes = announcedBytes(request); bytes > 0) {
          awaiting.emplace(std::move(line), std::move(request));
          awaitedBytes = bytes;
          continue;
        }
        handle(line, request, std::string());
      }
    }
    {
      // Set on every way out of the loop, so that a waitForRequests call whose count is never
      // reached still wakes.
      std::lock_guard lock(recordLock);
      inputEnded = true;
    }
    recorded.notify_all();
  }
};

namespace {

void makePipe(int& readEnd, int& writeEnd) {
  const platform::Pipe pipe = platform::makePipe("creating the peer's pipes");
  readEnd = pipe.readEnd;
  writeEnd = pipe.writeEnd;
}

}  // namespace

ScriptedHelperPeer::ScriptedHelperPeer(Responder responder) : state_(std::make_shared<State>()) {
  state_->responder = std::move(responder);
  makePipe(state_->requestFd, state_->clientInputFd);
  // The ends are swapped compared with the pipe above: here the client reads and the peer writes.
  makePipe(state_->clientOutputFd, state_->responseFd);
  makePipe(state_->wakeRead, state_->wakeWrite);
  // Started last, since run uses the descriptors and the responder without a lock.
  state_->reader = std::thread([state = state_] { state->run(); });
}

ScriptedHelperPeer::~ScriptedHelperPeer() {
  // The byte ends run's poll even while paused. A responder still running must return before the
  // join can finish.
  char wake = 1;
  (void)!::write(state_->wakeWrite, &wake, 1);
  state_->reader.join();
  {
    std::lock_guard lock(state_->writeLock);
    closeIfOpen(state_->responseFd);
  }
  closeIfOpen(state_->requestFd);
  closeIfOpen(state_->wakeRead);
  closeIfOpen(state_->wakeWrite);
  // Ends never handed to a client.
  closeIfOpen(state_->clientInputFd);
  closeIfOpen(state_->clientOutputFd);
}

std::unique_ptr<HelperClient> ScriptedHelperPeer::makeClient() {
  if (state_->clientInputFd < 0) throw std::logic_error("makeClient() called twice");
  int input = std::exchange(state_->clientInputFd, -1);
  int output = std::exchange(state_->clientOutputFd, -1);
  return HelperClient::connected(input, output);
}

std::vector<std::string> ScriptedHelperPeer::requestLines() const {
  // handle adds to all three lists under one lock, so the same index means the same request in
  // each.
  std::lock_guard lock(state_->recordLock);
  return state_->lines;
}

std::vector<JSONValue> ScriptedHelperPeer::requests() const {
  std::lock_guard lock(state_->recordLock);
  return state_->parsed;
}

std::vector<std::string> ScriptedHelperPeer::payloads() const {
  std::lock_guard lock(state_->recordLock);
  return state_->payloads;
}

void ScriptedHelperPeer::send(const std::string& bytes) { state_->write(bytes); }

void ScriptedHelperPeer::closeOutput() {
  std::lock_guard lock(state_->writeLock);
  closeIfOpen(state_->responseFd);
}

void ScriptedHelperPeer::setOneByteAtATime(bool enabled) { state_->oneByteAtATime = enabled; }

void ScriptedHelperPeer::setPaused(bool paused) { state_->paused = paused; }

bool ScriptedHelperPeer::waitForRequests(size_t count) const {
  std::unique_lock lock(state_->recordLock);
  // The count is the total since construction, not since the last call.
  state_->recorded.wait(lock, [&] { return state_->lines.size() >= count || state_->inputEnded; });
  return state_->lines.size() >= count;
}

namespace {

std::string idMember(const JSONValue& request) {
  std::string out = "\"id\":";
  const JSONValue* id = request.member("id");
  requestwriter::appendString(out, id != nullptr && id->asString() ? *id->asString() : "");
  return out;
}

}  // namespace

std::string idOf(const JSONValue& request) {
  const JSONValue* id = request.member("id");
  return id && id->asString() ? *id->asString() : "";
}

std::string opOf(const JSONValue& request) {
  const JSONValue* op = request.member("op");
  return op && op->asString() ? *op->asString() : "";
}

// resultJSON goes in unescaped, so it must already be JSON: "\"real\"" for id 3 gives
// {"id":"3","ok":true,"result":"real"}. When empty, the member is left out.
std::string okLine(const JSONValue& request, const std::string& resultJSON) {
  std::string line = "{" + idMember(request) + ",\"ok\":true";
  if (!resultJSON.empty()) line += ",\"result\":" + resultJSON;
  return line + "}\n";
}

std::string errorLine(const JSONValue& request, const std::string& code,
                      const std::string& message) {
  std::string line = "{" + idMember(request) + ",\"ok\":false,\"error\":{";
  // An empty code leaves the member out, for an error that has only a message.
  if (!code.empty()) {
    line += "\"code\":";
    requestwriter::appendString(line, code);
    line += ',';
  }
  line += "\"message\":";
  requestwriter::appendString(line, message);
  return line + "}}\n";
}

}  // namespace vantu::testing
