// The client's life cycle and the one exchange every operation goes through.
#include "VantuFSAdapter/HelperClient.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/HelperProcess.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/LineReader.h"
#include "VantuFSAdapter/RequestWriter.h"

namespace vantu {

HelperClient::HelperClient(std::string helperPath, std::map<std::string, std::string> environment)
    : helperPath_(std::move(helperPath)),
      environment_(std::move(environment)),
      process_(std::make_unique<HelperProcess>()) {
  Pipe input = makeHelperPipe();
  Pipe output;
  try {
    output = makeHelperPipe();
  } catch (...) {
    close(input.readEnd);
    close(input.writeEnd);
    throw;
  }
  inputFd_ = input.writeEnd;
  childInputFd_ = input.readEnd;
  outputFd_ = output.readEnd;
  childOutputFd_ = output.writeEnd;
  output_ = std::make_unique<LineReader>(outputFd_);
}

HelperClient::HelperClient(int toHelperFd, int fromHelperFd)
    : inputFd_(toHelperFd), outputFd_(fromHelperFd) {
  output_ = std::make_unique<LineReader>(outputFd_);
  started_ = true;
}

std::unique_ptr<HelperClient> HelperClient::connected(int toHelperFd, int fromHelperFd) {
  return std::unique_ptr<HelperClient>(new HelperClient(toHelperFd, fromHelperFd));
}

HelperClient::~HelperClient() {
  for (int fd : {inputFd_, outputFd_, childInputFd_, childOutputFd_}) {
    if (fd >= 0) close(fd);
  }
  // process_ reaps a helper that was never stopped on a thread of its own.
}

void HelperClient::start() {
  if (!process_) return;  // connected to an in-process peer
  if (started_.exchange(true)) {
    throw std::system_error(EALREADY, std::system_category(), "the helper was already started");
  }
  int childInput = std::exchange(childInputFd_, -1);
  int childOutput = std::exchange(childOutputFd_, -1);
  process_->start(helperPath_, environment_, childInput, childOutput);
}

void HelperClient::stop() {
  if (!inputClosed_.exchange(true)) {
    // An exchange on another thread may be writing to this descriptor right now: keep its number
    // valid (now a pipe without a reader) rather than closing it, so the write fails cleanly.
    closeKeepingNumber(inputFd_);
  }
  if (process_) process_->wait();
}

std::optional<JSONValue> HelperClient::ping() {
  HelperRequest request;
  request.op = "ping";
  return exchange(std::move(request)).result;
}

HelperResponse HelperClient::exchange(HelperRequest request) {
  // Everything but the id is written before the lock is taken: base64 of file data is the slow
  // part of a large request and must not hold up other callers.
  std::string line = requestwriter::body(request);
  std::string answer;
  {
    std::lock_guard lock(requestLock_);
    if (nextID_ == std::numeric_limits<int64_t>::max()) {
      throw AdapterError::protocolError("request ids exhausted");
    }
    request.id = std::to_string(nextID_++);
    requestwriter::finish(line, request.id);
    if (inputClosed_) {
      throw std::system_error(EPIPE, std::system_category(), "writing to the helper");
    }
    if (!started_) {
      // Nothing would ever answer: the helper's ends of the pipes are still ours.
      throw std::system_error(ENOTCONN, std::system_category(), "the helper was not started");
    }
    writeAll(inputFd_, line);
    if (!output_->readLine(answer, json::paddingBytes())) {
      throw AdapterError::protocolError("helper closed stdout");
    }
  }
  // The answer line is fixed once read; decoding and the checks need no lock.
  HelperResponse response = json::decodeResponse(std::move(answer));
  if (response.id != request.id) {
    throw AdapterError::protocolError("response id " + response.id + " did not match request id " +
                                      request.id);
  }
  if (response.ok) return response;
  if (response.error) throw response.error->posixError();
  throw AdapterError::protocolError("unknown helper error");
}

}  // namespace vantu
