// The "concurrent" extension against an in-process peer that holds back its answers and sends
// them when and in whatever order a test says: each answer reaches the caller of its id (raw
// bytes into that caller's buffer), the limit holds, time limits, stop and broken streams work
// per exchange, and without the extension the exchange stays one at a time. One test runs a real
// Node helper that answers in completion order.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ErrorObject.h"
#include "ScriptedHelperPeer.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/ExchangeTrace.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace vantu {
namespace {

using testing::idOf;
using testing::okLine;
using testing::opOf;
using testing::RecordedDiagnostics;
using testing::ScriptedHelperPeer;

HelperExtensions concurrent(int64_t concurrency, bool binaryData = false) {
  HelperExtensions extensions;
  extensions.concurrent = true;
  extensions.concurrency = concurrency;
  extensions.binaryData = binaryData;
  return extensions;
}

// A peer that answers nothing by itself: the test sends every answer.
ScriptedHelperPeer::Responder silent() {
  return [](const std::string&, const JSONValue&) { return std::string(); };
}

std::string statusAnswer(const std::string& id, const std::string& path) {
  return "{\"id\":\"" + id + "\",\"ok\":true,\"result\":{\"path\":\"" + path + "\"}}\n";
}

std::string rawAnswer(const std::string& id, const std::string& bytes) {
  return "{\"id\":\"" + id + "\",\"ok\":true,\"dataLength\":" + std::to_string(bytes.size()) +
         "}\n" + bytes;
}

// The id the peer received for the request whose line holds `marker` ("" when none did).
std::string idOfRequestWith(const ScriptedHelperPeer& peer, const std::string& marker) {
  for (const std::string& line : peer.requestLines()) {
    if (line.find(marker) != std::string::npos) return idOf(json::parse(line));
  }
  return "";
}

// What a call ended with: "ok", or the error's words.
std::string outcomeOf(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const AdapterError& error) {
    return "protocol error: " + error.message();
  } catch (const platform::ErrorObject& error) {
    return "error " + std::to_string(error.code()) + ": " + error.description().value_or("");
  } catch (const std::exception& error) {
    return error.what();
  }
}

TEST(ConcurrentExchange, AnswersInAnyOrderReachTheirCallers) {
  ScriptedHelperPeer peer(silent());
  auto client = peer.makeClient();
  client->setExtensions(concurrent(8));
  const std::vector<std::string> paths = {"/a", "/b", "/c", "/d"};
  std::vector<std::string> got(paths.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < paths.size(); ++i) {
    callers.emplace_back([&, i] { got[i] = client->getattr(paths[i]).path; });
  }
  // All four are written while none is answered.
  ASSERT_TRUE(peer.waitForRequests(paths.size()));
  for (const char* path : {"/c", "/a", "/d", "/b"}) {
    peer.send(statusAnswer(idOfRequestWith(peer, path), path));
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(got, paths);
  // Every line whole, ids in the order of writing.
  const std::vector<std::string> lines = peer.requestLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(idOf(json::parse(lines[i])), std::to_string(i + 1));
  }
}

TEST(ConcurrentExchange, BinaryAnswersInAnyOrderLandInTheirOwnBuffers) {
  ScriptedHelperPeer peer(silent());
  auto client = peer.makeClient();
  client->setExtensions(concurrent(8, true));
  // Bytes that look like lines and answers, which must not be taken for either.
  const std::vector<std::string> contents = {"first\n", "{\"id\":\"1\",\"ok\":true}\n",
                                             std::string("th\0rd", 5)};
  std::vector<std::vector<uint8_t>> buffers(contents.size(), std::vector<uint8_t>(16, 0xEE));
  std::vector<size_t> counts(contents.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < contents.size(); ++i) {
    callers.emplace_back(
        [&, i] { counts[i] = client->read(static_cast<int64_t>(10 + i), 0, 16, buffers[i]); });
  }
  std::string statusPath;
  callers.emplace_back([&] { statusPath = client->getattr("/between").path; });
  ASSERT_TRUE(peer.waitForRequests(contents.size() + 1));
  // Handle 12's answer first, a plain answer in the middle, handle 10's last; handle 11's answer
  // announces more than was asked for, and the extra bytes are dropped.
  peer.send(rawAnswer(idOfRequestWith(peer, "\"handle\":12"), contents[2]));
  peer.send(rawAnswer(idOfRequestWith(peer, "\"handle\":11"), contents[1] + "0123456789abcdef"));
  peer.send(statusAnswer(idOfRequestWith(peer, "/between"), "/between"));
  peer.send(rawAnswer(idOfRequestWith(peer, "\"handle\":10"), contents[0]));
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(statusPath, "/between");
  for (size_t i = 0; i < contents.size(); ++i) {
    // Handle 11's buffer is filled to its end; the others hold their bytes and nothing past them.
    const std::string wanted =
        i == 1 ? (contents[1] + "0123456789abcdef").substr(0, 16) : contents[i];
    ASSERT_EQ(counts[i], wanted.size()) << i;
    EXPECT_EQ(std::string(buffers[i].begin(), buffers[i].begin() + counts[i]), wanted) << i;
    if (i != 1) {
      EXPECT_EQ(buffers[i][counts[i]], 0xEE) << i;
    }
  }
  // The stream is in step afterwards.
  std::thread later([&] { statusPath = client->getattr("/after").path; });
  ASSERT_TRUE(peer.waitForRequests(contents.size() + 2));
  peer.send(statusAnswer(idOfRequestWith(peer, "/after"), "/after"));
  later.join();
  EXPECT_EQ(statusPath, "/after");
}

// A request that timed out keeps its place until its answer comes, and that answer, bytes and
// all, is skipped by its id while other exchanges go on.
TEST(ConcurrentExchange, LateAnswerOfATimedOutRequestIsSkippedWithItsBytes) {
  ScriptedHelperPeer peer(silent());
  RecordedDiagnostics recorded;
  auto client = peer.makeClient();
  client->setDiagnostics(recorded.sink());
  client->setLimits({.request = std::chrono::milliseconds(100), .stopGrace = {}});
  client->setExtensions(concurrent(8, true));
  std::vector<uint8_t> buffer(8);
  EXPECT_EQ(outcomeOf([&] { client->read(3, 0, 8, buffer); }),
            "error 5: helper did not answer read of handle 3 within 0.1 s");
  EXPECT_EQ(client->requestsUnanswered(), 1u);
  std::string path;
  std::thread next([&] { path = client->getattr("/next").path; });
  ASSERT_TRUE(peer.waitForRequests(2));
  peer.send(rawAnswer("1", "{\"id\":\"2\"}\n"));
  peer.send(statusAnswer("2", "/next"));
  next.join();
  EXPECT_EQ(path, "/next");
  EXPECT_EQ(client->requestsUnanswered(), 0u);
  EXPECT_EQ(recorded.taken(),
            (std::vector<std::string>{
                "helper did not answer read of handle 3 within 0.1 s (request 1); its answer will "
                "be skipped when it comes",
                "skipped the late answer to request 1 from the helper while waiting for getattr "
                "/next (request 2): {\"id\":\"1\",\"ok\":true,\"dataLength\":11}",
            }));
}

// An answer to a request already answered, or to one never sent, leaves no way to know which
// later answers are real: every exchange in flight, and every later one, fails with EIO at once,
// and it is reported once.
TEST(ConcurrentExchange, DuplicateAndUnknownIdsEndTheStream) {
  struct Case {
    std::string stray;  // sent after request 1 was answered, while request 2 waits
    std::string why;
  };
  const std::vector<Case> cases = {
      {statusAnswer("1", "/one"), "request 1 was answered twice"},
      {statusAnswer("7", "/seven"), "an answer came with id 7, which no request had"},
      {statusAnswer("01", "/one"), "an answer came with id 01, which no request had"},
  };
  for (const Case& test : cases) {
    ScriptedHelperPeer peer(silent());
    RecordedDiagnostics recorded;
    auto client = peer.makeClient();
    client->setDiagnostics(recorded.sink());
    client->setExtensions(concurrent(8));
    std::string first;
    std::string second;
    std::thread one([&] { first = outcomeOf([&] { client->getattr("/one"); }); });
    ASSERT_TRUE(peer.waitForRequests(1));
    std::thread two([&] { second = outcomeOf([&] { client->getattr("/two"); }); });
    ASSERT_TRUE(peer.waitForRequests(2));
    peer.send(statusAnswer("1", "/one"));
    one.join();
    peer.send(test.stray);
    two.join();
    const std::string failure = "error 5: the helper's output is out of step: " + test.why;
    EXPECT_EQ(first, "ok");
    EXPECT_EQ(second, failure);
    EXPECT_EQ(outcomeOf([&] { client->getattr("/later"); }), failure);
    const std::vector<std::string> errors = recorded.taken();
    ASSERT_EQ(errors.size(), 1u) << test.why;
    EXPECT_NE(errors[0].find(test.why + "; stopping the helper"), std::string::npos) << errors[0];
    EXPECT_EQ(peer.requestLines().size(), 2u);  // the later request was never written
  }
}

// A binary answer is whole only once every byte it counts has come, those past the caller's buffer
// too: a stream that ends among them fails the read, with one request at a time or many.
TEST(ConcurrentExchange, AReadWhoseAnswerEndsPastItsBufferFails) {
  for (const bool many : {false, true}) {
    ScriptedHelperPeer peer(silent());
    auto client = peer.makeClient();
    HelperExtensions extensions = concurrent(8, true);
    extensions.concurrent = many;
    client->setExtensions(extensions);
    std::vector<uint8_t> buffer(1);
    std::string outcome;
    std::thread reader([&] { outcome = outcomeOf([&] { client->read(1, 0, 1, buffer); }); });
    ASSERT_TRUE(peer.waitForRequests(1));
    // Three bytes counted, two sent: the one the buffer takes and one of the two it drops.
    peer.send("{\"id\":\"1\",\"ok\":true,\"dataLength\":3}\nab");
    peer.closeOutput();
    reader.join();
    EXPECT_EQ(outcome, "protocol error: helper closed stdout") << (many ? "concurrent" : "base");
  }
}

TEST(ConcurrentExchange, StopFailsEveryOutstandingExchangeAtOnce) {
  ScriptedHelperPeer peer(silent());
  auto client = peer.makeClient();
  client->setExtensions(concurrent(3, true));
  // Three in flight (a read among them, its buffer registered) and one waiting for a place.
  constexpr size_t kCallers = 4;
  std::vector<std::string> outcomes(kCallers);
  std::vector<std::thread> callers;
  std::vector<uint8_t> buffer(8);
  for (size_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      outcomes[i] = outcomeOf([&] {
        if (i == 0) {
          client->read(1, 0, 8, buffer);
        } else {
          client->getattr("/" + std::to_string(i));
        }
      });
    });
    // The read first, so that it is among the three written.
    if (i == 0) {
      ASSERT_TRUE(peer.waitForRequests(1));
    }
  }
  ASSERT_TRUE(peer.waitForRequests(3));
  // The read's answer line and half its bytes: its buffer is being filled when the stop comes.
  peer.send("{\"id\":\"" + idOfRequestWith(peer, "\"op\":\"read\"") +
            "\",\"ok\":true,\"dataLength\":8}\nabcd");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client->stop();
  for (std::thread& caller : callers) caller.join();
  for (const std::string& outcome : outcomes) {
    EXPECT_EQ(outcome, "error 5: the helper is stopping");
  }
  EXPECT_EQ(peer.requestLines().size(), 3u);
}

TEST(ConcurrentExchange, CallersBeyondTheLimitWaitForAPlace) {
  ScriptedHelperPeer peer(silent());
  auto client = peer.makeClient();
  client->setExtensions(concurrent(2));
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  for (std::string path : {"/a", "/b", "/c"}) {
    callers.emplace_back([&, path] {
      client->getattr(path);
      ++done;
    });
  }
  ASSERT_TRUE(peer.waitForRequests(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(peer.requestLines().size(), 2u);  // the third waits for a place
  EXPECT_EQ(client->requestsUnanswered(), 2u);
  const std::vector<std::string> first = peer.requestLines();
  const auto answer = [](const std::string& line) { return okLine(json::parse(line), "{}"); };
  peer.send(answer(first[1]));
  ASSERT_TRUE(peer.waitForRequests(3));
  peer.send(answer(first[0]));
  peer.send(answer(peer.requestLines()[2]));
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(done, 3);
}

TEST(ConcurrentExchange, TheLimitIsTheOfferCappedAndWithoutAValidOfferOneAtATime) {
  struct Case {
    std::string ping;
    size_t atOnce;
  };
  const std::vector<Case> cases = {
      {R"({"extensions":["concurrent"],"concurrency":64})", 64},
      {R"({"extensions":["concurrent"],"concurrency":100000})", HelperClient::kMostInFlight},
      {R"({"extensions":["concurrent"],"concurrency":2})", 2},
      {R"({"extensions":["concurrent"],"concurrency":1})", 1},
      {R"({"extensions":["concurrent"],"concurrency":8.5})", 1},
      {R"({"extensions":["concurrent"],"concurrency":"64"})", 1},
      {R"({"extensions":["concurrent"]})", 1},
      {R"({"extensions":["binary-data"],"concurrency":64})", 1},
  };
  for (const Case& test : cases) {
    const HelperExtensions offered = results::extensions(json::parse(test.ping));
    ScriptedHelperPeer peer(silent());
    auto client = peer.makeClient();
    client->setExtensions(offered);
    EXPECT_EQ(client->requestsAtOnce(), test.atOnce) << test.ping;
    EXPECT_EQ(offered.concurrent, test.atOnce > 1) << test.ping;
  }
}

// The base protocol, byte for byte: a second caller's request is written only after the first
// answer.
TEST(ConcurrentExchange, WithoutTheExtensionOneRequestIsOutstanding) {
  ScriptedHelperPeer peer(silent());
  auto client = peer.makeClient();
  std::thread one([&] { client->getattr("/one"); });
  ASSERT_TRUE(peer.waitForRequests(1));
  std::thread two([&] { client->getattr("/two"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(peer.requestLines().size(), 1u);
  peer.send(statusAnswer("1", "/one"));
  ASSERT_TRUE(peer.waitForRequests(2));
  peer.send(statusAnswer("2", "/two"));
  one.join();
  two.join();
  EXPECT_EQ(peer.requestLines(),
            (std::vector<std::string>{R"({"op":"getattr","path":"\/one","id":"1"})",
                                      R"({"op":"getattr","path":"\/two","id":"2"})"}));
}

TEST(ConcurrentExchange, TraceShowsHowManyRequestsAreInFlight) {
  char path[] = "/tmp/vantu-concurrent-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ScriptedHelperPeer peer(silent());
  auto client = peer.makeClient();
  client->setTrace(std::make_shared<ExchangeTrace>(fd));
  client->setExtensions(concurrent(8));
  std::thread one([&] { client->getattr("/one"); });
  ASSERT_TRUE(peer.waitForRequests(1));
  std::thread two([&] { client->getattr("/two"); });
  ASSERT_TRUE(peer.waitForRequests(2));
  peer.send(statusAnswer("2", "/two"));
  two.join();
  peer.send(statusAnswer("1", "/one"));
  one.join();
  std::ifstream file(path);
  std::vector<std::string> entries;
  for (std::string line; std::getline(file, line);)
    entries.push_back(line.substr(line.find(' ') + 1));
  unlink(path);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], R"(> [1] {"op":"getattr","path":"\/one","id":"1"})");
  EXPECT_EQ(entries[1], R"(> [2] {"op":"getattr","path":"\/two","id":"2"})");
  EXPECT_TRUE(entries[2].starts_with("< ") &&
              entries[2].ends_with(R"( ms [2] {"id":"2","ok":true,"result":{"path":"/two"}})"))
      << entries[2];
  EXPECT_TRUE(entries[3].ends_with(R"( ms [1] {"id":"1","ok":true,"result":{"path":"/one"}})"))
      << entries[3];
}

// Many callers against a peer that answers each request as it reads it, fewer places than
// callers: the reader role passes between them again and again.
TEST(ConcurrentExchange, ManyCallersGetTheirOwnAnswers) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    return statusAnswer(idOf(request), *request.member("path")->asString());
  });
  auto client = peer.makeClient();
  client->setExtensions(concurrent(4));
  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        if (client->getattr(path).path != path) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(peer.requestLines().size(), size_t{kThreads * kCalls});
  EXPECT_EQ(client->requestsUnanswered(), 0u);
}

// Requests that find another being written join a queue and go out together in its writer's next
// write: under load from many callers, with file data longer than the pipe holds (so writers wait
// for room while others queue), every line arrives whole, its bytes right after it, and the ids in
// the order of writing.
TEST(ConcurrentExchange, QueuedRequestsGoOutWholeWithTheirBytesInIdOrder) {
  ScriptedHelperPeer peer(
      [](const std::string&, const JSONValue& request) { return okLine(request); });
  auto client = peer.makeClient();
  client->setExtensions(concurrent(16, true));
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  const auto payloadOf = [](int thread, int call) {
    const size_t size = static_cast<size_t>((thread * kCalls + call) * 7919 % 150000);
    return std::string(size, static_cast<char>('a' + (thread * kCalls + call) % 26));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string bytes = payloadOf(t, i);
        client->write(t, i,
                      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<JSONValue> requests = peer.requests();
  const std::vector<std::string> payloads = peer.payloads();
  ASSERT_EQ(requests.size(), size_t{kThreads * kCalls});
  for (size_t n = 0; n < requests.size(); ++n) {
    ASSERT_EQ(idOf(requests[n]), std::to_string(n + 1));
    const int thread = static_cast<int>(*requests[n].member("handle")->asNumber());
    const int call = static_cast<int>(*requests[n].member("offset")->asNumber());
    ASSERT_EQ(payloads[n], payloadOf(thread, call)) << "request " << n + 1;
  }
  EXPECT_EQ(client->requestsUnanswered(), 0u);
}

// A writer whose time runs out with its request half written: it fails, the rest of its request
// goes out before anything else, and a request queued behind it, never begun, fails at its own
// time limit without being sent (nobody waits for anybody's write beyond that).
TEST(ConcurrentExchange, ARequestCutShortIsFinishedFirstAndOneQueuedBehindItIsNotSent) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    return opOf(request) == "getattr"
               ? statusAnswer(idOf(request), *request.member("path")->asString())
               : okLine(request);
  });
  RecordedDiagnostics recorded;
  auto client = peer.makeClient();
  client->setDiagnostics(recorded.sink());
  client->setLimits({.request = std::chrono::milliseconds(200), .stopGrace = {}});
  client->setExtensions(concurrent(8, true));
  peer.setPaused(true);
  const std::string bytes(1 << 20, 'x');  // far more than the pipe holds
  std::string large;
  std::thread writer([&] {
    large = outcomeOf([&] {
      client->write(7, 0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    });
  });
  while (client->requestsNumbered() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string queued = outcomeOf([&] { client->getattr("/queued"); });
  writer.join();
  EXPECT_EQ(large, "error 5: helper did not answer write of handle 7 within 0.2 s");
  EXPECT_EQ(queued, "error 5: helper did not answer getattr /queued within 0.2 s");
  peer.setPaused(false);
  EXPECT_EQ(client->getattr("/after").path, "/after");
  const std::vector<JSONValue> requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(opOf(requests[0]), "write");
  EXPECT_EQ(peer.payloads()[0], bytes);
  EXPECT_EQ(*requests[1].member("path")->asString(), "/after");
  EXPECT_EQ(idOf(requests[1]), "3");
  EXPECT_EQ(client->requestsUnanswered(), 0u);
}

// A Node helper that answers in completion order: a getattr answers while a slow one is still
// outstanding.
TEST(ConcurrentExchange, AnUnrelatedRequestIsAnsweredWhileASlowOneIsOutstanding) {
  const char* pathVariable = getenv("PATH");
  HelperClient client(
      std::string(VANTUFS_SOURCE_DIR) + "/Tests/VantuFSAdapter/helpers/concurrent-helper.js",
      {{"PATH", pathVariable ? pathVariable : "/usr/local/bin:/usr/bin:/bin"}});
  client.start();
  const HelperExtensions offered = results::extensions(client.ping());
  ASSERT_TRUE(offered.concurrent);
  client.setExtensions(offered);
  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    EXPECT_EQ(client.getattr("/slow/2000").path, "/slow/2000");
    slowDone = true;
  });
  while (client.requestsNumbered() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(client.getattr("/quick").path, "/quick");
  EXPECT_FALSE(slowDone);
  slow.join();
  client.stop();
}

}  // namespace
}  // namespace vantu
