// Reads a helper's standard output exactly as it comes, lines and counted raw bytes, never
// waiting past a deadline, so that a helper that stops answering is a finding, not a hang. Used
// by the one thread of a check; does not own the descriptor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantu::helpercheck {

using Clock = std::chrono::steady_clock;

class OutputReader {
 public:
  enum class Status {
    done,
    timedOut,   // the deadline passed first; what was read stays for the next call
    ended,      // the output ended (or failed) first
    tooLong,    // a line longer than kLongestLine: no answer of the protocol is that long
    outOfStep,  // a line whose "dataLength" cannot be read: where the next line starts is unknown
  };

  static constexpr size_t kLongestLine = 64 << 20;

  explicit OutputReader(int fd) : fd_(fd) {}

  // The next line, without its newline.
  Status readLine(std::string& line, Clock::time_point deadline);
  // The next line of a helper that uses "binary-data", and the raw bytes it counts, whatever the
  // line is (json::announcedBytes decides): `bytes` is empty when it counts none. outOfStep when
  // the count cannot be read, with `problem` saying why; nothing more is read then.
  Status readLineAndBytes(std::string& line, std::optional<std::vector<uint8_t>>& bytes,
                          std::string& problem, Clock::time_point deadline);
  // Exactly `count` bytes, whatever they hold.
  Status readBytes(size_t count, std::vector<uint8_t>& bytes, Clock::time_point deadline);
  // Waits until some output is there or the deadline passes; true when some is, and then takes
  // what came (for reporting bytes that should not be there).
  bool takeWaiting(std::string& bytes, Clock::time_point deadline);

 private:
  // Reads more into the buffer: done, timedOut or ended.
  Status fill(Clock::time_point deadline);
  size_t available() const { return buffer_.size() - begin_; }

  int fd_;
  std::string buffer_;  // unread bytes are buffer_[begin_, end)
  size_t begin_ = 0;
};

}  // namespace vantu::helpercheck
