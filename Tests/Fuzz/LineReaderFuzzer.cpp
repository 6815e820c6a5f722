// Fuzzes LineReader on a real pipe that a writer thread fills in pieces whose sizes come from the
// input, so that lines break across reads at every place, and lines longer than the reader's
// buffer (stretched from a few input bytes) take its long-line path. Every line must come out
// as written, with room for the padding, and a last line without a newline must not come out.
#include <fuzzer/FuzzedDataProvider.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FuzzCheck.h"
#include "VantuFSAdapter/LineReader.h"

namespace {

using vantu::fuzz::require;

// Past the reader's 64 KiB buffer, so that a stretch can make a long line or a run of them; one
// in 256 is scaled up past the 4 MiB up to which the reader keeps a grown buffer.
constexpr size_t kLongestStretch = 300 * 1024;
constexpr size_t kHugeStretchScale = 20;
constexpr size_t kLongestNewlineRun = 4096;
constexpr size_t kLargestPiece = 192 * 1024;

struct Stream {
  std::string bytes;
  std::vector<size_t> pieces;  // write sizes, used in turn; none: all at once
  size_t padding = 0;
  bool reuseLine = false;  // read every line into the same string, as a long-lived caller might
};

// Controls come from the input's end and the stream's bytes from the rest, so a seed is a
// transcript of real helper lines with a few control bytes after it.
Stream streamFrom(FuzzedDataProvider& input) {
  Stream stream;
  stream.padding = input.ConsumeIntegralInRange<size_t>(0, 128);
  stream.reuseLine = input.ConsumeBool();
  const size_t pieceCount = input.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < pieceCount; ++i) {
    stream.pieces.push_back(input.ConsumeIntegralInRange<size_t>(1, kLargestPiece));
  }
  struct Stretch {
    size_t at;
    size_t length;
    char byte;
  };
  std::vector<Stretch> stretches(input.ConsumeIntegralInRange<size_t>(0, 3));
  for (Stretch& stretch : stretches) {
    stretch.at = input.ConsumeIntegral<size_t>();
    stretch.length = input.ConsumeIntegralInRange<size_t>(0, kLongestStretch);
    // An input that runs out gives zeros, so the rare case is the largest value.
    if (input.ConsumeIntegral<uint8_t>() == 255) stretch.length *= kHugeStretchScale;
    stretch.byte = input.ConsumeIntegral<char>();
    // A stretch of newlines is a run of empty lines, each a call of its own: a short run shows
    // all there is, and a long one would spend the run's time in calls.
    if (stretch.byte == '\n') stretch.length %= kLongestNewlineRun;
  }
  stream.bytes = input.ConsumeRemainingBytesAsString();
  for (const Stretch& stretch : stretches) {
    stream.bytes.insert(stretch.at % (stream.bytes.size() + 1), stretch.length, stretch.byte);
  }
  return stream;
}

void writeAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    require(written > 0, "writing to the pipe");
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

// Each piece is written once the reader has taken the one before, so that the reader's reads
// end where the pieces end instead of wherever the scheduler lets them. After a bounded number
// of pieces the rest goes at once, so that tiny pieces of a long stretch do not stall the run.
void writeInPieces(int fd, const Stream& stream) {
  constexpr size_t kMostPieces = 256;
  size_t done = 0;
  for (size_t turn = 0; done < stream.bytes.size(); ++turn) {
    size_t piece = stream.bytes.size() - done;
    if (!stream.pieces.empty() && turn < kMostPieces) {
      piece = std::min(piece, stream.pieces[turn % stream.pieces.size()]);
    }
    writeAll(fd, stream.bytes.data() + done, piece);
    done += piece;
    int unread = 0;
    while (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) sched_yield();
  }
  ::close(fd);
}

void readAndCompare(int fd, const Stream& stream) {
  vantu::LineReader reader(fd);
  const std::string_view bytes(stream.bytes);
  std::string reused;
  size_t start = 0;
  while (true) {
    std::string fresh;
    std::string& line = stream.reuseLine ? reused : fresh;
    const bool got = reader.readLine(line, stream.padding);
    const size_t newline = bytes.find('\n', start);
    if (newline == std::string_view::npos) {
      require(!got, "no line past the last newline");
      require(!reader.readLine(line, stream.padding), "the end stays the end");
      return;
    }
    require(got, "every line ended by a newline comes out");
    require(line == bytes.substr(start, newline - start), "the line as written");
    require(line.capacity() >= line.size() + stream.padding, "room for the padding");
    start = newline + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const Stream stream = streamFrom(input);
  int fds[2];
  require(::pipe(fds) == 0, "making a pipe");
  std::thread writer(writeInPieces, fds[1], std::cref(stream));
  readAndCompare(fds[0], stream);
  writer.join();
  ::close(fds[0]);
  return 0;
}
