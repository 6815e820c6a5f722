// Reads the helper's output one line at a time through a buffer, keeping the bytes after each
// newline for the next line. Not thread-safe: the client calls it only under its request lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantu {

class LineReader {
 public:
  // Reads from fd, which the reader does not own.
  explicit LineReader(int fd);

  // The next line without its newline (a carriage return before it stays), in a string with room
  // for `padding` spare bytes past its end. False when the stream ends first; the partial line
  // is then dropped. Read errors throw std::system_error.
  bool readLine(std::string& line, size_t padding);

 private:
  bool readLongLine(std::string& line, size_t padding);

  static constexpr size_t kBufferSize = 64 * 1024;
  int fd_;
  std::vector<char> buffer_;  // grows only to keep what followed a long line
  size_t begin_ = 0;          // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  // The length of the last line that outgrew the buffer: the next long line (the next read of
  // the same size, typically) starts with that much room and more.
  size_t lastLongLine_ = 0;
};

}  // namespace vantu
