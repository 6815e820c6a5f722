// The exchange trace: file data shown by its length only, the lines in order with their marks,
// and a trace file that is private to its owner and never followed through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include "VantuFSAdapter/ExchangeTrace.h"

namespace vantu {
namespace {

TEST(ExchangeTrace, FileDataIsShownByItsDecodedLengthOnly) {
  struct Case {
    const char* line;
    const char* shown;
  };
  const Case cases[] = {
      // As vantufs writes a write request: slashes escaped, padding at the end.
      {R"({"op":"write","handle":3,"offset":0,"dataBase64":"aGVsbG8\/d29ybGQ=","id":"9"})",
       R"({"op":"write","handle":3,"offset":0,"dataBase64":"<11 bytes>","id":"9"})"},
      {R"({"id":"6","ok":true,"dataBase64":"AAEC"})",
       R"({"id":"6","ok":true,"dataBase64":"<3 bytes>"})"},
      {R"({"id":"6","ok":true,"dataBase64":""})",
       R"({"id":"6","ok":true,"dataBase64":"<0 bytes>"})"},
      // A helper that writes spaces, and one that escapes a slash as \u002F.
      {R"({"id":"6", "dataBase64": "QUI=" , "ok":true})",
       R"({"id":"6", "dataBase64": "<2 bytes>" , "ok":true})"},
      {R"({"id":"6","dataBase64":"QUJD\u002FA=="})", R"({"id":"6","dataBase64":"<4 bytes>"})"},
      // The key as text inside a string is only text.
      {R"({"op":"getattr","path":"\/\"dataBase64\":\"x","id":"2"})",
       R"({"op":"getattr","path":"\/\"dataBase64\":\"x","id":"2"})"},
      // A cut line (an excerpt of a skipped one) hides what it has of the data.
      {R"({"id":"4","ok":true,"dataBase64":"QUJDREVG)",
       R"({"id":"4","ok":true,"dataBase64":"<6 bytes>")"},
      // Binary data: the line says the count; nothing is hidden.
      {R"({"op":"write","handle":3,"offset":0,"dataLength":4096,"id":"8"})",
       R"({"op":"write","handle":3,"offset":0,"dataLength":4096,"id":"8"})"},
      {"console noise\x1b[2J\xff", "console noise\\x1B[2J\\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExchangeTrace::withoutData(c.line), c.shown) << c.line;
}

class ExchangeTraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/exchange-trace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + directory_).c_str()); }

  std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string directory_;
};

TEST_F(ExchangeTraceFile, RecordsEachLineWithItsTimeAndMarkAndAppends) {
  const std::string path = directory_ + "/trace";
  {
    auto trace = ExchangeTrace::open(path);
    trace->request("{\"op\":\"ping\",\"id\":\"1\"}\n");
    trace->answer("{\"id\":\"1\",\"ok\":true}", std::chrono::microseconds(1500));
    trace->skipped("a line that is not a response", "console noise");
    trace->note("helper exited with status 0");
  }
  ExchangeTrace::open(path)->note("second run");
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";
  const std::regex expected(stamp + R"(> \{"op":"ping","id":"1"\}\n)" + stamp +
                            R"(< 1\.500 ms \{"id":"1","ok":true\}\n)" + stamp +
                            R"(# skipped a line that is not a response: console noise\n)" + stamp +
                            R"(# helper exited with status 0\n)" + stamp + R"(# second run\n)");
  const std::string written = contents(path);
  EXPECT_TRUE(std::regex_match(written, expected)) << written;
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(ExchangeTraceFile, RefusesALinkAndWhatIsNotAFile) {
  const std::string target = directory_ + "/target";
  std::ofstream(target) << "kept\n";
  ASSERT_EQ(symlink(target.c_str(), (directory_ + "/link").c_str()), 0);
  // A hard link is another name of the target: appending to it would change the target.
  ASSERT_EQ(link(target.c_str(), (directory_ + "/hard-link").c_str()), 0);
  ASSERT_EQ(mkfifo((directory_ + "/fifo").c_str(), 0600), 0);
  for (const std::string name : {"link", "hard-link", "fifo", "missing-directory/trace"}) {
    try {
      ExchangeTrace::open(directory_ + "/" + name);
      ADD_FAILURE() << name << " was opened";
    } catch (const std::system_error& error) {
      EXPECT_NE(std::string(error.what()).find("cannot open the trace file " + directory_),
                std::string::npos)
          << error.what();
    }
  }
  EXPECT_EQ(contents(target), "kept\n");
}

}  // namespace
}  // namespace vantu
