// The "binary-data" and "nanoseconds" extensions against an in-process peer: the request lines
// with and without them, raw bytes both ways, and a stream that stays in step when an answer's
// bytes come late, short or not at all.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ErrorObject.h"
#include "ScriptedHelperPeer.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/JSONReader.h"

namespace vantu {
namespace {

using testing::errorLine;
using testing::idOf;
using testing::okLine;
using testing::opOf;
using testing::ScriptedHelperPeer;

// A binary read answer: the line, then the bytes.
std::string rawAnswer(const std::string& id, const std::string& bytes) {
  return "{\"id\":\"" + id + "\",\"ok\":true,\"dataLength\":" + std::to_string(bytes.size()) +
         "}\n" + bytes;
}

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Every byte value, newlines and what looks like an answer line included.
std::string awkwardBytes() {
  std::string bytes = "line one\n{\"id\":\"9\",\"ok\":true}\n\n";
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

HelperExtensions offering(bool binaryData, bool nanoseconds) {
  HelperExtensions extensions;
  extensions.binaryData = binaryData;
  extensions.nanoseconds = nanoseconds;
  return extensions;
}

TEST(BinaryDataExchange, RequestLinesWithAndWithoutEachExtension) {
  const std::vector<uint8_t> data = bytesOf("ab\n/c");
  const Date mtime{1767323045, 123456789};
  struct Case {
    HelperExtensions extensions;
    std::vector<std::string> lines;
    std::string writtenBytes;
  };
  const std::vector<Case> cases = {
      {offering(false, false),
       {R"({"op":"read","handle":3,"offset":8,"length":5,"id":"1"})",
        R"({"op":"write","handle":3,"offset":8,"dataBase64":"YWIKL2M=","id":"2"})",
        R"({"op":"utimes","path":"\/f","mtime":"2026-01-02T03:04:05.123Z","id":"3"})"},
       ""},
      {offering(true, false),
       {R"({"op":"read","handle":3,"offset":8,"length":5,"binary":true,"id":"1"})",
        R"({"op":"write","handle":3,"offset":8,"dataLength":5,"id":"2"})",
        R"({"op":"utimes","path":"\/f","mtime":"2026-01-02T03:04:05.123Z","id":"3"})"},
       "ab\n/c"},
      {offering(false, true),
       {R"({"op":"read","handle":3,"offset":8,"length":5,"id":"1"})",
        R"({"op":"write","handle":3,"offset":8,"dataBase64":"YWIKL2M=","id":"2"})",
        R"({"op":"utimes","path":"\/f","mtime":"2026-01-02T03:04:05.123456789Z","id":"3"})"},
       ""},
  };
  for (const Case& test : cases) {
    ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
      if (opOf(request) != "read") return okLine(request);
      if (request.member("binary") != nullptr) return rawAnswer(idOf(request), "");
      return "{\"id\":\"" + idOf(request) + "\",\"ok\":true,\"dataBase64\":\"\"}\n";
    });
    auto client = peer.makeClient();
    client->setExtensions(test.extensions);
    std::vector<uint8_t> buffer(5);
    client->read(3, 8, 5, buffer);
    client->write(3, 8, data);
    client->utimes("/f", mtime);
    EXPECT_EQ(peer.requestLines(), test.lines);
    EXPECT_EQ(peer.payloads(), (std::vector<std::string>{"", test.writtenBytes, ""}));
  }
}

TEST(BinaryDataExchange, ReadAnswersLandInTheCallersBuffer) {
  std::string bytes;
  ScriptedHelperPeer peer([&](const std::string&, const JSONValue& request) {
    if (opOf(request) == "ping") return okLine(request);
    if (idOf(request) == "5") return errorLine(request, "EBADF", "unknown handle");
    return rawAnswer(idOf(request), bytes);
  });
  auto client = peer.makeClient();
  client->setExtensions(offering(true, false));
  const std::string awkward = awkwardBytes();
  std::vector<uint8_t> buffer(awkward.size() + 10, 0xAA);

  bytes = awkward;
  ASSERT_EQ(client->read(1, 0, static_cast<int64_t>(buffer.size()), buffer), awkward.size());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + awkward.size()), awkward);
  EXPECT_EQ(buffer[awkward.size()], 0xAA);
  EXPECT_NO_THROW(client->ping());

  // More than asked for: the caller's room is filled, the rest dropped, the stream in step.
  std::vector<uint8_t> small(4);
  EXPECT_EQ(client->read(1, 0, 4, small), 4u);
  EXPECT_EQ(small, bytesOf(awkward.substr(0, 4)));
  EXPECT_NO_THROW(client->ping());

  // An error answer carries no bytes.
  try {
    client->read(1, 0, 4, small);
    FAIL() << "no error";
  } catch (const platform::ErrorObject& error) {
    EXPECT_EQ(error.code(), 9);
  }
  // A block larger than the reader's buffer, sent a byte at a time.
  bytes.assign(200000, '\n');
  for (size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i);
  std::vector<uint8_t> large(bytes.size());
  EXPECT_EQ(client->read(1, 0, static_cast<int64_t>(large.size()), large), bytes.size());
  EXPECT_EQ(large, bytesOf(bytes));
  peer.setOneByteAtATime(true);
  bytes = awkward;
  EXPECT_EQ(client->read(1, 0, static_cast<int64_t>(buffer.size()), buffer), awkward.size());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + awkward.size()), awkward);
  EXPECT_NO_THROW(client->ping());
}

TEST(BinaryDataExchange, AnswersWithoutTheirBytesAreProtocolErrors) {
  struct Case {
    std::string answer;  // "$" stands for the request's id
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"id":"$","ok":true})", "read response missing dataLength"},
      {R"({"id":"$","ok":true,"dataBase64":"AAAA"})", "read response missing dataLength"},
      {R"({"id":"$","ok":true,"dataLength":-1})", "dataLength"},
      {R"({"id":"$","ok":true,"dataLength":1.5})", "dataLength"},
      {R"({"id":"$","ok":true,"dataLength":"4"})", "dataLength"},
  };
  for (const Case& test : cases) {
    ScriptedHelperPeer peer([&](const std::string&, const JSONValue& request) {
      std::string answer = test.answer;
      answer.replace(answer.find('$'), 1, idOf(request));
      return answer + "\n";
    });
    auto client = peer.makeClient();
    client->setExtensions(offering(true, false));
    std::vector<uint8_t> buffer(8);
    try {
      client->read(1, 0, 8, buffer);
      ADD_FAILURE() << test.answer << ": no error";
    } catch (const AdapterError& error) {
      EXPECT_NE(error.message().find(test.message), std::string::npos)
          << test.answer << ": " << error.message();
    } catch (const JSONDecodingError& error) {
      EXPECT_NE(error.message().find(test.message), std::string::npos)
          << test.answer << ": " << error.message();
    } catch (const std::exception& error) {
      ADD_FAILURE() << test.answer << ": " << error.what();
    }
  }
}

// A read that timed out: its answer comes during the next exchange, with bytes that hold a line
// that looks like that exchange's answer. Both the late line and its bytes are skipped.
TEST(BinaryDataExchange, LateBinaryAnswerIsSkippedWithItsBytes) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    if (idOf(request) == "1") return std::string();
    if (idOf(request) == "2") {
      return rawAnswer("1", "\n{\"id\":\"2\",\"ok\":true,\"result\":\"forged\"}\n") +
             okLine(request, "\"real\"");
    }
    return okLine(request);
  });
  auto client = peer.makeClient();
  client->setExtensions(offering(true, false));
  client->setLimits({.request = std::chrono::milliseconds(50), .stopGrace = {}});
  std::vector<uint8_t> buffer(64);
  EXPECT_THROW(client->read(1, 0, 64, buffer), platform::ErrorObject);
  EXPECT_EQ(*client->ping()->asString(), "real");
  EXPECT_NO_THROW(client->ping());
}

// The time limit passes in the middle of an answer's bytes: the rest of them, when they come,
// are dropped before the next answer is looked for.
TEST(BinaryDataExchange, TimeLimitInTheMiddleOfTheBytes) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    if (idOf(request) == "1") return rawAnswer("1", "0123456789").substr(0, 30);
    return okLine(request, "\"" + idOf(request) + "\"");
  });
  auto client = peer.makeClient();
  client->setExtensions(offering(true, false));
  client->setLimits({.request = std::chrono::milliseconds(50), .stopGrace = {}});
  std::vector<uint8_t> buffer(10);
  EXPECT_THROW(client->read(1, 0, 10, buffer), platform::ErrorObject);
  peer.send(rawAnswer("1", "0123456789").substr(30) + "{\"fake\":\n");
  EXPECT_EQ(*client->ping()->asString(), "2");
}

// Fewer bytes than announced, then the end of the stream: the read fails, nothing waits forever.
TEST(BinaryDataExchange, ShortBytesThenEndOfStream) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    return rawAnswer(idOf(request), "0123456789").substr(0, 35);
  });
  auto client = peer.makeClient();
  client->setExtensions(offering(true, false));
  std::vector<uint8_t> buffer(10);
  std::thread closer([&] {
    peer.waitForRequests(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.closeOutput();
  });
  EXPECT_THROW(client->read(1, 0, 10, buffer), AdapterError);
  closer.join();
  EXPECT_THROW(client->ping(), AdapterError);
}

// A write that the time limit cut short while the helper was not reading: the rest of its bytes
// go out before the next request, so the helper reads the write whole and the next line as one.
TEST(BinaryDataExchange, WriteCutShortIsCompletedBeforeTheNextRequest) {
  std::mutex stalled;
  std::unique_lock stall(stalled);
  ScriptedHelperPeer peer([&](const std::string&, const JSONValue& request) {
    if (idOf(request) == "1") {
      std::lock_guard wait(stalled);  // the peer reads nothing more until the test lets it
      return std::string();
    }
    return okLine(request);
  });
  auto client = peer.makeClient();
  client->setExtensions(offering(true, false));
  client->setLimits({.request = std::chrono::milliseconds(50), .stopGrace = {}});
  EXPECT_THROW(client->ping(), platform::ErrorObject);
  std::string data(1 << 20, 'x');
  for (size_t i = 0; i < data.size(); i += 1000) data[i] = '\n';
  EXPECT_THROW(client->write(1, 0, bytesOf(data)), platform::ErrorObject);
  stall.unlock();
  client->setLimits({.request = std::chrono::milliseconds(0), .stopGrace = {}});
  EXPECT_NO_THROW(client->ping());
  const std::vector<std::string> lines = peer.requestLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"op":"write","handle":1,"offset":0,"dataLength":1048576,"id":"2"})");
  EXPECT_EQ(peer.payloads()[1], data);
  EXPECT_EQ(lines[2], R"({"op":"ping","id":"3"})");
}

// Counts the errors a client reports, and keeps their texts.
struct CountedErrors {
  std::mutex mutex;
  std::vector<std::string> texts;
  HelperDiagnostics sink() {
    HelperDiagnostics diagnostics;
    diagnostics.error = [this](std::string_view text) {
      std::lock_guard lock(mutex);
      texts.emplace_back(text);
    };
    return diagnostics;
  }
};

// Whatever the client makes of a line, the raw bytes it counts are taken before the next line is
// looked for: here they are a forged answer to the next request, which must never answer it. A
// line whose count cannot be read ends the stream: every later request fails at once with EIO
// and never reaches the helper.
TEST(BinaryDataExchange, TheBytesAfterAnyLineNeverAnswerARequest) {
  const std::string forged = "{\"id\":\"2\",\"ok\":true,\"result\":\"forged\"}\n";
  const std::string count = std::to_string(forged.size());
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  enum class Then { readFails, readGivesAbc, streamEnds };
  struct Case {
    std::string name;
    std::string line;  // what request 1, a read, is answered with; the forged answer follows
    Then then;
    std::string after = "";  // what comes after the forged answer
  };
  const std::vector<Case> cases = {
      {"wrong id", R"({"id":"77","ok":true,"dataLength":)" + count + "}", Then::readFails},
      {"wrong id, key escaped", R"({"id":"77","ok":true,"data\u004cength":)" + count + "}",
       Then::readFails},
      {"ok false followed by bytes",
       R"({"id":"1","ok":false,"error":{"code":"EIO","message":"no"},"dataLength":)" + count + "}",
       Then::readFails},
      {"id a number: no response, bytes counted",
       R"({"id":1,"ok":true,"dataLength":)" + count + "}", Then::readGivesAbc,
       rawAnswer("1", "abc")},
      {"not a response at all", R"({"log":"x","dataLength":)" + count + "}", Then::readGivesAbc,
       rawAnswer("1", "abc")},
      {"NUL in the line",
       R"({"id":"1","ok":true,"dataLength":)" + count + R"(,"x":"a)" + std::string(1, '\0') +
           "b\"}",
       Then::streamEnds},
      {"bad UTF-8", R"({"id":"1","ok":true,"dataLength":)" + count + ",\"x\":\"\xff\"}",
       Then::streamEnds},
      {"nesting too deep", R"({"id":"1","ok":true,"dataLength":)" + count + ",\"x\":" + deep + "}",
       Then::streamEnds},
      {"negative dataLength", R"({"id":"1","ok":true,"dataLength":-)" + count + "}",
       Then::streamEnds},
      {"dataLength a string", R"({"id":"1","ok":true,"dataLength":")" + count + "\"}",
       Then::streamEnds},
      {"dataLength twice", R"({"id":"1","ok":true,"dataLength":0,"dataLength":)" + count + "}",
       Then::streamEnds},
      {"wrong id, dataLength not an integer", R"({"id":"77","ok":true,"dataLength":1.5})",
       Then::streamEnds},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedHelperPeer peer([&](const std::string&, const JSONValue& request) {
      if (idOf(request) == "1") return test.line + "\n" + forged + test.after;
      return okLine(request, "\"real\"");
    });
    CountedErrors errors;
    auto client = peer.makeClient();
    client->setExtensions(offering(true, false));
    client->setDiagnostics(errors.sink());
    // A forged answer that got through would make the test wait here, not hang it.
    client->setLimits({.request = std::chrono::milliseconds(2000), .stopGrace = {}});
    std::vector<uint8_t> buffer(8);
    if (test.then == Then::readGivesAbc) {
      ASSERT_EQ(client->read(1, 0, 8, buffer), 3u);
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "abc");
    } else {
      EXPECT_ANY_THROW(client->read(1, 0, 8, buffer));
    }
    if (test.then != Then::streamEnds) {
      std::optional<JSONValue> result;
      EXPECT_NO_THROW(result = client->ping());
      EXPECT_EQ(result ? result->text() : "none", "real");
      continue;
    }
    const size_t reported = errors.texts.size();
    EXPECT_EQ(reported, 1u);
    if (reported != 0) {
      EXPECT_NE(errors.texts[0].find("out of step"), std::string::npos) << errors.texts[0];
    }
    for (int i = 0; i < 2; ++i) {
      try {
        client->ping();
        ADD_FAILURE() << "the ping was answered";
      } catch (const platform::ErrorObject& error) {
        EXPECT_EQ(error.code(), 5);  // EIO
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
      }
    }
    EXPECT_EQ(peer.requestLines().size(), 1u);  // nothing more reached the helper
    EXPECT_EQ(errors.texts.size(), reported);   // reported once
  }
}

// A count smaller than the bytes sent leaves their rest run together with the next answer line:
// the exchange that reads it fails at once as out of step, not at its time limit. Without
// "binary-data" the same run-together line fails only its own exchange.
TEST(BinaryDataExchange, ACountTooSmallFailsAsOutOfStepNotAsATimeOut) {
  for (const bool binaryData : {true, false}) {
    SCOPED_TRACE(binaryData ? "binary-data" : "base protocol");
    ScriptedHelperPeer peer([&](const std::string&, const JSONValue& request) {
      const std::string id = idOf(request);
      if (id == "1")
        return std::string(R"({"id":"1","ok":true,"dataLength":3})"
                           "\nabcde");
      if (id == "2" && !binaryData) return "partial output " + okLine(request, "\"real\"");
      return okLine(request, "\"real\"");
    });
    auto client = peer.makeClient();
    client->setExtensions(offering(binaryData, false));
    client->setLimits({.request = std::chrono::milliseconds(5000), .stopGrace = {}});
    std::vector<uint8_t> buffer(8);
    if (binaryData) {
      ASSERT_EQ(client->read(1, 0, 8, buffer), 3u);
    } else {
      EXPECT_ANY_THROW(client->read(1, 0, 8, buffer));  // not base64: no dataBase64
    }
    const std::string message = [&] {
      try {
        client->ping();
      } catch (const AdapterError& error) {
        return error.message();
      } catch (const std::exception& error) {
        return std::string("other error: ") + error.what();
      }
      return std::string("no error");
    }();
    EXPECT_NE(message.find("out of step"), std::string::npos) << message;
    if (binaryData) {
      EXPECT_THROW(client->ping(), platform::ErrorObject);
    } else {
      EXPECT_EQ(client->ping()->text(), "real");
    }
  }
}

}  // namespace
}  // namespace vantu
