/*
 * Checks how an error carrying Darwin's numbering becomes the errno a Linux kernel is answered
 * with. Plain numbers are checked against a table and then over a whole range. Error objects add a
 * check of their domain, and exception pointers are first unwrapped to what was thrown. What has
 * no translation ends as EIO.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "LinuxHost/LinuxErrno.h"
#include "VantuFSAdapter/AdapterError.h"

namespace vantu::host {
namespace {

// Darwin numbers are written as literals because the errno names here carry Linux values: 35 is
// EAGAIN on Darwin but EDEADLK on Linux, and 11 is the reverse.
struct Translation {
  int64_t darwin;
  int linux;
};

TEST(LinuxErrno, TranslatesDarwinNumbersByName) {
  const Translation table[] = {
      {1, EPERM},
      {2, ENOENT},
      {13, EACCES},
      {17, EEXIST},
      {20, ENOTDIR},
      {21, EISDIR},
      {22, EINVAL},
      {30, EROFS},
      {11, EDEADLK},
      {35, EAGAIN},
      {45, EOPNOTSUPP},
      {57, ENOTCONN},
      {60, ETIMEDOUT},
      {61, ECONNREFUSED},
      {62, ELOOP},
      {63, ENAMETOOLONG},
      {66, ENOTEMPTY},
      {69, EDQUOT},
      {70, ESTALE},
      {77, ENOLCK},
      // ENOSYS in a reply would make the kernel stop sending that request for good.
      {78, EOPNOTSUPP},
      {18, EXDEV},
      {27, EFBIG},
      {28, ENOSPC},
      {84, EOVERFLOW},
      {89, ECANCELED},
      {92, EILSEQ},
      {93, ENODATA},
      {100, EPROTO},
      {102, EOPNOTSUPP},
      {105, EOWNERDEAD},
      // Darwin names Linux lacks, and numbers Darwin does not define.
      {72, EIO},
      {88, EIO},
      {106, EIO},
      {0, EIO},
      {107, EIO},
      {-1, EIO},
  };
  for (const Translation& row : table) {
    EXPECT_EQ(linuxErrno(row.darwin), row.linux) << "Darwin errno " << row.darwin;
  }
}

// A 0 would answer a failed request as a success, so numbers without a Linux counterpart must
// still give a positive errno.
TEST(LinuxErrno, EveryDarwinNumberGivesALinuxError) {
  for (int64_t darwin = 1; darwin <= 106; ++darwin) {
    EXPECT_GT(linuxErrno(darwin), 0) << "Darwin errno " << darwin;
  }
}

TEST(LinuxErrno, OnlyThePOSIXDomainIsTranslated) {
  EXPECT_EQ(linuxErrno(platform::ErrorObject::posix(66, "Directory not empty")), ENOTEMPTY);
  // An adapter error's code is its case's ordinal, not an errno: 2 must not become ENOENT.
  EXPECT_EQ(linuxErrno(platform::ErrorObject(kAdapterErrorDomain, 2)), EIO);
  EXPECT_EQ(linuxErrno(platform::ErrorObject("NSCocoaErrorDomain", 260)), EIO);
}

TEST(LinuxErrno, AnyOtherThrownErrorIsEIO) {
  EXPECT_EQ(linuxErrno(std::make_exception_ptr(platform::ErrorObject::posix(63))), ENAMETOOLONG);
  EXPECT_EQ(linuxErrno(std::make_exception_ptr(std::runtime_error("stray"))), EIO);
  EXPECT_EQ(
      linuxErrno(std::make_exception_ptr(AdapterError::protocolError("helper closed stdout"))),
      EIO);
  // An int has no std::exception base, so only a catch-all handler can turn it into EIO.
  EXPECT_EQ(linuxErrno(std::make_exception_ptr(42)), EIO);
}

}  // namespace
}  // namespace vantu::host
