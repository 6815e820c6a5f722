/*
 * Gathers what poll and read deliver from one descriptor and cuts it into lines or counted runs of
 * bytes. The public readers use what buffer_ holds first and call fill only when that is too
 * little, so bytes that came along behind one line serve the next call. Taking bytes only moves
 * begin_, and the next fill drops them. A deadline is one moment shared by all the fills of a
 * call.
 */
#include "HelperCheck/OutputReader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "VantuFSAdapter/JSONReader.h"

namespace vantu::helpercheck {
namespace {

constexpr size_t kReadSize = 256 * 1024;

// Milliseconds left until the deadline, rounded up so that a wait never ends early.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  // Never negative, which poll would take as waiting without end. With 0, output already there is
  // still picked up.
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

OutputReader::Status OutputReader::fill(Clock::time_point deadline) {
  for (;;) {
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = poll(&waiting, 1, millisecondsUntil(deadline));
    // The wait is worked out again from the deadline, so signals cannot stretch it.
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Status::timedOut;
    if (ready < 0) return Status::ended;
    // What was taken goes, so the buffer holds no more than one line and one read.
    buffer_.erase(0, begin_);
    begin_ = 0;
    const size_t old = buffer_.size();
    buffer_.resize(old + kReadSize);
    const ssize_t got = read(fd_, buffer_.data() + old, kReadSize);
    // Cuts off the unused part of the enlarged buffer; a failed read returns -1 and counts as 0
    // bytes.
    buffer_.resize(old + std::max<ssize_t>(got, 0));
    if (got > 0) return Status::done;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return Status::ended;
  }
}

OutputReader::Status OutputReader::readLine(std::string& line, Clock::time_point deadline) {
  size_t scanned = 0;  // bytes after begin_ already known to hold no newline
  for (;;) {
    // Taken anew on each turn, since fill may move the buffer's storage.
    const char* start = buffer_.data() + begin_;
    const void* newline = std::memchr(start + scanned, '\n', available() - scanned);
    if (newline != nullptr) {
      const size_t length = static_cast<const char*>(newline) - start;
      line.assign(start, length);
      begin_ += length + 1;
      return Status::done;
    }
    // Counted from begin_, so it still holds after fill has moved begin_ to 0.
    scanned = available();
    if (scanned > kLongestLine) return Status::tooLong;
    const Status filled = fill(deadline);
    if (filled != Status::done) return filled;
  }
}

OutputReader::Status OutputReader::readLineAndBytes(std::string& line,
                                                    std::optional<std::vector<uint8_t>>& bytes,
                                                    std::string& problem,
                                                    Clock::time_point deadline) {
  bytes.reset();
  const Status status = readLine(line, deadline);
  if (status != Status::done) return status;
  const json::AnnouncedBytes announced = json::announcedBytes(line);
  switch (announced.kind) {
    case json::AnnouncedBytes::Kind::none:
      return Status::done;
    case json::AnnouncedBytes::Kind::unreadable:
      problem = announced.problem;
      return Status::outOfStep;
    case json::AnnouncedBytes::Kind::counted:
      break;
  }
  // Set even for a count of 0, unlike a line that counts none. If readBytes stops early, the line
  // is already taken and this stays empty.
  bytes.emplace();
  return readBytes(static_cast<size_t>(announced.count), *bytes, deadline);
}

OutputReader::Status OutputReader::readBytes(size_t count, std::vector<uint8_t>& bytes,
                                             Clock::time_point deadline) {
  while (available() < count) {
    const Status filled = fill(deadline);
    if (filled != Status::done) return filled;
  }
  const auto* start = reinterpret_cast<const uint8_t*>(buffer_.data() + begin_);
  bytes.assign(start, start + count);
  begin_ += count;
  return Status::done;
}

bool OutputReader::takeWaiting(std::string& bytes, Clock::time_point deadline) {
  // Bytes left behind the last line count at once, without a wait.
  if (available() == 0 && fill(deadline) != Status::done) return false;
  bytes.assign(buffer_, begin_);
  begin_ = buffer_.size();
  return true;
}

}  // namespace vantu::helpercheck
