// The exchange and the typed operations against an in-process peer that controls every byte the
// client reads: split and late answers, stray lines, wrong ids, end of stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "Platform/ErrorObject.h"
#include "ScriptedHelperPeer.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/Base64.h"
#include "VantuFSAdapter/JSONReader.h"

namespace vantu {
namespace {

using testing::errorLine;
using testing::idOf;
using testing::okLine;
using testing::opOf;
using testing::RecordedDiagnostics;
using testing::ScriptedHelperPeer;

// Runs the call and returns its failure as text, so one comparison checks both the message and the
// type. An AdapterError gives its bare message; anything else derived from std::exception gets the
// prefix "other error: ", so a platform::ErrorObject with the right words still fails a test that
// expects a protocol error. A call that returns gives "no error".
template <typename Call>
std::string protocolErrorOf(Call call) {
  try {
    call();
  } catch (const AdapterError& error) {
    return error.message();
  } catch (const std::exception& error) {
    return std::string("other error: ") + error.what();
  }
  return "no error";
}

// A peer that answers every request with the same result.
ScriptedHelperPeer::Responder answering(std::string resultJSON) {
  // The text is captured by value: the returned responder is called long after this function's
  // parameter is gone.
  return [resultJSON](const std::string&, const JSONValue& request) {
    return okLine(request, resultJSON);
  };
}

TEST(ScriptedPeerExchange, IdsCountFromOneInTheOrderOfWriting) {
  ScriptedHelperPeer peer(answering(""));
  auto client = peer.makeClient();
  EXPECT_FALSE(client->ping());  // no result: no value
  client->mkdir("/d");
  client->flush(4);
  // All three calls have returned, and each returns only once its answer is in, so the peer has
  // had every request by now.
  std::vector<JSONValue> requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(idOf(requests[i]), std::to_string(i + 1));
}

TEST(ScriptedPeerExchange, EachOperationSendsItsFields) {
  // Gives each operation the smallest result it accepts; the operations that return nothing fall
  // through to the plain answer at the end.
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    std::string op = *request.member("op")->asString();
    if (op == "open") return okLine(request, R"({"handle":9})");
    // The data of a read stands beside "ok" at the top level, not inside "result", so this line is
    // built by hand instead of with okLine.
    if (op == "read")
      return std::string("{\"id\":\"" + idOf(request) + "\",\"ok\":true,\"dataBase64\":\"\"}\n");
    if (op == "statfs") return okLine(request, "{}");
    if (op == "readdir") return okLine(request, "[]");
    if (op == "getattr") return okLine(request, "{}");
    // The slash arrives escaped as "\/", so the check on readlink below also shows that the client
    // undoes JSON escapes.
    if (op == "readlink") return okLine(request, R"({"target":"..\/x"})");
    // "AP8=" is the two bytes 0x00 0xFF: a NUL and a byte that is not valid UTF-8, so the value
    // has to be handled as bytes and not as text.
    if (op == "getxattr") return okLine(request, R"({"valueBase64":"AP8="})");
    if (op == "listxattr") return okLine(request, R"({"names":["user.a","trusted.b"]})");
    return okLine(request);
  });
  auto client = peer.makeClient();
  std::vector<uint8_t> data = {1, 2, 3};
  client->statfs();
  client->readdir("/d");
  client->getattr("/d/f");
  EXPECT_EQ(client->open("/d/f", {"write", "create", "truncate"}), 9);
  std::vector<uint8_t> buffer(20);
  EXPECT_EQ(client->read(9, 10, 20, buffer), 0u);
  client->write(9, 4, data);
  // A write of no bytes is still sent as a request of its own (number 7 in the table) and is not
  // dropped by the client.
  client->write(9, 7, {});
  client->flush(9);
  client->release(9);
  client->mkdir("/n");
  client->unlink("/n");
  client->rename("/a", "/b");
  // Octal 0644 is 6 * 64 + 4 * 8 + 4 = 420, and the request carries the decimal number.
  client->chmod("/a", 0644);
  // Half a second after the epoch: 500000000 nanoseconds must come out as ".500" in the time text.
  client->utimes("/a", Date{0, 500000000});
  client->symlink("/d/link", "../x");
  EXPECT_EQ(client->readlink("/d/link"), "../x");
  using Mode = HelperClient::XattrSetMode;
  EXPECT_EQ(client->getxattr("/d/f", "user.a"), (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(client->listxattr("/d"), (std::vector<std::string>{"user.a", "trusted.b"}));
  // The three modes differ only in "flags": createOrReplace sends an empty list, create sends
  // ["create"] and replace sends ["replace"].
  client->setxattr("/d/f", "user.a", data, Mode::createOrReplace);
  client->setxattr("/d/f", "user.a", {}, Mode::create);
  client->setxattr("/d/f", "user.a", data, Mode::replace);
  client->removexattr("/d/f", "user.a");
  // Whole lines are compared, so the order of the keys counts too: "op" first, then the
  // operation's own fields, and "id" last. Slashes are escaped as "\/". The ids are the positions
  // of the calls above, so adding or moving a call means renumbering the lines after it.
  const std::string_view expected[] = {
      R"({"op":"statfs","id":"1"})",
      R"({"op":"readdir","path":"\/d","id":"2"})",
      R"({"op":"getattr","path":"\/d\/f","id":"3"})",
      R"({"op":"open","path":"\/d\/f","flags":["write","create","truncate"],"id":"4"})",
      R"({"op":"read","handle":9,"offset":10,"length":20,"id":"5"})",
      R"({"op":"write","handle":9,"offset":4,"dataBase64":"AQID","id":"6"})",
      R"({"op":"write","handle":9,"offset":7,"dataBase64":"","id":"7"})",
      R"({"op":"flush","handle":9,"id":"8"})",
      R"({"op":"release","handle":9,"id":"9"})",
      R"({"op":"mkdir","path":"\/n","id":"10"})",
      R"({"op":"unlink","path":"\/n","id":"11"})",
      R"({"op":"rename","oldPath":"\/a","newPath":"\/b","id":"12"})",
      R"({"op":"chmod","path":"\/a","mode":420,"id":"13"})",
      R"({"op":"utimes","path":"\/a","mtime":"1970-01-01T00:00:00.500Z","id":"14"})",
      R"({"op":"symlink","path":"\/d\/link","target":"..\/x","id":"15"})",
      R"({"op":"readlink","path":"\/d\/link","id":"16"})",
      R"({"op":"getxattr","path":"\/d\/f","name":"user.a","id":"17"})",
      R"({"op":"listxattr","path":"\/d","id":"18"})",
      R"({"op":"setxattr","path":"\/d\/f","name":"user.a","flags":[],"valueBase64":"AQID","id":"19"})",
      R"({"op":"setxattr","path":"\/d\/f","name":"user.a","flags":["create"],"valueBase64":"","id":"20"})",
      R"({"op":"setxattr","path":"\/d\/f","name":"user.a","flags":["replace"],"valueBase64":"AQID","id":"21"})",
      R"({"op":"removexattr","path":"\/d\/f","name":"user.a","id":"22"})",
  };
  std::vector<std::string> lines = peer.requestLines();
  // Stops the test on a wrong count, because the loop below uses the same index for both lists and
  // would run past the end of the table.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
}

// "dataLength" belongs to the "binary-data" extension: to a client that does not use it, it is a
// key like any unknown one, whatever its value.
TEST(ScriptedPeerExchange, DataLengthIsAnUnknownKeyWithoutBinaryData) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    const std::string id = idOf(request);
    // Here "dataLength" is a text and follows the result.
    if (id == "1") {
      return std::string(R"({"id":"1","ok":true,"result":{"path":"/f","size":3},)"
                         R"("dataLength":"n/a"})"
                         "\n");
    }
    // A negative number next to real data: the three bytes of "YWJj" ("abc") must be taken from
    // the base64 text alone.
    if (id == "2")
      return std::string(R"({"id":"2","ok":true,"dataBase64":"YWJj","dataLength":-1})"
                         "\n");
    // The unknown key comes before "result", so skipping its value must leave the reader at the
    // right place for the list behind it.
    if (id == "3") {
      return std::string(R"({"id":"3","ok":true,"dataLength":"n/a",)"
                         R"("result":[{"path":"/d/a","size":1},{"path":"/d/b","size":2}]})"
                         "\n");
    }
    // The value looks like a real count this time. A client that honoured it would wait for two
    // bytes after the newline, which the peer does not send.
    return std::string(R"({"id":"4","ok":true,"result":"x","dataLength":2})"
                       "\n");
  });
  auto client = peer.makeClient();
  // The answer has only a path and a size. The name "f" is the last part of the path, and the
  // other fields keep their defaults.
  EXPECT_EQ(client->getattr("/f"), (VantuFileStat{"/f", "f", false, 3, {}, {}}));
  std::vector<uint8_t> buffer(8);
  // The buffer has room for 8 bytes but the answer holds 3, so the returned count says how much of
  // the buffer is valid.
  ASSERT_EQ(client->read(1, 0, 8, buffer), 3u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "abc");
  const std::vector<VantuDirEntry> listing = client->readdir("/d");
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[1].name, "b");
  EXPECT_EQ(client->ping()->text(), "x");  // no bytes are taken after the line
}

TEST(ScriptedPeerExchange, AnswerOneByteAtATimeAndWithCRLF) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    std::string line = okLine(request, R"({"path":"/f","size":3})");
    // The last character of the line is its newline, so this puts the carriage return right before
    // it and the line ends in CR LF.
    line.insert(line.size() - 1, "\r");
    return line;
  });
  peer.setOneByteAtATime(true);
  auto client = peer.makeClient();
  EXPECT_EQ(client->getattr("/f"), (VantuFileStat{"/f", "f", false, 3, {}, {}}));
  // A second exchange on the same stream would go wrong if the first had left part of its line
  // ending unread.
  EXPECT_EQ(client->getattr("/f").size, 3);
}

// Several answers in one write: the bytes after each newline belong to the next exchange.
TEST(ScriptedPeerExchange, BytesAfterTheNewlineWaitForTheNextExchange) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    // Only the first request triggers a write, and that write holds two whole answers and the head
    // of a third. An empty text from a responder means that nothing is sent.
    if (idOf(request) != "1") return std::string();
    return std::string(R"({"id":"1","ok":true,"result":1})"
                       "\n"
                       R"({"id":"2","ok":true,"result":2})"
                       "\n"
                       R"({"id":"3","ok":true,)");
  });
  auto client = peer.makeClient();
  // text() shows a JSON number with a decimal point, so the result 1 reads as "1.0".
  EXPECT_EQ(client->ping()->text(), "1.0");
  EXPECT_EQ(client->ping()->text(), "2.0");
  // The tail goes out before request 3 is written. The third ping has to join it to the head that
  // was sent along with the first answer.
  peer.send(R"("result":3})"
            "\n");
  EXPECT_EQ(client->ping()->text(), "3.0");
}

// Lines that are not responses (a console.log left in a helper, JSON that is no response) are
// skipped and reported; every exchange still gets its own answer.
TEST(ScriptedPeerExchange, StrayLinesAreSkippedAndReported) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    // The result repeats the request's id, so each ping can tell whether it got its own answer.
    std::string answer = okLine(request, "\"" + idOf(request) + "\"");
    // Three stray lines in front of the real answer, in one write: plain text, a JSON object
    // without an id, and a line with a terminal escape code.
    if (idOf(request) == "2") return "log: opening the drive\n{\"debug\":true}\n\x1b[0m\n" + answer;
    return answer;
  });
  RecordedDiagnostics recorded;
  auto client = peer.makeClient();
  client->setDiagnostics(recorded.sink());
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(*client->ping()->asString(), std::to_string(i));
  // The list is compared as a whole, so requests 1, 3 and 4 must report nothing. The escape byte
  // 0x1B shows up as the four characters \x1B, so a helper's control codes do not reach the
  // diagnostics raw.
  EXPECT_EQ(recorded.taken(),
            (std::vector<std::string>{
                "skipped a line that is not a response from the helper while waiting for the "
                "ping (request 2): log: opening the drive",
                "skipped a line that is not a response from the helper while waiting for the "
                "ping (request 2): {\"debug\":true}",
                "skipped a line that is not a response from the helper while waiting for the "
                "ping (request 2): \\x1B[0m",
            }));
}

// A chatty helper: the first five skipped lines are shown (each cut at 200 bytes), then only a
// count at each power of ten.
TEST(ScriptedPeerExchange, ManyStrayLinesAreCountedNotEachShown) {
  // Longer than the 200 bytes that a report shows, so the cut can be seen.
  const std::string longLine(300, 'x');
  ScriptedHelperPeer peer([&](const std::string&, const JSONValue& request) {
    std::string stray;
    for (int i = 0; i < 100; ++i) stray += longLine + "\n";
    return stray + okLine(request);
  });
  RecordedDiagnostics recorded;
  auto client = peer.makeClient();
  client->setDiagnostics(recorded.sink());
  client->ping();
  const std::vector<std::string> errors = recorded.taken();
  // 100 stray lines give 5 reports that show a line, one count at 10 and one at 100, which makes
  // 7.
  ASSERT_EQ(errors.size(), 7u);
  // The ": " in front pins the length: with more than 200 characters kept, the text before the
  // last 200 would be another 'x' and not the separator.
  EXPECT_TRUE(errors[0].ends_with(": " + std::string(200, 'x') + "...")) << errors[0];
  EXPECT_EQ(errors[5], "skipped 10 lines from the helper so far (only the first 5 are shown)");
  EXPECT_EQ(errors[6], "skipped 100 lines from the helper so far (only the first 5 are shown)");
}

// A request that outlives its time limit fails with EIO at once and says which; its late answer
// is skipped by the next exchange, which gets its own.
TEST(ScriptedPeerExchange, TimeLimitFailsTheExchangeAndItsLateAnswerIsSkipped) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    // Request 2 is left without an answer; the others get their own id as the result.
    return idOf(request) == "2" ? std::string() : okLine(request, "\"" + idOf(request) + "\"");
  });
  RecordedDiagnostics recorded;
  auto client = peer.makeClient();
  client->setDiagnostics(recorded.sink());
  client->setLimits({.request = std::chrono::milliseconds(100), .stopGrace = {}});
  client->ping();
  try {
    client->getattr("/slow");
    FAIL() << "no error";
  } catch (const platform::ErrorObject& error) {
    EXPECT_EQ(error,
              platform::ErrorObject::posix(5, "helper did not answer getattr /slow within 0.1 s"));
  }
  // Sent before request 3 is written, so the next exchange meets this old answer first and has to
  // pass over it to reach its own.
  peer.send(R"({"id":"2","ok":true,"result":{"path":"/slow"}})"
            "\n");
  EXPECT_EQ(*client->ping()->asString(), "3");
  EXPECT_EQ(recorded.taken(),
            (std::vector<std::string>{
                "helper did not answer getattr /slow within 0.1 s (request 2); its answer will be "
                "skipped when it comes",
                "skipped the late answer to request 2 from the helper while waiting for the ping "
                "(request 3): {\"id\":\"2\",\"ok\":true,\"result\":{\"path\":\"/slow\"}}",
            }));
  // The limit of the load-time ping is its own: none here, however slow the answer.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peer.send(R"({"id":"4","ok":true})"
              "\n");
  });
  EXPECT_NO_THROW(client->ping(std::chrono::milliseconds(0)));
  // The thread uses the peer by reference, so it must end before the peer goes out of scope.
  late.join();
}

// Half a line when the time limit passes: the rest arrives later and is skipped as a line that
// is not a response, and the exchange after it is in step.
TEST(ScriptedPeerExchange, TimeLimitInTheMiddleOfALine) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    // The first answer stops in the middle, without a newline, so the exchange has received bytes
    // but no complete line when its 50 ms are over.
    return idOf(request) == "1" ? std::string(R"({"id":"1","ok":)") : okLine(request);
  });
  auto client = peer.makeClient();
  client->setLimits({.request = std::chrono::milliseconds(50), .stopGrace = {}});
  EXPECT_THROW(client->ping(), platform::ErrorObject);
  // This tail stands ahead of the answer to request 2 in the stream. The client must consume it up
  // to its newline, or it would run into that answer and spoil it.
  peer.send("true}\n");
  EXPECT_NO_THROW(client->ping());
}

// "ok" alone decides between success and failure, and a failure without a usable error gets a
// general message. Ids are compared as exact text, so "1 " with a space does not match "1". Ids 7
// and 0 fail the exchange, unlike the late answer in the time limit test, whose request had been
// sent and given up.
TEST(ScriptedPeerExchange, OutcomesOfAnAnswer) {
  struct Case {
    std::string answer;  // "$" stands for the request's id
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"id":"$","ok":true,"error":{"code":"ENOENT","message":"m"}})", "no error"},
      {R"({"id":"$","ok":false})", "unknown helper error"},
      {R"({"id":"$","ok":false,"error":null})", "unknown helper error"},
      {R"({"id":"7","ok":true})", "response id 7 did not match request id 1"},
      // The id is checked first: a stale failure is a mismatch, not the helper's error.
      {R"({"id":"0","ok":false,"error":{"code":"ENOENT","message":"m"}})",
       "response id 0 did not match request id 1"},
      {R"({"id":"1 ","ok":true})", "response id 1  did not match request id 1"},
  };
  for (const Case& c : cases) {
    // Each case has a fresh peer and client, so the request under test always has id 1, as the
    // expected messages say.
    ScriptedHelperPeer peer([&](const std::string&, const JSONValue& request) {
      std::string answer = c.answer;
      // Answers without a "$" go out exactly as written, which is how the wrong ids get through.
      if (auto at = answer.find('$'); at != std::string::npos) answer.replace(at, 1, idOf(request));
      return answer + "\n";
    });
    auto client = peer.makeClient();
    EXPECT_EQ(protocolErrorOf([&] { client->ping(); }), c.outcome) << c.answer;
  }
}

TEST(ScriptedPeerExchange, HelperFailureBecomesItsPOSIXError) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    return errorLine(request, "ENOTEMPTY", "directory not empty");
  });
  auto client = peer.makeClient();
  try {
    client->unlink("/d");
    FAIL() << "no error";
  } catch (const platform::ErrorObject& error) {
    // 66 is ENOTEMPTY as macOS numbers it (Linux has 39). The helper sends the name of the error,
    // and the client turns it into this number.
    EXPECT_EQ(error, platform::ErrorObject::posix(66, "directory not empty"));
  }
}

TEST(ScriptedPeerExchange, EndOfStreamFailsThisAndEveryLaterExchange) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    return idOf(request) == "1" ? okLine(request) : std::string();
  });
  auto client = peer.makeClient();
  client->ping();
  peer.send(R"({"id":"2","ok":)");  // half an answer, then the helper is gone
  // Closed only after the half line was sent, so the client finds the end of the stream in the
  // middle of a line. It must not treat those bytes as an answer.
  peer.closeOutput();
  EXPECT_EQ(protocolErrorOf([&] { client->ping(); }), "helper closed stdout");
  // The failure lasts: a later ping gives the same protocol error and does not wait for an answer
  // that cannot come.
  EXPECT_EQ(protocolErrorOf([&] { client->ping(); }), "helper closed stdout");
  EXPECT_TRUE(peer.waitForRequests(3));  // each exchange wrote its request: the lock was free
}

TEST(ScriptedPeerExchange, StopEndsAWaitingExchangeAndLaterOnesFailAtOnce) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue&) { return std::string(); });
  auto client = peer.makeClient();
  std::string outcome;
  // The thread writes outcome and the test reads it only after join(), so it needs no lock.
  std::thread waiting([&] { outcome = protocolErrorOf([&] { client->ping(); }); });
  // Makes sure the ping has been written before stop() is called. Otherwise stop() could come
  // first, and the test would cover only the later case below.
  ASSERT_TRUE(peer.waitForRequests(1));
  client->stop();  // the waiting exchange fails at once, whatever the peer does
  waiting.join();
  // The prefix shows that this is not an AdapterError: stopping is reported as a POSIX error,
  // unlike the end of the stream.
  EXPECT_EQ(outcome, "other error: the helper is stopping");
  // A second stop() must be harmless.
  client->stop();
  try {
    client->ping();
    FAIL() << "no error after stop";
  } catch (const platform::ErrorObject& error) {
    EXPECT_EQ(error, platform::ErrorObject::posix(5, "the helper is stopping"));
  }
}

TEST(ScriptedPeerExchange, ReadsAnAnswerOfSeveralMebibytes) {
  // 5242887 bytes, a multiple of 3, become 6990516 base64 characters without padding: one line
  // that spans more than a hundred 64 KiB buffers.
  std::vector<uint8_t> data(5 * 1024 * 1024 + 7);
  // The term i * 131 alone repeats every 256 bytes. Adding i >> 9 moves the pattern on by one
  // every 512 bytes, so neighbouring 512-byte blocks differ and the whole repeats only after 512 *
  // 256 = 131072 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  std::string encoded = base64::encode(data);
  ScriptedHelperPeer peer([&](const std::string&, const JSONValue& request) {
    // The answer and the next one in one write: the long line's tail shares a read with it.
    std::string id = idOf(request);
    // The answer to request 2 has already gone out behind the long line, so nothing is sent here;
    // a second copy would be a stray answer.
    if (id == "2") return std::string();
    return "{\"id\":\"1\",\"ok\":true,\"dataBase64\":\"" + encoded + "\"}\n" +
           okLine(JSONValue(JSONValue::Object{{"id", JSONValue(std::string("2"))}}));
  });
  auto client = peer.makeClient();
  std::vector<uint8_t> received(data.size());
  EXPECT_EQ(client->read(1, 0, static_cast<int64_t>(data.size()), received), data.size());
  EXPECT_EQ(received, data);
  // This answer came in together with the end of the long line, so it is lost if the client drops
  // what it has read beyond that newline.
  EXPECT_FALSE(client->ping());
}

// Lines ending just before, at and just after the reader's 64 KiB buffer, each sent in one
// stream with the next, so that lines straddle buffer refills in every way.
TEST(ScriptedPeerExchange, LinesAroundTheBufferSize) {
  // The lengths leave out the newline: a line of 65535 fills one buffer exactly with its newline,
  // and one of 131071 fills two. The short lines in between shift where the next long one starts.
  const size_t lengths[] = {50,  65534,  65535,  65536,  65537,  65600,
                            100, 131071, 131072, 131073, 200000, 60};
  std::string stream;
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(lengths); ++i) {
    std::string head = "{\"id\":\"" + std::to_string(i + 1) + "\",\"ok\":true,\"result\":\"";
    std::string tail = "\"}";
    // The filler makes up the rest of the length. Head and tail take 32 characters, or 33 from the
    // tenth line on, so a length below that would wrap around in this unsigned subtraction.
    std::string filler(lengths[i] - head.size() - tail.size(), 'x');
    stream += head + filler + tail + "\n";
    expected.push_back(filler);
  }
  // The peer stays silent: all answers come from the sender thread, with ids already written to
  // match the pings in order.
  ScriptedHelperPeer peer([](const std::string&, const JSONValue&) { return std::string(); });
  auto client = peer.makeClient();
  // The stream is over 900000 bytes and is sent from its own thread, so that a send() which has to
  // wait for the reader does not hold up the pings that do the reading.
  std::thread sender([&] { peer.send(stream); });
  for (size_t i = 0; i < expected.size(); ++i) {
    std::optional<JSONValue> result = client->ping();
    ASSERT_TRUE(result && result->asString()) << i;
    EXPECT_EQ(*result->asString(), expected[i]) << lengths[i];
  }
  sender.join();
}

TEST(ScriptedPeerExchange, ReadIntoTheCallersBuffer) {
  const std::string payload = base64::encode(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  // The responder reads this variable by reference at each request, so the test changes it only
  // between calls, when no request is waiting.
  std::string dataBase64;
  ScriptedHelperPeer peer([&](const std::string&, const JSONValue& request) {
    return "{\"id\":\"" + idOf(request) + "\",\"ok\":true,\"dataBase64\":\"" + dataBase64 + "\"}\n";
  });
  auto client = peer.makeClient();
  std::vector<uint8_t> buffer(16, 0);

  dataBase64 = payload;
  EXPECT_EQ(client->read(1, 0, 16, buffer), 8u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 8),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  std::vector<uint8_t> small(3, 0);
  EXPECT_EQ(client->read(1, 0, 3, small), 3u);  // the helper sent more than asked: the prefix
  EXPECT_EQ(small, (std::vector<uint8_t>{1, 2, 3}));

  // Invalid base64 beyond what fits is still refused.
  dataBase64 = payload.substr(0, 8) + "!!!!";
  // The first 8 characters decode to 6 bytes, so the 3 wanted bytes are complete before the bad
  // group starts. The client must check the whole text and not stop when the buffer is full.
  EXPECT_EQ(protocolErrorOf([&] { client->read(1, 0, 3, small); }),
            "read response missing dataBase64");
  EXPECT_EQ(protocolErrorOf([&] { client->read(1, 0, 16, buffer); }),
            "read response missing dataBase64");
  // With its padding, "AQI=" would be the bytes 1 and 2; without it the text is refused, not
  // decoded leniently.
  dataBase64 = "AQI";  // no padding
  EXPECT_EQ(protocolErrorOf([&] { client->read(1, 0, 16, buffer); }),
            "read response missing dataBase64");
  dataBase64 = "";
  EXPECT_EQ(client->read(1, 0, 16, buffer), 0u);
}

TEST(ScriptedPeerExchange, ResultShapeErrorsOfTheOperations) {
  struct Case {
    std::string resultJSON;
    std::function<void(HelperClient&)> call;
    std::string outcome;
  };
  // A missing value and one of the wrong type give the same message, and nothing is converted: the
  // text "7" is no handle. Base64 with a space in it is refused too. One bad entry fails a whole
  // listing, as with the empty name after a good one.
  const Case cases[] = {
      {"[]", [](HelperClient& c) { c.statfs(); }, "statfs result was not an object"},
      {"", [](HelperClient& c) { c.statfs(); }, "statfs result was not an object"},
      {"[\"x\"]", [](HelperClient& c) { c.readdir("/"); }, "file stat was not an object"},
      {"null", [](HelperClient& c) { c.getattr("/"); }, "getattr result was empty"},
      {"{\"handle\":\"7\"}", [](HelperClient& c) { c.open("/f", {"read"}); },
       "open result missing handle"},
      {"{}",
       [](HelperClient& c) {
         // Left unset because the call throws before there is a byte to look at.
         uint8_t byte;
         c.read(1, 0, 1, std::span<uint8_t>(&byte, 1));
       },
       "read response missing dataBase64"},
      {"{}", [](HelperClient& c) { c.readlink("/l"); }, "readlink result missing target"},
      {"{}", [](HelperClient& c) { c.getxattr("/f", "user.a"); },
       "getxattr result missing valueBase64"},
      {R"({"valueBase64":"A P8="})", [](HelperClient& c) { c.getxattr("/f", "user.a"); },
       "getxattr result missing valueBase64"},
      {R"({"names":"user.a"})", [](HelperClient& c) { c.listxattr("/f"); },
       "listxattr result missing names"},
      {R"({"names":["user.a",""]})", [](HelperClient& c) { c.listxattr("/f"); },
       "listxattr names must be non-empty texts without NUL"},
      {R"({"names":["user.a\u0000b"]})", [](HelperClient& c) { c.listxattr("/f"); },
       "listxattr names must be non-empty texts without NUL"},
  };
  for (const Case& c : cases) {
    ScriptedHelperPeer peer(answering(c.resultJSON));
    auto client = peer.makeClient();
    EXPECT_EQ(protocolErrorOf([&] { c.call(*client); }), c.outcome);
    // The peer gives ping the same odd result, which ping accepts in any shape, so only a lock
    // still held or a stream out of step could fail here.
    EXPECT_NO_THROW(client->ping());  // the lock is free after a failed operation
  }
}

// A size or handle no record can hold fails the operation as a protocol error, reported with the
// operation and the line; a file the helper opened with a record that is refused is released
// again, so the helper does not keep it open for good.
TEST(ScriptedPeerExchange, NumbersOutOfRangeInRecordsFailTheOperation) {
  struct Case {
    std::string resultJSON;
    std::function<void(HelperClient&)> call;
    std::string report;  // the start of the one error reported
  };
  // The numbers sit just outside what is allowed: negative, fractional, and 9223372036854775808,
  // which is 2^63 and one more than a signed 64-bit integer holds. In the listing with two records
  // the first is good, and the second still fails the whole operation.
  const Case cases[] = {
      {R"({"path":"/f","size":-5})", [](HelperClient& c) { c.getattr("/f"); },
       "protocol error in getattr (request 1): file stat size was not a byte count"},
      {R"([{"path":"/f","size":9223372036854775808}])", [](HelperClient& c) { c.readdir("/"); },
       "protocol error in readdir (request 1): file stat size was not a byte count"},
      {R"([{"path":"/f","size":1},{"path":"/g","size":0.5}])",
       [](HelperClient& c) { c.readdir("/"); },
       "protocol error in readdir (request 1): file stat size was not a byte count"},
      {R"({"handle":-1})", [](HelperClient& c) { c.open("/f", {"read"}); },
       "protocol error in open (request 1): open result handle was not a non-negative integer"},
      {R"({"handle":7,"record":{"path":"/f","size":-5}})",
       [](HelperClient& c) { c.openFile("/f", {"read"}); },
       "protocol error in open (request 1): file stat size was not a byte count"},
  };
  for (const Case& c : cases) {
    ScriptedHelperPeer peer(answering(c.resultJSON));
    RecordedDiagnostics recorded;
    auto client = peer.makeClient();
    client->setDiagnostics(recorded.sink());
    // The thrown message is the report without its lead: "protocol error in open (request 1): file
    // stat size was not a byte count" gives "file stat size was not a byte count".
    const std::string expected = c.report.substr(c.report.find(": ") + 2);
    EXPECT_EQ(protocolErrorOf([&] { c.call(*client); }), expected) << c.resultJSON;
    const std::vector<std::string> errors = recorded.taken();
    // Exactly one report, also for openFile, where the release that follows the refused record
    // must not add another.
    ASSERT_EQ(errors.size(), 1u) << c.resultJSON;
    EXPECT_TRUE(errors[0].starts_with(c.report + "; the line began: {")) << errors[0];
  }

  ScriptedHelperPeer peer(answering(R"({"handle":7,"record":{"path":"/f","size":12.5}})"));
  auto client = peer.makeClient();
  EXPECT_EQ(protocolErrorOf([&] { client->openFile("/f", {"read"}); }),
            "file stat size was not a byte count");
  // Gives the release time to reach the peer before the requests are listed.
  ASSERT_TRUE(peer.waitForRequests(2));
  const std::vector<JSONValue> requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(opOf(requests[1]), "release");
  // The handle is taken from the same answer whose record was refused, so it has to be kept even
  // though the operation fails.
  EXPECT_EQ(requests[1].member("handle")->text(), "7.0");
}

TEST(ScriptedPeerExchange, ConcurrentCallersGetTheirOwnAnswers) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    // The answer repeats the path of its request, so a caller who gets another thread's answer can
    // tell.
    return okLine(request, R"({"path":")" + *request.member("path")->asString() + "\"}");
  });
  auto client = peer.makeClient();
  constexpr int kThreads = 6;
  constexpr int kCalls = 200;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads start; everything else
    // is shared by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // No two calls use the same path, for example "/t3/17", so any mix-up of answers counts as
        // a mismatch.
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        if (client->getattr(path).path != path) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
  std::vector<std::string> lines = peer.requestLines();
  // 6 threads with 200 calls each make 1200 requests, with none lost or sent twice.
  ASSERT_EQ(lines.size(), size_t{kThreads * kCalls});
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(idOf(json::parse(lines[i])), std::to_string(i + 1));  // whole lines, in id order
  }
}

}  // namespace
}  // namespace vantu
