// The client with real Node helper processes: launching, environment, descriptors, stopping,
// helpers that exit or never existed, and concurrent callers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "Platform/ErrorObject.h"
#include "Platform/FileDescriptors.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSAdapter/HelperProcess.h"
#include "VantuFSAdapter/LineReader.h"

namespace vantu {
namespace {

std::string helper(const std::string& name) {
  return std::string(VANTUFS_SOURCE_DIR) + "/Tests/VantuFSAdapter/helpers/" + name;
}

std::map<std::string, std::string> baseEnvironment() {
  const char* path = getenv("PATH");
  return {{"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"}};
}

// The ways an exchange with a helper that has exited or is being stopped may end, depending on
// whether the request was written before the helper's input closed.
bool isHelperGone(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AdapterError& adapterError) {
    return adapterError.message() == "helper closed stdout";
  } catch (const std::system_error& systemError) {
    return systemError.code().value() == EPIPE;
  } catch (const platform::ErrorObject& stopped) {
    return stopped == platform::ErrorObject::posix(5, "the helper is stopping");
  } catch (...) {
    return false;
  }
}

template <typename Call>
std::exception_ptr errorOf(Call call) {
  try {
    call();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

double pidOf(HelperClient& client) { return *client.ping()->member("pid")->asNumber(); }

// Whether the process has been collected (a zombie still has its /proc entry). The collecting
// happens on the client's background thread, which gives no signal to wait on, so this polls,
// with a bound of ten seconds as a safety net.
bool processGone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (!std::ifstream("/proc/" + std::to_string(pid) + "/stat")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Writing to a pipe whose reader has gone fails with EPIPE and leaves no SIGPIPE behind, so the
// process is not killed, now or when the signal mask is restored.
TEST(PipeWrite, ClosedReaderGivesEPIPEAndNoSignal) {
  platform::Pipe pipe = makeHelperPipe();
  close(pipe.readEnd);
  std::string line(3 << 20, 'x');  // larger than the pipe: a partial write may come first
  try {
    platform::writeAll(pipe.writeEnd, line, "writing");
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EPIPE);
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  close(pipe.writeEnd);
}

TEST(PipeWrite, WritesWholeLinesThroughPartialWrites) {
  platform::Pipe pipe = makeHelperPipe();
  std::string line(5 << 20, 'y');
  std::string received;
  std::thread reader([&] {
    char chunk[4096];  // small reads: the writer sees many partial writes
    ssize_t count;
    while ((count = ::read(pipe.readEnd, chunk, sizeof chunk)) > 0) received.append(chunk, count);
  });
  platform::writeAll(pipe.writeEnd, line, "writing");
  close(pipe.writeEnd);
  reader.join();
  close(pipe.readEnd);
  EXPECT_EQ(received.size(), line.size());
  EXPECT_EQ(received, line);
}

// Lines larger than the reader keeps room for, back to back through a pipe as large as the
// helper's, so that one read holds the end of one line and a mebibyte of the next.
TEST(LineReader, HugeLinesBackToBack) {
  const platform::Pipe pipe = makeHelperPipe();
  const size_t lengths[] = {5 << 20, 5 << 20, 70, (5 << 20) + 1, (6 << 20) + 3, 80};
  std::string stream;
  for (size_t i = 0; i < std::size(lengths); ++i) {
    stream += std::string(lengths[i], static_cast<char>('a' + i)) + "\n";
  }
  std::thread writer([&] {
    platform::writeAll(pipe.writeEnd, stream, "writing");
    close(pipe.writeEnd);
  });
  LineReader reader(pipe.readEnd);
  std::string line;
  for (size_t i = 0; i < std::size(lengths); ++i) {
    line = std::string();  // a fresh string each time, as each exchange reads into one
    ASSERT_TRUE(reader.readLine(line, 64)) << i;
    EXPECT_EQ(line.size(), lengths[i]) << i;
    EXPECT_EQ(line.find_first_not_of(static_cast<char>('a' + i)), std::string::npos) << i;
  }
  EXPECT_FALSE(reader.readLine(line, 64));
  writer.join();
  close(pipe.readEnd);
}

TEST(HelperProcess, LaunchesNodeWithExactlyTheEnvironmentAndArguments) {
  auto environment = baseEnvironment();
  environment["VANTU_DRIVE_ID"] = "drive-1";
  environment["VANTU_HOME"] = "/home/with space";
  environment["EMPTY"] = "";
  setenv("VANTUFS_TEST_NOT_INHERITED", "1", 1);
  HelperClient client(helper("echo-helper.js"), environment);
  client.start();
  std::optional<JSONValue> result = client.ping();
  ASSERT_TRUE(result);

  JSONValue::Object expected;
  for (const auto& [name, value] : environment) expected[name] = JSONValue(value);
  EXPECT_EQ(*result->member("env"), JSONValue(expected));
  const JSONValue::Array& argv = *result->member("argv")->asArray();
  ASSERT_EQ(argv.size(), 1u);  // node's own argv[0] is dropped by the helper
  EXPECT_EQ(*argv[0].asString(), helper("echo-helper.js"));
  client.stop();
}

// The helper gets our pipes as its standard input and output and none of our other
// descriptors, even one opened without close-on-exec.
TEST(HelperProcess, HelperInheritsNoOtherDescriptor) {
  char marker[] = "/tmp/vantufs-marker-XXXXXX";
  int leaky = mkstemp(marker);
  ASSERT_GE(leaky, 0);
  HelperClient client(helper("echo-helper.js"), baseEnvironment());
  client.start();
  std::optional<JSONValue> result = client.ping();
  client.stop();
  close(leaky);
  unlink(marker);
  ASSERT_TRUE(result);
  for (const JSONValue& entry : *result->member("fds")->asArray()) {
    int fd = static_cast<int>(*entry.member("fd")->asNumber());
    const std::string& target = *entry.member("target")->asString();
    EXPECT_NE(target, marker) << fd;
    if (fd == 0 || fd == 1) {
      EXPECT_EQ(target.rfind("pipe:", 0), 0u) << fd << " " << target;
    }
  }
}

// Each client's helper holds only its own pipes: stopping one returns while another runs.
TEST(HelperProcess, StopOfOneClientDoesNotWaitForAnother) {
  HelperClient first(helper("echo-helper.js"), baseEnvironment());
  first.start();
  HelperClient second(helper("echo-helper.js"), baseEnvironment());
  second.start();
  first.ping();
  second.ping();
  first.stop();
  first.stop();  // a second call returns at once
  EXPECT_TRUE(second.ping());
  second.stop();
  EXPECT_TRUE(isHelperGone(errorOf([&] { first.ping(); })));
}

TEST(HelperProcess, HelperThatExitsAtOnce) {
  HelperClient client(helper("exit-at-once.js"), baseEnvironment());
  client.start();
  EXPECT_TRUE(isHelperGone(errorOf([&] { client.ping(); })));
  EXPECT_TRUE(isHelperGone(errorOf([&] { client.getattr("/"); })));  // the lock is free
  client.stop();
}

TEST(HelperProcess, HelperThatNeverExisted) {
  HelperClient client(helper("no-such-helper.js"), baseEnvironment());
  client.start();  // env and node start; node then fails to find the script
  EXPECT_TRUE(isHelperGone(errorOf([&] { client.ping(); })));
  client.stop();
}

TEST(HelperProcess, NodeNotOnThePath) {
  HelperClient client(helper("echo-helper.js"), {{"PATH", "/nonexistent"}});
  client.start();
  EXPECT_TRUE(isHelperGone(errorOf([&] { client.ping(); })));
  client.stop();
}

TEST(HelperProcess, OperationsBeforeStartFailInsteadOfWaiting) {
  HelperClient client(helper("echo-helper.js"), baseEnvironment());
  try {
    client.ping();
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOTCONN);
  }
}

TEST(HelperProcess, StopWhileAnExchangeWaits) {
  HelperClient client(helper("echo-helper.js"), baseEnvironment());
  client.start();
  client.ping();
  std::exception_ptr outcome;
  std::thread waiting([&] {
    HelperRequest hang;
    hang.op = "hang";
    outcome = errorOf([&] { client.exchange(hang); });
  });
  client.stop();
  waiting.join();
  EXPECT_TRUE(isHelperGone(outcome));
}

TEST(HelperProcess, LargeReadsAndWrites) {
  HelperClient client(helper("echo-helper.js"), baseEnvironment());
  client.start();
  for (int64_t length : {0, 1, 65535, 65536, 65537, 3 * 1024 * 1024 + 1}) {
    std::vector<uint8_t> data(static_cast<size_t>(length));
    ASSERT_EQ(client.read(1, 1000, length, data), data.size());
    bool matches = true;
    for (int64_t i = 0; i < length; ++i) matches &= data[i] == (1000 + i) * 7 % 251;
    EXPECT_TRUE(matches) << length;

    HelperRequest write;
    write.op = "write";
    write.offset = 1000;
    write.dataBase64 = std::span<const uint8_t>(data);
    std::optional<JSONValue> result = client.exchange(write).result;
    EXPECT_EQ(*result->member("length")->asNumber(), static_cast<double>(length));
    EXPECT_EQ(*result->member("matches")->asBool(), true);
  }
  client.stop();
}

TEST(HelperProcess, ConcurrentCallersGetTheirOwnAnswers) {
  HelperClient client(helper("echo-helper.js"), baseEnvironment());
  client.start();
  constexpr int kThreads = 4;
  constexpr int kCalls = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        HelperRequest echo;
        echo.op = "echo";
        echo.path = "/thread" + std::to_string(t) + "/call" + std::to_string(i);
        HelperResponse response = client.exchange(echo);
        if (*response.result->member("path")->asString() != *echo.path) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  client.stop();
}

// A client dropped without stop() neither blocks nor leaves a zombie: the helper sees the end of
// its input, exits, and is collected in the background.
TEST(HelperProcess, DroppedClientLeavesNoZombie) {
  auto client = std::make_unique<HelperClient>(helper("echo-helper.js"), baseEnvironment());
  client->start();
  auto pid = static_cast<pid_t>(pidOf(*client));
  client.reset();
  EXPECT_TRUE(processGone(pid));
}

// Dropping a client whose helper keeps running returns at once; the helper is collected once it
// ends.
TEST(HelperProcess, DroppedClientDoesNotWaitForItsHelper) {
  auto client = std::make_unique<HelperClient>(helper("ignore-end-of-input.js"), baseEnvironment());
  client->start();
  auto pid = static_cast<pid_t>(pidOf(*client));
  client.reset();
  ASSERT_EQ(kill(pid, 0), 0);  // still running
  kill(pid, SIGKILL);          // the helper this test started, by its id
  EXPECT_TRUE(processGone(pid));
}

// Records what a client reports, for tests that check the words.
struct RecordedDiagnostics {
  std::mutex mutex;
  std::vector<std::string> lines;  // "info: ...", "error: ..." and "stderr: ..."
  HelperDiagnostics sink() {
    return {[this](std::string_view m) { add("info: ", m); },
            [this](std::string_view m) { add("error: ", m); },
            [this](std::string_view m) { add("stderr: ", m); }};
  }
  void add(const char* level, std::string_view message) {
    std::lock_guard lock(mutex);
    lines.push_back(level + std::string(message));
    changed.notify_all();
  }
  // The watcher reports an exit on its own thread, soon after the pipes close.
  bool waitForLines(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= count; });
  }
  std::condition_variable changed;
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// A helper that exits on its own is reported once at error level with its status or signal; one
// that exits because it was stopped only at info level.
TEST(HelperProcess, ExitIsReportedWithItsStatusOrSignal) {
  {
    RecordedDiagnostics recorded;
    HelperClient client(helper("exit-at-once.js"), baseEnvironment());
    client.setDiagnostics(recorded.sink());
    client.start();
    EXPECT_TRUE(isHelperGone(errorOf([&] { client.ping(); })));
    ASSERT_TRUE(recorded.waitForLines(1));
    client.stop();
    EXPECT_EQ(recorded.taken(),
              (std::vector<std::string>{"error: helper exited with status 3",
                                        "info: stopping the helper: closing its input"}));
  }
  {
    RecordedDiagnostics recorded;
    HelperClient client(helper("ignore-end-of-input.js"), baseEnvironment());
    client.setDiagnostics(recorded.sink());
    client.start();
    const auto pid = static_cast<pid_t>(*client.ping()->member("pid")->asNumber());
    kill(pid, SIGKILL);
    ASSERT_TRUE(recorded.waitForLines(1));
    EXPECT_TRUE(isHelperGone(errorOf([&] { client.ping(); })));
    client.stop();
    EXPECT_EQ(recorded.taken().front(), "error: helper killed by signal 9");
  }
}

// The helper's standard error reaches the diagnostics line by line, a long line cut at the limit,
// control bytes made visible, and all of it before the report of the exit it explains.
TEST(HelperProcess, StandardErrorLinesArePassedOnBeforeTheExit) {
  RecordedDiagnostics recorded;
  HelperClient client(helper("complain-and-exit.js"), baseEnvironment());
  client.setDiagnostics(recorded.sink());
  client.start();
  EXPECT_TRUE(isHelperGone(errorOf([&] { client.ping(); })));
  ASSERT_TRUE(recorded.waitForLines(5));
  client.stop();
  const std::string cut(HelperProcess::kStandardErrorLineLimit, 'x');
  EXPECT_EQ(recorded.taken(), (std::vector<std::string>{
                                  "stderr: first line", "stderr: " + cut + " [line cut]",
                                  "stderr: bell \\x07 and \u00e9", "stderr: no newline at the end",
                                  "error: helper exited with status 3",
                                  "info: stopping the helper: closing its input"}));
}

// A helper that does not end with its input gets SIGTERM after the grace period, and one that
// ignores SIGTERM gets SIGKILL after two more seconds; each step is reported and stop() returns
// once the helper is gone, leaving no zombie.
TEST(HelperProcess, StopEscalatesToSIGTERMAndSIGKILL) {
  struct Case {
    std::string helperName;
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {"ignore-end-of-input.js",
       {"info: stopping the helper: closing its input",
        "error: helper did not exit within 0.2 s of the end of its input; sending SIGTERM",
        "info: helper killed by signal 15"}},
      {"ignore-sigterm.js",
       {"info: stopping the helper: closing its input",
        "error: helper did not exit within 0.2 s of the end of its input; sending SIGTERM",
        "error: helper did not exit within 2 s of SIGTERM; sending SIGKILL",
        "info: helper killed by signal 9"}},
  };
  for (const Case& c : cases) {
    RecordedDiagnostics recorded;
    HelperClient client(helper(c.helperName), baseEnvironment());
    client.setDiagnostics(recorded.sink());
    client.setLimits(
        {.request = std::chrono::milliseconds(0), .stopGrace = std::chrono::milliseconds(200)});
    client.start();
    const auto pid = static_cast<pid_t>(*client.ping()->member("pid")->asNumber());
    client.stop();
    EXPECT_EQ(recorded.taken(), c.reported) << c.helperName;
    EXPECT_TRUE(processGone(pid)) << c.helperName;
  }
}

// A request that the helper never answers: stop() from another thread ends the wait at once,
// well before the helper itself is made to go.
TEST(HelperProcess, StopEndsAnExchangeTheHelperNeverAnswers) {
  HelperClient client(helper("ignore-end-of-input.js"), baseEnvironment());
  client.setLimits(
      {.request = std::chrono::milliseconds(0), .stopGrace = std::chrono::milliseconds(300)});
  client.start();
  std::chrono::steady_clock::time_point failedAt;
  std::exception_ptr outcome;
  std::thread waiting([&] {
    HelperRequest hang;
    hang.op = "hang";  // this helper answers every request but this one
    outcome = errorOf([&] { client.exchange(hang); });
    failedAt = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto stoppedAt = std::chrono::steady_clock::now();
  client.stop();
  waiting.join();
  EXPECT_TRUE(isHelperGone(outcome));
  EXPECT_LT(failedAt - stoppedAt, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace vantu
