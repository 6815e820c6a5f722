// Reads the helper's output one line at a time through a buffer, keeping the bytes after each
// newline for the next line, and raw runs of bytes that follow a line (file data) straight into
// the caller's memory. Not thread-safe: the client calls it only under its request lock.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vantu {

class LineReader {
 public:
  // Called before each read from the descriptor: returns once it is readable, or throws to end
  // the read (the bytes of a line read so far then stay in the reader or are dropped).
  using WaitForInput = std::function<void()>;

  // Reads from fd, which the reader does not own; without waitForInput, reads simply block.
  explicit LineReader(int fd, WaitForInput waitForInput = {});

  // The next line without its newline (a carriage return before it stays), in a string with room
  // for `padding` spare bytes past its end. False when the stream ends first; the partial line
  // is then dropped. Read errors throw std::system_error.
  bool readLine(std::string& line, size_t padding);

  // Exactly `size` raw bytes into `into`: those already buffered first, then straight from the
  // descriptor, never reading past them. `done` counts the bytes delivered so far, also when a
  // wait or a read throws, so that the caller knows how many of them are still to come. False
  // when the stream ends first.
  bool readBytes(char* into, size_t size, size_t& done);
  // The same, with the bytes dropped.
  bool skipBytes(size_t size, size_t& done);

 private:
  bool readLongLine(std::string& line, size_t padding);

  size_t readSome(char* into, size_t size);

  static constexpr size_t kBufferSize = 64 * 1024;
  // Larger buffers are given back once used, so one huge line does not stay held; lines up to
  // this length are remembered as the size to start the next long line with.
  static constexpr size_t kKeptSize = 4 * 1024 * 1024;
  // How far a long line's string is cleared ahead of the bytes read into it.
  static constexpr size_t kGrowthStep = 1024 * 1024;
  int fd_;
  WaitForInput waitForInput_;
  std::vector<char> buffer_;  // grows only to keep what followed a long line
  size_t begin_ = 0;          // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  // The length of the last line that outgrew the buffer: the next long line (the next read of
  // the same size, typically) starts with that much room and more.
  size_t lastLongLine_ = 0;
};

}  // namespace vantu
