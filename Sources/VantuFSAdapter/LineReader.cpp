#include "VantuFSAdapter/LineReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace vantu {

LineReader::LineReader(int fd, WaitForInput waitForInput)
    : fd_(fd), waitForInput_(std::move(waitForInput)), buffer_(kBufferSize) {}

// Reads once, after waiting when the owner asked to, retrying on EINTR. Zero means end of stream.
size_t LineReader::readSome(char* into, size_t size) {
  if (waitForInput_) waitForInput_();
  while (true) {
    ssize_t count = ::read(fd_, into, size);
    if (count >= 0) return static_cast<size_t>(count);
    if (errno != EINTR) {
      throw std::system_error(errno, std::system_category(), "reading from the helper");
    }
  }
}

bool LineReader::readLine(std::string& line, size_t padding) {
  line.clear();
  while (true) {
    char* start = buffer_.data() + begin_;
    if (auto* newline = static_cast<char*>(std::memchr(start, '\n', end_ - begin_))) {
      size_t length = static_cast<size_t>(newline - start);
      line.reserve(length + padding);
      line.assign(start, length);
      begin_ += length + 1;
      return true;
    }
    if (begin_ == end_) {
      begin_ = end_ = 0;
      // What followed a huge line has been used up: give its room back.
      if (buffer_.size() > kKeptSize) std::vector<char>(kBufferSize).swap(buffer_);
    } else if (end_ == buffer_.size()) {
      if (begin_ == 0) return readLongLine(line, padding);
      // Make room by moving the partial line to the front.
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    size_t count = readSome(buffer_.data() + end_, buffer_.size() - end_);
    if (count == 0) {
      begin_ = end_ = 0;
      return false;
    }
    end_ += count;
  }
}

bool LineReader::readBytes(char* into, size_t size, size_t& done) {
  done = 0;
  const size_t buffered = std::min(size, end_ - begin_);
  std::memcpy(into, buffer_.data() + begin_, buffered);
  begin_ += buffered;
  done = buffered;
  while (done < size) {
    const size_t count = readSome(into + done, size - done);
    if (count == 0) return false;
    done += count;
  }
  return true;
}

bool LineReader::skipBytes(size_t size, size_t& done) {
  done = 0;
  while (done < size) {
    if (begin_ == end_) {
      // Read through the buffer, no further than the bytes to drop: what follows them is the
      // next line and stays in the stream.
      begin_ = end_ = 0;
      const size_t count = readSome(buffer_.data(), std::min(size - done, buffer_.size()));
      if (count == 0) return false;
      end_ = count;
    }
    const size_t dropped = std::min(size - done, end_ - begin_);
    begin_ += dropped;
    done += dropped;
  }
  return true;
}

// A line longer than the buffer: the rest is read straight into the line's own storage, so its
// bytes are copied once from the pipe and not again through the buffer. Whatever follows the
// newline goes back into the buffer.
bool LineReader::readLongLine(std::string& line, size_t padding) {
  // Room for a line as long as the last long one, its newline and what may follow it in the
  // same read, so that a run of equal reads never moves a line while it grows.
  // At least a buffer more than what is already here: what followed a huge line in its last read
  // may be more than the room the next line would otherwise start with.
  const size_t pending = end_ - begin_;
  line.reserve(std::max({lastLongLine_ + kBufferSize, 4 * kBufferSize, pending + kBufferSize}) +
               padding);
  line.assign(buffer_.data() + begin_, end_ - begin_);
  begin_ = end_ = 0;
  // The string's size runs ahead of what was read, so each byte of it is cleared once when it
  // grows, not again on every read. It runs at most kGrowthStep ahead: its room still doubles,
  // but room never written stays untouched and takes no memory, where clearing all of it would
  // make a 110 MiB line hold 128 MiB.
  size_t filled = line.size();
  line.resize(line.capacity() - padding);
  while (true) {
    if (filled == line.size()) {
      const size_t room = line.capacity() > padding ? line.capacity() - padding : 0;
      line.resize(room > filled ? std::min(room, filled + kGrowthStep) : filled + kGrowthStep);
    }
    size_t count = readSome(line.data() + filled, line.size() - filled);
    if (count == 0) {
      line.clear();
      return false;
    }
    auto* newline = static_cast<char*>(std::memchr(line.data() + filled, '\n', count));
    filled += count;
    if (newline == nullptr) continue;
    size_t length = static_cast<size_t>(newline - line.data());
    size_t after = filled - length - 1;
    if (after > buffer_.size()) buffer_.resize(after);
    std::memcpy(buffer_.data(), newline + 1, after);
    end_ = after;
    line.resize(length);
    if (line.capacity() < length + padding) line.reserve(length + padding);
    // A huge line is not taken as the measure of the next one: starting every later long line
    // with that much room would clear that much memory each time.
    lastLongLine_ = length <= kKeptSize ? length : 0;
    return true;
  }
}

}  // namespace vantu
