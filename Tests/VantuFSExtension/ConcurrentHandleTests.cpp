// A volume whose helper takes requests at once ("concurrent"): the release of a handle is never
// sent while a read, write or flush of it is unanswered, and nothing uses a handle after its
// release was sent. The peer holds back the answer of the I/O under test until the test sends it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Support/ScriptedHelperPeer.h"
#include "Tests/VantuFSExtension/ScriptedHelperTable.h"
#include "Tests/VantuFSExtension/VolumeHarness.h"

namespace vantu::testing {
namespace {

HelperExtensions concurrent() {
  HelperExtensions extensions;
  extensions.concurrent = true;
  extensions.concurrency = 8;
  return extensions;
}

// Answers every request at once except those of the held operation, whose answers the test sends.
class HoldingPeer {
 public:
  explicit HoldingPeer(std::string heldOp) : heldOp_(std::move(heldOp)) {}

  ScriptedHelperPeer peer{[this](const std::string&, const JSONValue& request) {
    const std::string op = opOf(request);
    std::lock_guard lock(mutex_);
    if (op == heldOp_ && holding_) {
      held_.push_back(idOf(request));
      return std::string();
    }
    if (op == "open") return okLine(request, "{\"handle\":" + std::to_string(nextHandle_++) + "}");
    if (op == "read") return answerLine(op, idOf(request));
    if (op == "statfs") return okLine(request, "{}");
    return okLine(request);
  }};

  static std::string answerLine(const std::string& op, const std::string& id) {
    // "data", for a read.
    if (op == "read") return "{\"id\":\"" + id + "\",\"ok\":true,\"dataBase64\":\"ZGF0YQ==\"}\n";
    return "{\"id\":\"" + id + "\",\"ok\":true}\n";
  }
  // Sends the answers held so far, and answers at once from now on.
  void answerHeld() {
    std::vector<std::string> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
      holding_ = false;
    }
    for (const std::string& id : held) peer.send(answerLine(heldOp_, id));
  }
  std::vector<std::string> requests() const { return summaries(peer.requests()); }

 private:
  std::string heldOp_;
  std::mutex mutex_;
  bool holding_ = true;
  std::vector<std::string> held_;
  int64_t nextHandle_ = 1;
};

TEST(ConcurrentHandles, AReleaseWaitsForTheHandlesIOInFlight) {
  struct Case {
    std::string heldOp;
    std::vector<std::string> before;  // the requests up to the held one
  };
  const std::vector<Case> cases = {
      {"read", {"open /f read", "read 1 0 4"}},
      {"write", {"open /f write,create", "write 1 0 4"}},
      {"flush", {"open /f write,create", "write 1 0 4", "flush 1"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.heldOp);
    HoldingPeer helper(test.heldOp);
    VolumeDriver driver(
        makeVolume(std::shared_ptr<HelperClient>(helper.peer.makeClient()), concurrent()));
    const fskit::FSItemPtr file = VolumeDriver::fileItem("/f", 4);
    std::thread io([&] {
      if (test.heldOp == "read") {
        EXPECT_EQ(driver.read(file, 0, 4, 4).bytes, "data");
      } else if (test.heldOp == "write") {
        EXPECT_EQ(driver.write(file, 0, "abcd").count, 4);
      } else {
        EXPECT_EQ(driver.write(file, 0, "abcd").count, 4);
        EXPECT_FALSE(driver.synchronize());
      }
    });
    ASSERT_TRUE(helper.peer.waitForRequests(test.before.size()));
    // The close answers at once; its release waits for the held answer.
    EXPECT_FALSE(driver.close(file, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(helper.requests(), test.before);
    helper.answerHeld();
    io.join();
    // The release goes out as soon as the held answer is in (before synchronize's statfs).
    std::vector<std::string> expected = test.before;
    expected.push_back("release 1");
    if (test.heldOp == "flush") expected.push_back("statfs");
    ASSERT_TRUE(helper.peer.waitForRequests(expected.size()));
    EXPECT_EQ(helper.requests(), expected);
    // Nothing uses the released handle: the next read opens its own.
    EXPECT_EQ(driver.read(file, 0, 4, 4).bytes, "data");
    const std::vector<std::string> all = helper.requests();
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{"open /f read", "read 2 0 4"}));
    driver.unmount();
  }
}

}  // namespace
}  // namespace vantu::testing
