// The check's reading of a helper's output: lines and counted raw bytes exactly as written,
// across reads, and a deadline that ends a wait without losing what came.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HelperCheck/OutputReader.h"
#include "Platform/FileDescriptors.h"

namespace vantu::helpercheck {
namespace {

using Status = OutputReader::Status;

class OutputReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { pipe_ = platform::makePipe("test pipe"); }
  void TearDown() override {
    platform::closeQuietly(pipe_.readEnd);
    platform::closeQuietly(pipe_.writeEnd);
  }
  void send(std::string_view bytes) { platform::writeAll(pipe_.writeEnd, bytes, "test write"); }
  void endOutput() {
    close(pipe_.writeEnd);
    pipe_.writeEnd = -1;
  }
  static Clock::time_point soon() { return Clock::now() + std::chrono::milliseconds(50); }

  platform::Pipe pipe_;
};

TEST_F(OutputReaderTest, LinesSplitAndJoinedAcrossWritesComeOutWhole) {
  OutputReader reader(pipe_.readEnd);
  std::string line;
  send("{\"id\":\"1\"");
  EXPECT_EQ(reader.readLine(line, soon()), Status::timedOut);
  send(",\"ok\":true}\r\nsecond\n\nthird");
  ASSERT_EQ(reader.readLine(line, soon()), Status::done);
  EXPECT_EQ(line, "{\"id\":\"1\",\"ok\":true}\r");  // a carriage return is the line's own byte
  ASSERT_EQ(reader.readLine(line, soon()), Status::done);
  EXPECT_EQ(line, "second");
  ASSERT_EQ(reader.readLine(line, soon()), Status::done);
  EXPECT_EQ(line, "");
  endOutput();
  EXPECT_EQ(reader.readLine(line, soon()), Status::ended);
  std::string rest;
  ASSERT_TRUE(reader.takeWaiting(rest, soon()));
  EXPECT_EQ(rest, "third");
}

TEST_F(OutputReaderTest, RawBytesAfterALineAreCountedNotSplitAtNewlines) {
  OutputReader reader(pipe_.readEnd);
  const std::string raw("a\nb\0\n\xFF", 6);
  send("{\"dataLength\":6}\n" + raw + "{\"next\":1}\n");
  std::string line;
  ASSERT_EQ(reader.readLine(line, soon()), Status::done);
  EXPECT_EQ(line, "{\"dataLength\":6}");
  std::vector<uint8_t> bytes;
  ASSERT_EQ(reader.readBytes(6, bytes, soon()), Status::done);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), raw);
  ASSERT_EQ(reader.readLine(line, soon()), Status::done);
  EXPECT_EQ(line, "{\"next\":1}");
  // Fewer bytes than counted: the wait ends at the deadline, and nothing is lost.
  send("xy");
  EXPECT_EQ(reader.readBytes(3, bytes, soon()), Status::timedOut);
  send("z");
  ASSERT_EQ(reader.readBytes(3, bytes, soon()), Status::done);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xyz");
}

// With "binary-data" the bytes a line counts are taken with it, whatever the line is, so that a
// forged answer among them is never read as a line; a count that cannot be read stops the
// reading there.
TEST_F(OutputReaderTest, TheBytesALineCountsAreTakenWhateverTheLineIs) {
  const std::string forged = "{\"id\":\"2\",\"ok\":true}\n";
  const std::string count = std::to_string(forged.size());
  struct Case {
    std::string line;
    bool outOfStep;
  };
  const std::vector<Case> cases = {
      {R"({"id":"77","ok":true,"dataLength":)" + count + "}", false},
      {R"({"id":"1","ok":false,"error":{"message":"no"},"dataLength":)" + count + "}", false},
      {R"({"id":1,"dataLength":)" + count + "}", false},
      {R"({"id":"1","ok":true,"dataLength":-)" + count + "}", true},
      {R"({"id":"1","ok":true,"dataLength":1.5})", true},
      {R"({"id":"1","dataLength":)" + count + ",\"x\":\"\xff\"}", true},
      {R"({"id":"1","dataLength":)" + count + ",\"x\":\"" + std::string(1, '\0') + "\"}", true},
      {R"({"id":"1","dataLength":)" + count + ",\"x\":" + std::string(300, '[') +
           std::string(300, ']') + "}",
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.line);
    platform::Pipe pipe = platform::makePipe("test pipe");
    OutputReader reader(pipe.readEnd);
    platform::writeAll(pipe.writeEnd, test.line + "\n" + forged + "{\"id\":\"2\",\"real\":1}\n",
                       "test write");
    std::string line;
    std::optional<std::vector<uint8_t>> bytes;
    std::string problem;
    const Status status = reader.readLineAndBytes(line, bytes, problem, soon());
    if (test.outOfStep) {
      EXPECT_EQ(status, Status::outOfStep);
      EXPECT_FALSE(problem.empty());
    } else {
      ASSERT_EQ(status, Status::done);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), forged);
      ASSERT_EQ(reader.readLineAndBytes(line, bytes, problem, soon()), Status::done);
      EXPECT_EQ(line, "{\"id\":\"2\",\"real\":1}");
      EXPECT_FALSE(bytes.has_value());
    }
    platform::closeQuietly(pipe.readEnd);
    platform::closeQuietly(pipe.writeEnd);
  }
  // A line that is no JSON and does not name the count is a stray line with no bytes after it.
  OutputReader reader(pipe_.readEnd);
  send("console output\n");
  std::string line;
  std::optional<std::vector<uint8_t>> bytes;
  std::string problem;
  ASSERT_EQ(reader.readLineAndBytes(line, bytes, problem, soon()), Status::done);
  EXPECT_EQ(line, "console output");
  EXPECT_FALSE(bytes.has_value());
}

TEST_F(OutputReaderTest, ALongLineAcrossManyReadsAndNothingWaitingAreToldApart) {
  OutputReader reader(pipe_.readEnd);
  std::string waiting;
  EXPECT_FALSE(reader.takeWaiting(waiting, soon()));
  const std::string longLine(3 << 20, 'x');
  std::string line;
  // Written while the pipe drains, in many pieces: the reader must not stop short.
  std::thread writer([&] { send(longLine + "\n"); });
  const Status status = reader.readLine(line, Clock::now() + std::chrono::seconds(10));
  writer.join();
  ASSERT_EQ(status, Status::done);
  EXPECT_EQ(line.size(), longLine.size());
  EXPECT_TRUE(line == longLine);
}

}  // namespace
}  // namespace vantu::helpercheck
