// The checks of "concurrent": many requests written without waiting for answers, answered in any
// order. Every answer must come once, under its own id, with its own request's result: reads at
// different offsets of one file tell a result given under the wrong id.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "HelperCheck/HelperChecker.h"
#include "HelperCheck/TestData.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/Base64.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/RequestWriter.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace vantu::helpercheck {
namespace {

using R = Reliance;

const std::string kFile = "/check/concurrent.bin";
constexpr int64_t kFileSize = 4096;
constexpr int64_t kReadLength = 64;
// vantufs keeps no more in flight than this, whatever a helper offers.
constexpr int64_t kMostInFlight = 256;

// Request k of a flight on a file of `size` bytes: every third a getattr of the file, the others
// reads at offsets that differ from one request to the next.
int64_t readLengthOf(int64_t size) { return std::min(kReadLength, size); }
int64_t offsetOf(size_t k, int64_t size) {
  const int64_t room = size - readLengthOf(size);
  return room > 0 ? static_cast<int64_t>(k * 37 % static_cast<size_t>(room)) : 0;
}
bool isGetattr(size_t k) { return k % 3 == 2; }

// What is wrong with the answer to request k, or "" when nothing is.
std::string problemOf(size_t k, const Flight::Answer& answer, const std::string& path,
                      std::span<const uint8_t> all) {
  std::string padded;
  padded.reserve(answer.line.size() + json::paddingBytes());
  padded.assign(answer.line);
  HelperResponse response;
  try {
    response = json::decodeResponse(std::move(padded));
  } catch (const JSONDecodingError& error) {
    return "an answer vantufs can decode (it says: " + error.message() + ")";
  }
  if (!response.ok) return "success: \"ok\":true";
  const auto size = static_cast<int64_t>(all.size());
  if (isGetattr(k)) {
    try {
      const VantuFileStat stat = results::fileStat(response.result.value_or(JSONValue()));
      if (stat.path == path && stat.size == size) return "";
    } catch (const AdapterError&) {
    }
    return "the status record of " + path + " (" + std::to_string(size) + " bytes)";
  }
  const auto from = all.begin() + offsetOf(k, size);
  const std::optional<std::vector<uint8_t>> bytes =
      response.dataBase64 ? base64::decode(*response.dataBase64) : std::nullopt;
  if (bytes && std::equal(bytes->begin(), bytes->end(), from, from + readLengthOf(size))) return "";
  return "the " + std::to_string(readLengthOf(size)) + " bytes at offset " +
         std::to_string(offsetOf(k, size)) + " in \"dataBase64\", this request's own";
}

}  // namespace

void HelperChecker::checkConcurrent() {
  const std::vector<uint8_t> bytes = patternBytes(kFileSize, 20);
  if (!makeFile(kFile, bytes, R::concurrentAllAnswered)) return;
  checkConcurrentOn(kFile, bytes);
}

void HelperChecker::checkConcurrentOn(const std::string& path, std::span<const uint8_t> bytes) {
  const std::optional<int64_t> handle = open(path, {"read"}, R::concurrentAllAnswered);
  if (!handle) return;
  const auto window = static_cast<size_t>(std::min(concurrency_, kMostInFlight));
  // All at once, then many more than the helper serves at once, each written as soon as an answer
  // leaves room: the helper's input never runs dry, so requests wait for it.
  const FlightFile file{path, bytes, *handle};
  checkFlight(R::concurrentAllAnswered, window, window, file);
  checkFlight(R::concurrentNothingLost, 1000, window, file);
  release(*handle);
}

void HelperChecker::checkFlight(Reliance reliance, size_t count, size_t window,
                                const FlightFile& file) {
  const auto size = static_cast<int64_t>(file.bytes.size());
  std::vector<std::pair<std::string, std::string>> requests;
  requests.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    const HelperRequest request = isGetattr(k) ? HelperRequest{.op = "getattr", .path = file.path}
                                               : HelperRequest{.op = "read",
                                                               .handle = file.handle,
                                                               .offset = offsetOf(k, size),
                                                               .length = readLengthOf(size)};
    std::string line = requestwriter::body(request);
    const std::string id = std::to_string(nextId_++);
    requestwriter::finish(line, id);
    requests.emplace_back(id, std::move(line));
  }
  const std::string first =
      shownLine(requests.front().second.substr(0, requests.front().second.size() - 1));
  const std::string sent = std::to_string(count) + " requests, at most " + std::to_string(window) +
                           " unanswered, the first " + first;
  const Flight flight = session_.exchangeMany(requests, window);

  for (size_t i = 0; i < flight.strayCount; ++i) {
    report_.failed(R::onlyAnswersOnOutput,
                   {sent, shownLine(flight.strayLines[std::min(i, flight.strayLines.size() - 1)]),
                    "answers and nothing else (logs go to standard error)"});
  }
  if (flight.end != Exchange::End::answered) {
    report_.failed(reliance, {sent, flight.endText,
                              "an answer to each within " + secondsText(session_.limit()) +
                                  " of the one before"});
    report_.setStopped("the helper stopped answering");
    throw Stopped{};
  }
  report_.held(reliance);
  if (!std::is_sorted(flight.arrival.begin(), flight.arrival.end(),
                      [](const std::string& a, const std::string& b) {
                        return std::stoll(a) < std::stoll(b);
                      })) {
    report_.note(reliance, "answered out of order");
  }

  bool eachOnce = true;
  for (const std::string& line : flight.repeated) {
    eachOnce = false;
    report_.failed(R::concurrentEachOnce,
                   {sent, shownLine(line), "one answer to each request, not a second one"});
  }
  for (const std::string& line : flight.notInFlight) {
    eachOnce = false;
    report_.failed(R::concurrentEachOnce,
                   {sent, shownLine(line), "answers only to requests in flight"});
  }
  for (size_t k = 0; k < count; ++k) {
    const Flight::Answer& answer = flight.answers.at(requests[k].first);
    const std::string problem = problemOf(k, answer, file.path, file.bytes);
    if (problem.empty()) continue;
    eachOnce = false;
    report_.failed(R::concurrentEachOnce,
                   {shownLine(requests[k].second.substr(0, requests[k].second.size() - 1)),
                    shownLine(answer.line), problem});
  }
  if (eachOnce) report_.held(R::concurrentEachOnce);
}

}  // namespace vantu::helpercheck
