// Where `vantufs serve` finds the reference helper: beside an installed binary's prefix, in the
// sources for the build tree's own binary only, and otherwise an error naming where it looked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "LinuxHost/ReferenceHelper.h"

namespace vantu::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(ReferenceHelper, FoundBesideThePrefixOrInTheBuildTreesSourcesOnly) {
  char pattern[] = "/tmp/reference-helper-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path prefix = pattern;
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share/vantufs/helpers");

  try {
    referenceHelperPath((prefix / "bin").string());
    ADD_FAILURE() << "a prefix without the helper gave one";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(),
                HasSubstr("the reference helper is not installed: no " + (prefix / "bin").string() +
                          "/../share/vantufs/helpers/directory-helper.js"));
  }

  std::ofstream(prefix / "share/vantufs/helpers/directory-helper.js") << "// helper\n";
  EXPECT_EQ(referenceHelperPath((prefix / "bin").string()),
            (prefix / "share/vantufs/helpers/directory-helper.js").string());

  // The build tree's binary, which has no installed layout beside it.
  const std::string fromBuild = referenceHelperPath(VANTUFS_TEST_BUILD_DIRECTORY);
  EXPECT_EQ(fs::path(fromBuild).filename(), "directory-helper.js");
  EXPECT_TRUE(fs::equivalent(
      fromBuild, fs::path(VANTUFS_TEST_SOURCE_DIRECTORY) / "helpers/directory-helper.js"));
  fs::remove_all(prefix);
}

}  // namespace
}  // namespace vantu::host
