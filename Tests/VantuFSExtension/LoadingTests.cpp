// Loading a resource directory through the file system object, with real Node helpers: the
// configuration is read, the helper started and pinged, and a volume handed over; or the load
// fails with the error that stopped it, starts no process where it must not, and leaves no
// helper behind. Every log line is checked through the memory sink.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FSKit/FSResource.h"
#include "FSKit/Logger.h"
#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/ErrorConversion.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSExtension/VantuFSExtension.h"
#include "VantuFSExtension/VantuLoadOptions.h"
#include "VantuFSExtension/VantuUnaryFileSystem.h"
#include "VantuFSExtension/VantuVolume.h"

namespace vantu {
namespace {

namespace fs = std::filesystem;

const std::string kHelpersDirectory = VANTU_LOADING_HELPERS_DIR;
const std::string kAnswerPing = kHelpersDirectory + "/answer-ping.js";
const std::string kRefusePing = kHelpersDirectory + "/refuse-ping.js";
const std::string kSilent = kHelpersDirectory + "/silent.js";

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) previous_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironmentVariable() {
    if (previous_) {
      setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A resource that is not a directory path.
class BlockDeviceResource : public fskit::FSResource {
 public:
  std::string description() const override { return "FSBlockDeviceResource disk9"; }
};

// The processes whose parent is this test process, each with its state letter (Z for a zombie).
std::vector<char> childStates() {
  std::vector<char> states;
  const pid_t self = getpid();
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read through the stream, not its buffer: a process that ends between open and read fails
    // the read, which the stream turns into a failed getline rather than an exception.
    std::ifstream statFile(entry.path() / "stat");
    std::string stat;
    if (!std::getline(statFile, stat)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so parse after the last
    // ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == self) states.push_back(state);
  }
  return states;
}

// Waits until this process has no child at all, running or zombie: a helper that was started
// has then exited and its exit has been collected. Polling is the only signal there is; the
// limit is a safety net for a loaded machine.
bool noChildrenWithin(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!childStates().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

struct LoadOutcome {
  int replies = 0;
  std::shared_ptr<fskit::FSVolume> volume;
  fskit::MaybeError error;
  int stopsAtReply = -1;  // security-scoped stops already done when the reply came
};

class LoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<fskit::MemoryLogSink>();
    previousSink_ = fskit::setLogSink(sink_);
    std::string pattern = (fs::temp_directory_path() / "vantu-loading-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    resource_ = std::make_shared<fskit::FSPathURLResource>(directory_);
    recordPath_ = directory_ + "/helper-record.json";
    record_.emplace("VANTU_TEST_RECORD", recordPath_);
    ASSERT_TRUE(childStates().empty()) << "a child process was left by an earlier test";
  }

  void TearDown() override {
    record_.reset();
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
    fskit::setLogSink(previousSink_);
  }

  void writeConfig(const std::string& text) {
    std::ofstream(directory_ + "/mount-config.json", std::ios::binary) << text;
  }

  static std::string config(const std::string& helperPath, const std::string& driveId = "drive-7",
                            const std::string& vantuHome = "/vantu/home",
                            const std::string& repoRoot = "/vantu/repo") {
    return "{\"driveId\":" + quoted(driveId) + ",\"vantuHome\":" + quoted(vantuHome) +
           ",\"repoRoot\":" + quoted(repoRoot) + ",\"helperPath\":" + quoted(helperPath) + "}";
  }

  LoadOutcome load(const std::shared_ptr<fskit::FSResource>& resource,
                   fskit::FSTaskOptions taskOptions = {}) {
    LoadOutcome outcome;
    fileSystem_.loadResource(resource, taskOptions,
                             [&](std::shared_ptr<fskit::FSVolume> volume, fskit::MaybeError error) {
                               ++outcome.replies;
                               outcome.volume = std::move(volume);
                               outcome.error = std::move(error);
                               outcome.stopsAtReply = resource_->stopCount();
                             });
    return outcome;
  }

  // The helper wrote its record, so it ran.
  bool helperRan() const { return fs::exists(recordPath_); }

  // The environment values the helper saw, as it recorded them.
  JSONValue helperRecord() const {
    std::ifstream file(recordPath_);
    return json::parse(
        std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
  }

  std::vector<std::string> fileSystemMessages() const { return sink_->messages("FileSystem"); }

  std::string configPath() const { return directory_ + "/mount-config.json"; }

  std::shared_ptr<fskit::MemoryLogSink> sink_;
  std::shared_ptr<fskit::LogSink> previousSink_;
  std::string directory_;
  std::string recordPath_;
  std::optional<ScopedEnvironmentVariable> record_;
  std::shared_ptr<fskit::FSPathURLResource> resource_;
  VantuUnaryFileSystem fileSystem_;
};

void unmount(const std::shared_ptr<fskit::FSVolume>& volume) {
  auto* operations = dynamic_cast<fskit::FSVolumeOperations*>(volume.get());
  ASSERT_NE(operations, nullptr);
  int replies = 0;
  operations->unmount([&] { ++replies; });
  EXPECT_EQ(replies, 1);
}

TEST_F(LoadingTest, ProbeAnswersUsableWithTheObjectsContainerForAnyResource) {
  const auto extension = VantuFSExtension();
  const auto first = extension.fileSystem();
  const auto second = extension.fileSystem();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first, second);

  auto probe = [](fskit::FSUnaryFileSystemOperations& fileSystem,
                  const std::shared_ptr<fskit::FSResource>& resource) {
    int replies = 0;
    std::optional<fskit::FSProbeResult> answer;
    fileSystem.probeResource(
        resource, [&](std::optional<fskit::FSProbeResult> result, fskit::MaybeError error) {
          ++replies;
          EXPECT_FALSE(error);
          answer = std::move(result);
        });
    EXPECT_EQ(replies, 1);
    return answer.value();
  };

  const auto ofPath = probe(*first, resource_);
  const auto ofDevice = probe(*first, std::make_shared<BlockDeviceResource>());
  const auto ofOther = probe(*second, resource_);
  for (const auto& result : {ofPath, ofDevice, ofOther}) {
    EXPECT_EQ(result.result(), fskit::FSProbeResult::Result::usable);
    EXPECT_EQ(result.name(), "Vantu");
  }
  EXPECT_EQ(ofPath.containerID(), dynamic_cast<VantuUnaryFileSystem&>(*first).containerID());
  EXPECT_EQ(ofPath.containerID(), ofDevice.containerID());
  EXPECT_NE(ofPath.containerID(), ofOther.containerID());
  EXPECT_EQ(fileSystemMessages(), std::vector<std::string>(3, "probeResource: <private>"));
  EXPECT_EQ(resource_->startCount(), 0);
}

TEST_F(LoadingTest, ResourceThatIsNotADirectoryPathIsRefusedWithEINVAL) {
  writeConfig(config(kAnswerPing));
  const auto outcome = load(std::make_shared<BlockDeviceResource>());

  EXPECT_EQ(outcome.replies, 1);
  EXPECT_EQ(outcome.volume, nullptr);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error,
            platform::ErrorObject::posix(platform::darwin::kEINVAL,
                                         "VantuFS requires an FSPathURLResource source directory"));
  EXPECT_EQ(fileSystemMessages(), std::vector<std::string>{"loadResource: <private>"});
  EXPECT_FALSE(helperRan());
  EXPECT_TRUE(childStates().empty());
}

TEST_F(LoadingTest, HelperThatAnswersThePingYieldsAVolumeThatOwnsTheStartedHelper) {
  // Inherited values of the three variables give way to the configuration's, even an empty one;
  // every other variable of the extension reaches the helper.
  const ScopedEnvironmentVariable home("VANTU_HOME", "/inherited/home");
  const ScopedEnvironmentVariable repo("VANTU_REPO_ROOT", "/inherited/repo");
  const ScopedEnvironmentVariable inherited("VANTU_TEST_INHERITED", "from the extension");
  writeConfig(R"({"driveId":"drive-7","vantuHome":"/from/config","repoRoot":"",)"
              R"("comment":"other keys are ignored","helperPath":")" +
              kAnswerPing + "\"}");

  const auto first = load(resource_);
  ASSERT_FALSE(first.error) << first.error->what();
  EXPECT_EQ(first.replies, 1);
  auto* volume = dynamic_cast<VantuVolume*>(first.volume.get());
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->name().string(), "Vantu");
  EXPECT_EQ(first.stopsAtReply, 0) << "access must be held until the reply";
  EXPECT_EQ(resource_->startCount(), 1);
  EXPECT_EQ(resource_->stopCount(), 1);
  EXPECT_EQ(fileSystemMessages(),
            (std::vector<std::string>{
                "loadResource: <private>",
                "loaded mount config driveId=drive-7 helperPath=" + kAnswerPing,
                "helper started and ping succeeded",
            }));
  EXPECT_EQ(helperRecord(),
            JSONValue(JSONValue::Object{
                {"VANTU_DRIVE_ID", JSONValue(std::string("drive-7"))},
                {"VANTU_HOME", JSONValue(std::string("/from/config"))},
                {"VANTU_REPO_ROOT", JSONValue(std::string(""))},
                {"VANTU_TEST_INHERITED", JSONValue(std::string("from the extension"))},
            }));

  // The same directory loaded again gives a volume of its own.
  const auto second = load(resource_);
  ASSERT_FALSE(second.error) << second.error->what();
  EXPECT_NE(second.volume->volumeID(), first.volume->volumeID());

  // Unmounting stops each volume's helper and waits for its exit, so no child is left.
  unmount(first.volume);
  unmount(second.volume);
  EXPECT_TRUE(childStates().empty());
}

TEST_F(LoadingTest, TheExtensionsTheHelperOffersAtPingAreLoggedByTheNamesKnownHere) {
  // Unknown names, duplicates and members that are not names are passed over; offering none
  // logs nothing beyond the base protocol's lines (the test above).
  const ScopedEnvironmentVariable offered("VANTU_TEST_EXTENSIONS",
                                          R"(["space","teleport",7,"truncate","space"])");
  writeConfig(config(kAnswerPing));
  const auto outcome = load(resource_);
  ASSERT_FALSE(outcome.error) << outcome.error->what();
  EXPECT_EQ(fileSystemMessages(),
            (std::vector<std::string>{
                "loadResource: <private>",
                "loaded mount config driveId=drive-7 helperPath=" + kAnswerPing,
                "helper started and ping succeeded",
                "helper offers extensions: truncate, space",
            }));
  unmount(outcome.volume);
}

TEST_F(LoadingTest, MissingConfigurationFailsWithTheReadErrorAndStartsNoHelper) {
  const auto outcome = load(resource_);

  EXPECT_EQ(outcome.replies, 1);
  EXPECT_EQ(outcome.volume, nullptr);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error, errorObject(std::make_exception_ptr(
                                std::system_error(ENOENT, std::generic_category(), configPath()))));
  EXPECT_EQ(fileSystemMessages(),
            (std::vector<std::string>{
                "loadResource: <private>",
                "loadResource failed: " + configPath() + ": No such file or directory",
            }));
  EXPECT_EQ(outcome.stopsAtReply, 0);
  EXPECT_EQ(resource_->startCount(), 1);
  EXPECT_EQ(resource_->stopCount(), 1);
  EXPECT_TRUE(childStates().empty());
}

TEST_F(LoadingTest, MalformedConfigurationFailsWithADecodingErrorAndStartsNoHelper) {
  using Kind = JSONDecodingError::Kind;
  const std::string helper = quoted(kAnswerPing);
  const std::string keys =
      R"("driveId":"d","vantuHome":"/h","repoRoot":"/r","helperPath":)" + helper;
  struct Case {
    const char* what;
    std::string text;
    Kind kind;
  };
  const Case cases[] = {
      {"missing helperPath", R"({"driveId":"d","vantuHome":"/h","repoRoot":"/r"})",
       Kind::keyNotFound},
      {"missing driveId", R"({"vantuHome":"/h","repoRoot":"/r","helperPath":)" + helper + "}",
       Kind::keyNotFound},
      {"driveId a number",
       R"({"driveId":7,"vantuHome":"/h","repoRoot":"/r","helperPath":)" + helper + "}",
       Kind::typeMismatch},
      {"vantuHome null",
       R"({"driveId":"d","vantuHome":null,"repoRoot":"/r","helperPath":)" + helper + "}",
       Kind::valueNotFound},
      {"repoRoot an array",
       R"({"driveId":"d","vantuHome":"/h","repoRoot":["/r"],"helperPath":)" + helper + "}",
       Kind::typeMismatch},
      {"top-level array", "[{" + keys + "}]", Kind::typeMismatch},
      {"top-level string", quoted("driveId"), Kind::typeMismatch},
      {"line comment", "// mount\n{" + keys + "}", Kind::dataCorrupted},
      {"block comment inside", "{" + keys + " /* helper */}", Kind::dataCorrupted},
      {"trailing garbage", "{" + keys + "} x", Kind::dataCorrupted},
      {"two objects", "{" + keys + "}{" + keys + "}", Kind::dataCorrupted},
      {"trailing comma", "{" + keys + ",}", Kind::dataCorrupted},
      {"truncated", R"({"driveId":"d","vantuHome":)", Kind::dataCorrupted},
      {"empty file", "", Kind::dataCorrupted},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    sink_->clear();
    writeConfig(testCase.text);
    const int startsBefore = resource_->startCount();

    const auto outcome = load(resource_);

    EXPECT_EQ(outcome.replies, 1);
    EXPECT_EQ(outcome.volume, nullptr);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), kJSONDecodingErrorDomain);
    EXPECT_EQ(outcome.error->code(), static_cast<int64_t>(testCase.kind));
    const auto messages = fileSystemMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "loadResource: <private>");
    EXPECT_EQ(messages[1], "loadResource failed: " + std::string(outcome.error->what()));
    EXPECT_EQ(resource_->startCount(), startsBefore + 1);
    EXPECT_EQ(resource_->stopCount(), resource_->startCount());
    EXPECT_TRUE(childStates().empty());
    EXPECT_FALSE(helperRan());
  }
}

TEST_F(LoadingTest, PingRefusedWithEACCESFailsWithThatErrorAndLeavesNoHelperBehind) {
  writeConfig(config(kRefusePing));
  const auto outcome = load(resource_);

  EXPECT_EQ(outcome.replies, 1);
  EXPECT_EQ(outcome.volume, nullptr);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error,
            platform::ErrorObject::posix(platform::darwin::kEACCES, "test helper refuses access"));
  EXPECT_EQ(fileSystemMessages(),
            (std::vector<std::string>{
                "loadResource: <private>",
                "loaded mount config driveId=drive-7 helperPath=" + kRefusePing,
                "loadResource failed: test helper refuses access",
            }));
  EXPECT_EQ(outcome.stopsAtReply, 0);
  EXPECT_EQ(resource_->stopCount(), 1);
  // The dropped client closed the helper's input; the helper ended and its exit was collected.
  EXPECT_TRUE(noChildrenWithin(std::chrono::seconds(30)));
}

// A helper that never answers and does not end with its input: the load gives up at the ping's
// time limit and ends the helper (SIGTERM after the stop grace), so nothing is left running.
TEST_F(LoadingTest, PingThatNeverComesFailsAtItsTimeLimitAndLeavesNoHelperBehind) {
  writeConfig(config(kSilent));
  const auto started = std::chrono::steady_clock::now();
  VantuLoadOptions limits;
  limits.pingTimeout = std::chrono::milliseconds(300);
  limits.stopTimeout = std::chrono::milliseconds(200);
  // The strings are the platform's and not read: the load takes the typed value as it is.
  const auto outcome = load(resource_, {{"ping_timeout=soon"}, limits});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(outcome.replies, 1);
  EXPECT_EQ(outcome.volume, nullptr);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error,
            platform::ErrorObject::posix(platform::darwin::kEIO,
                                         "helper did not answer the ping within 0.3 s"));
  EXPECT_EQ(fileSystemMessages().back(),
            "loadResource failed: helper did not answer the ping within 0.3 s");
  EXPECT_TRUE(childStates().empty()) << "the helper was left running";
}

// Options of a type the load does not know are a caller's mistake, refused before anything
// starts.
TEST_F(LoadingTest, ParsedOptionsOfAnotherTypeFailTheLoadWithEinval) {
  writeConfig(config(kAnswerPing));
  const auto outcome = load(resource_, {{}, std::string("ping_timeout=1")});
  EXPECT_EQ(outcome.replies, 1);
  EXPECT_EQ(outcome.volume, nullptr);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error,
            platform::ErrorObject::posix(platform::darwin::kEINVAL,
                                         "the task options carry no VantuFS load options"));
  EXPECT_FALSE(helperRan());
}

TEST_F(LoadingTest, HelperPathNamingNoFileFailsWithHelperClosedStdout) {
  const std::string missing = directory_ + "/no-such-helper.js";
  writeConfig(config(missing));
  const auto outcome = load(resource_);

  EXPECT_EQ(outcome.replies, 1);
  EXPECT_EQ(outcome.volume, nullptr);
  ASSERT_TRUE(outcome.error);
  // The protocol error keeps its words, so whoever reports the failed load can say why.
  EXPECT_EQ(*outcome.error,
            platform::ErrorObject(kAdapterErrorDomain,
                                  static_cast<int64_t>(AdapterError::Case::protocolError),
                                  "helper closed stdout"));
  EXPECT_STREQ(outcome.error->what(), "helper closed stdout");
  EXPECT_EQ(fileSystemMessages(), (std::vector<std::string>{
                                      "loadResource: <private>",
                                      "loaded mount config driveId=drive-7 helperPath=" + missing,
                                      "loadResource failed: helper closed stdout",
                                  }));
  EXPECT_EQ(resource_->stopCount(), 1);
  EXPECT_TRUE(noChildrenWithin(std::chrono::seconds(30)));
}

TEST_F(LoadingTest, UnloadCompletesWithNoErrorAndTouchesNothing) {
  std::promise<fskit::MaybeError> replied;
  auto outcome = replied.get_future();
  int replies = 0;
  fileSystem_.unloadResource(resource_, {}, [&](fskit::MaybeError error) {
    ++replies;
    replied.set_value(std::move(error));
  });

  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(outcome.get());
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(fileSystemMessages(), std::vector<std::string>{"unloadResource"});
  EXPECT_EQ(resource_->startCount(), 0);
  EXPECT_TRUE(childStates().empty());
}

}  // namespace
}  // namespace vantu
