// Calling an operation for its one reply, and answering a reply from a synchronous body: the
// values and errors that cross, and the abort when an operation breaks the one-reply promise.
#include <gtest/gtest.h>

#include <stdexcept>

#include "FSKit/FSSingleReply.h"
#include "Platform/DarwinErrno.h"

namespace fskit {
namespace {

using platform::ErrorObject;

struct TestItem : FSItem {};

// Operations of the shapes the volume has, each answered the way the test sets.
struct Operations {
  MaybeError error;
  int replies = 1;
  ErrorReply kept;

  void count(int64_t value, CountReply reply) {
    for (int i = 0; i < replies; ++i) reply(error ? 0 : value, error);
  }
  void named(const std::string& text, ItemAndNameReply reply) {
    reply(nullptr, FSFileName(text), error);
  }
  void plain(ErrorReply reply) {
    for (int i = 0; i < replies; ++i) reply(error);
  }
  void keep(ErrorReply reply) {
    reply(std::nullopt);
    kept = reply;
  }
  void nothing(std::function<void()> reply) { reply(); }
};

TEST(SingleReplyTest, ResultOfHandsBackTheValuesOrThrowsTheErrorAsReplied) {
  Operations operations;
  EXPECT_EQ(resultOf(operations, &Operations::count, int64_t{7}), 7);
  const auto [item, name] = resultOf(operations, &Operations::named, std::string("a"));
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(name->data(), "a");
  resultOf(operations, &Operations::plain);
  resultOf(operations, &Operations::nothing);

  operations.error = ErrorObject::posix(platform::darwin::kENOENT, "gone");
  try {
    resultOf(operations, &Operations::count, int64_t{7});
    FAIL() << "no error thrown";
  } catch (const ErrorObject& error) {
    EXPECT_EQ(error.code(), platform::darwin::kENOENT);
    EXPECT_STREQ(error.what(), "gone");
  }
  EXPECT_THROW(resultOf(operations, &Operations::plain), ErrorObject);
  // replyOf hands back the reply as it came, error and all.
  const auto [count, error] = replyOf(operations, &Operations::count, int64_t{7});
  EXPECT_EQ(count, 0);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), platform::darwin::kENOENT);
}

TEST(SingleReplyDeathTest, AnOperationThatDoesNotReplyExactlyOnceBeforeReturningAborts) {
  Operations operations;
  operations.replies = 0;
  EXPECT_DEATH(replyOf(operations, &Operations::plain), "returned without replying");
  operations.replies = 2;
  EXPECT_DEATH(replyOf(operations, &Operations::count, int64_t{1}), "replied twice");
  EXPECT_DEATH(
      {
        replyOf(operations, &Operations::keep);
        operations.kept(std::nullopt);
      },
      "replied after it returned");
}

TEST(SingleReplyTest, ReplyWithAnswersWhatTheBodyReturnedOrThrew) {
  std::vector<std::string> replies;
  const CountReply countReply = [&](int64_t count, MaybeError error) {
    replies.push_back(std::to_string(count) + (error ? " " + std::to_string(error->code()) : ""));
  };
  replyWith(countReply, [] { return int64_t{5}; });
  replyWith(countReply, []() -> int64_t { throw ErrorObject::posix(platform::darwin::kEIO); });
  EXPECT_EQ(replies, (std::vector<std::string>{"5", "0 5"}));

  const ItemAndNameReply namedReply = [&](FSItemPtr item, std::optional<FSFileName> name,
                                          MaybeError error) {
    replies.push_back(std::string(item ? "item " : "none ") + (name ? name->data() : "-") +
                      (error ? " error" : ""));
  };
  replyWith(namedReply, [] { return std::tuple(std::make_shared<TestItem>(), FSFileName("n")); });
  replyWith(namedReply, []() -> std::tuple<FSItemPtr, FSFileName> {
    throw ErrorObject::posix(platform::darwin::kEEXIST);
  });
  EXPECT_EQ(replies, (std::vector<std::string>{"5", "0 5", "item n", "none - error"}));

  // Anything but an error object is the body's own fault and leaves the reply unanswered.
  bool answered = false;
  const ErrorReply errorReply = [&](MaybeError) { answered = true; };
  EXPECT_THROW(replyWith(errorReply, [] { throw std::logic_error("bug"); }), std::logic_error);
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace fskit
