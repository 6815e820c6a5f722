// Reads served from the helper's own descriptor ("shared-descriptors", VantuLocalReads.cpp)
// against a scripted helper that plays a process of its own: this test process, whose
// descriptors its open answers name. Which offers and descriptors are taken, which are left to
// exchanges, and the answers a local read gives.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "Tests/VantuFSExtension/VolumeOperationFixture.h"

namespace vantu::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace platform::darwin;
using Table = ScriptedHelperTable;

size_t openDescriptorCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

class LocalReadsTest : public ::testing::Test {
 protected:
  LocalReadsTest() {
    directory = std::filesystem::temp_directory_path() /
                ("vantu-local-reads-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory);
    file = (directory / "f").string();
    std::ofstream(file) << "0123456789";
  }
  ~LocalReadsTest() override {
    driver.reset();
    volume.reset();
    peer.reset();
    for (int fd : opened) close(fd);
    std::filesystem::remove_all(directory);
  }

  // A volume whose helper offers "shared-descriptors" naming `offeredProcess`, while the process
  // behind the scripted peer is `peerProcess` (this one unless told otherwise).
  void load(int64_t offeredProcess, pid_t peerProcess = getpid()) {
    driver.reset();
    volume.reset();
    peer = std::make_unique<ScriptedHelperPeer>(table.responder());
    std::shared_ptr<HelperClient> client(peer->makeClient());
    client->setPeerProcess(peerProcess);
    volume = makeVolume(
        client, HelperExtensions{
                    .openRecord = true, .sharedDescriptors = true, .processId = offeredProcess});
    driver.emplace(volume);
  }
  // The open answer for /f names `fd`, with `record` (JSON) beside it where given.
  void answerOpenWith(int fd, const std::string& record = "") {
    opened.push_back(fd);
    table.on("open", "/f",
             Table::ok("{\"handle\":1," + (record.empty() ? "" : "\"record\":" + record + ",") +
                       "\"descriptor\":" + std::to_string(fd) + "}"));
    table.on("read", "/f", Table::contents("0123456789"));
  }
  std::string fileRecord(std::optional<uint64_t> fileId) const {
    std::string record = Table::fileRecord("/f", 10);
    if (fileId) record.insert(record.size() - 1, ",\"fileId\":" + std::to_string(*fileId));
    return record;
  }
  uint64_t inode() const {
    struct stat status {};
    stat(file.c_str(), &status);
    return status.st_ino;
  }
  size_t readsSent() const {
    size_t count = 0;
    for (const std::string& request : summaries(peer->requests())) {
      if (request.starts_with("read ")) ++count;
    }
    return count;
  }

  std::filesystem::path directory;
  std::string file;
  std::vector<int> opened;
  LogCapture logs;
  ScriptedHelperTable table;
  std::unique_ptr<ScriptedHelperPeer> peer;  // one for each load()
  std::shared_ptr<VantuVolume> volume;
  std::optional<VolumeDriver> driver;
};

TEST_F(LocalReadsTest, ReadsOfANamedReadableFileAreServedWithoutAnExchange) {
  load(getpid());
  answerOpenWith(open(file.c_str(), O_RDONLY), fileRecord(inode()));
  const auto item = VolumeDriver::fileItem("/f");
  struct Case {
    int64_t offset, length, buffer;
    std::string bytes;
  } cases[] = {
      {0, 4, 4, "0123"},
      {2, 100, 5, "23456"},  // no more than the buffer holds
      {7, 10, 10, "789"},    // short at the end of the file
      {10, 4, 4, ""},        // at the end
      {1000, 4, 4, ""},      // past it
      {INT64_MAX - 1, 8, 8, ""},
  };
  for (const Case& c : cases) {
    const ReadResult read = driver->read(item, c.offset, c.length, c.buffer);
    EXPECT_FALSE(read.error) << c.offset;
    EXPECT_EQ(read.bytes, c.bytes) << c.offset;
    EXPECT_EQ(read.count, static_cast<int64_t>(c.bytes.size())) << c.offset;
  }
  // A change of the file through anyone else (the helper's writes) is seen by the next read.
  std::ofstream(file, std::ios::in | std::ios::out) << "ab";
  EXPECT_EQ(driver->read(item, 0, 3, 3).bytes, "ab2");
  EXPECT_THAT(summaries(peer->requests()), ElementsAre("open /f read"));
}

TEST_F(LocalReadsTest, TheCopyIsClosedBeforeTheReleaseIsSent) {
  load(getpid());
  answerOpenWith(open(file.c_str(), O_RDONLY));
  const size_t before = openDescriptorCount();
  std::optional<size_t> atRelease;
  table.on("release", [&](const JSONValue&) {
    atRelease = openDescriptorCount();
    return std::string("\"ok\":true,\"result\":{}");
  });
  const auto item = VolumeDriver::fileItem("/f");
  ASSERT_FALSE(driver->open(item, kRead));
  EXPECT_EQ(openDescriptorCount(), before + 1);
  ASSERT_FALSE(driver->close(item, 0));
  ASSERT_TRUE(atRelease.has_value());
  EXPECT_EQ(*atRelease, before);
  EXPECT_THAT(summaries(peer->requests()), ElementsAre("open /f read", "release 1"));
}

TEST_F(LocalReadsTest, ADescriptorThatIsNotTheReadableFileOfTheAnswerLeavesReadsToExchanges) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  opened.push_back(pipeEnds[1]);
  struct Case {
    const char* what;
    int fd;
    std::string record;
    const char* why;
  } cases[] = {
      {"write-only", open(file.c_str(), O_WRONLY), "", "not open for reading"},
      {"O_PATH", open(file.c_str(), O_PATH), "", "not open for reading"},
      {"a directory", open(directory.c_str(), O_RDONLY | O_DIRECTORY), "", "not a regular file"},
      {"a pipe", pipeEnds[0], "", "not a regular file"},
      {"another file's inode", open(file.c_str(), O_RDONLY), fileRecord(inode() + 1),
       "not the file of the answer's record"},
      {"a closed number", 1000, "", "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture caseLogs;
    load(getpid());
    answerOpenWith(c.fd, c.record);  // overrides the rules of the case before
    const size_t before = readsSent();
    const ReadResult read = driver->read(VolumeDriver::fileItem("/f"), 2, 3, 3);
    EXPECT_FALSE(read.error);
    EXPECT_EQ(read.bytes, "234");
    EXPECT_EQ(readsSent(), before + 1);
    EXPECT_THAT(caseLogs.volumeMessages(), Contains(HasSubstr(c.why)));
  }
}

TEST_F(LocalReadsTest, AnOfferOfAnotherProcessOrWithoutAPidfdIsDeclined) {
  struct Case {
    const char* what;
    int64_t offered;
    pid_t peer;
    const char* why;
  } cases[] = {
      // A proxy in between passes on the helper's answer, naming the helper, not itself.
      {"another process", getppid(), getpid(), "not the helper's own"},
      {"no process id", 0, getpid(), "names no process id"},
      {"a process the system gives no pidfd for", INT32_MAX, INT32_MAX, "gave no pidfd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture caseLogs;
    load(c.offered, c.peer);
    answerOpenWith(open(file.c_str(), O_RDONLY));
    const size_t before = readsSent();
    EXPECT_EQ(driver->read(VolumeDriver::fileItem("/f"), 0, 4, 4).bytes, "0123");
    EXPECT_EQ(readsSent(), before + 1);
    EXPECT_THAT(caseLogs.volumeMessages(), Contains(HasSubstr(c.why)));
  }
}

TEST_F(LocalReadsTest, AFailingReadIsTheReadsErrorUnderItsName) {
  load(getpid());
  // This process's memory at address 0 is mapped nowhere: reading it there fails with EIO.
  answerOpenWith(open("/proc/self/mem", O_RDONLY));
  const ReadResult read = driver->read(VolumeDriver::fileItem("/f"), 0, 4, 4);
  EXPECT_THAT(read.error, IsPOSIXError(kEIO));
  EXPECT_EQ(read.count, 0);
  EXPECT_EQ(readsSent(), 0u);
}

}  // namespace
}  // namespace vantu::testing
