// Helper failures to POSIX errors, and the one conversion of thrown errors into error objects.
#include <gtest/gtest.h>

#include <system_error>

#include "Platform/ErrorObject.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/ErrorConversion.h"
#include "VantuFSAdapter/HelperResponse.h"
#include "VantuFSAdapter/JSONReader.h"

namespace vantu {
namespace {

TEST(POSIXErrorMapping, CodeWordsToDarwinNumbers) {
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {"ENOENT", 2},
      {"EEXIST", 17},
      {"EINVAL", 22},
      {"EISDIR", 21},
      {"ENOTDIR", 20},
      {"ENOTEMPTY", 66},
      {"EACCES", 13},
      {"EPERM", 1},
      {"EROFS", 30},
      // What node:fs and libuv report, in Darwin's numbers (not Linux's: ENOSPC is 28 on both,
      // but ELOOP is 62, not 40, and EDQUOT 69, not 122).
      {"ENOSPC", 28},
      {"EXDEV", 18},
      {"ENAMETOOLONG", 63},
      {"EFBIG", 27},
      {"EMFILE", 24},
      {"ENFILE", 23},
      {"ELOOP", 62},
      {"EBUSY", 16},
      {"ETXTBSY", 26},
      {"EDQUOT", 69},
      {"EAGAIN", 35},
      {"EINTR", 4},
      {"EBADF", 9},
      {"ESTALE", 70},
      {"ENOSYS", 78},
      {"ETIMEDOUT", 60},
      {"ECONNRESET", 54},
      {"ENOTCONN", 57},
      {"EPIPE", 32},
      {"ENOMEM", 12},
      {"EOVERFLOW", 84},
      {"EILSEQ", 92},
      {"ENODATA", 96},
      {"E2BIG", 7},
      {"EIO", 5},
      {"EQFULL", 106},
      // Two names for one Darwin number, and two numbers Linux folds into one.
      {"EWOULDBLOCK", 35},
      {"ENOTSUP", 45},
      {"EOPNOTSUPP", 102},
      {"ENOATTR", 93},
      // Matching is whole and case-sensitive; words that are not Darwin errno names are EIO,
      // Linux-only names and libuv's own words among them.
      {"enoent", 5},
      {" ENOENT", 5},
      {"ENOENT ", 5},
      {"ENOEN", 5},
      {"ENOENTX", 5},
      {"ENOSPC\n", 5},
      {"ENONET", 5},
      {"EREMOTEIO", 5},
      {"UNKNOWN", 5},
      {"EOF", 5},
      {"ERR_FS_FILE_TOO_LARGE", 5},
      {"", 5},
      {std::nullopt, 5},
  };
  for (const auto& [code, number] : cases) {
    HelperResponse::Failure failure{"the message", code, "ENOENT"};
    platform::ErrorObject error = failure.posixError();
    EXPECT_TRUE(error.isPOSIX());
    EXPECT_EQ(error.code(), number) << code.value_or("(absent)");
    EXPECT_EQ(error.description(), "the message");
  }
  HelperResponse::Failure empty{"", "ENOENT", {}};
  EXPECT_EQ(empty.posixError().description(), "");  // present, though empty
  EXPECT_EQ(empty.text(), "");
}

TEST(ErrorConversion, EachKindOfThrownError) {
  struct Case {
    std::exception_ptr error;
    platform::ErrorObject expected;
  };
  const Case cases[] = {
      {std::make_exception_ptr(platform::ErrorObject::posix(2, "gone")),
       platform::ErrorObject::posix(2, "gone")},
      {std::make_exception_ptr(platform::ErrorObject::posix(6)), platform::ErrorObject::posix(6)},
      {std::make_exception_ptr(platform::ErrorObject("Other.Domain", 4, "kept")),
       platform::ErrorObject("Other.Domain", 4, "kept")},
      // An adapter error keeps its domain and its case's ordinal, and its words as the
      // description.
      {std::make_exception_ptr(AdapterError::protocolError("helper closed stdout")),
       platform::ErrorObject("VantuFSExtension.AdapterError", 2, "helper closed stdout")},
      {std::make_exception_ptr(JSONDecodingError(JSONDecodingError::Kind::keyNotFound, "no id")),
       platform::ErrorObject("VantuFSAdapter.JSONDecodingError", 2, "no id")},
      {std::make_exception_ptr(std::system_error(ENOENT, std::system_category(), "launching")),
       platform::ErrorObject(
           "system", ENOENT,
           std::system_error(ENOENT, std::system_category(), "launching").what())},
      {std::make_exception_ptr(std::runtime_error("odd")),
       platform::ErrorObject("VantuFS.UnknownError", 0, "odd")},
      {std::make_exception_ptr(42), platform::ErrorObject("VantuFS.UnknownError", 0)},
      {std::exception_ptr(), platform::ErrorObject("VantuFS.UnknownError", 0)},
  };
  for (const Case& c : cases) {
    platform::ErrorObject converted = errorObject(c.error);
    EXPECT_EQ(converted, c.expected) << converted.domain() << " " << converted.code();
  }
  // A protocol error never becomes a POSIX number, and its text form is its own words.
  const auto protocol = errorObject(std::make_exception_ptr(AdapterError::protocolError("x")));
  EXPECT_FALSE(protocol.isPOSIX());
  EXPECT_STREQ(protocol.what(), "x");
}

}  // namespace
}  // namespace vantu
