// The mount configuration on its own: what decoding accepts, the helper's environment, and the
// errors of reading the file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSExtension/VantuMountConfig.h"

namespace vantu {
namespace {

namespace fs = std::filesystem;

TEST(VantuMountConfigTest, DecodesTheFourStringsAsTheyAreAndIgnoresOtherKeys) {
  const auto config = VantuMountConfig::decode(
      "\t{ \"helperPath\": \"../helper.js\", \"repoRoot\": \"\", \"extra\": {\"nested\": [1]},\n"
      "  \"vantuHome\": \"~/caf\\u00e9 \\\"home\\\"\", \"driveId\": \"\", \"n\": 3 }\r\n");
  EXPECT_EQ(config, (VantuMountConfig{.driveId = "",
                                      .vantuHome = "~/caf\xC3\xA9 \"home\"",
                                      .repoRoot = "",
                                      .helperPath = "../helper.js"}));
}

// What `vantufs serve` writes for a directory whose name holds quotes, backslashes, a newline
// and non-ASCII text reads back as the same four values.
TEST(VantuMountConfigTest, EncodedConfigurationDecodesToTheSameValues) {
  // The vantuHome value holds a backslash before a slash. JSON reads that pair as an escape for a
  // plain slash, so an encoder that left the backslash single would lose it on the way back.
  const VantuMountConfig config{
      .driveId = "/srv/a \"b\"",
      .vantuHome = "/home/u/.local/state/vantufs/x\\/y",
      .repoRoot = "/srv/caf\xC3\xA9\nline\ttab",
      .helperPath = "/usr/local/share/vantufs/helpers/directory-helper.js"};
  const std::string text = config.encode();
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(VantuMountConfig::decode(text), config);
}

TEST(VantuMountConfigTest, AValueWithANulCharacterIsRefusedNotCutShort) {
  try {
    VantuMountConfig::decode(
        R"({"driveId":"d","vantuHome":"h","repoRoot":"/srv/data\u0000/etc","helperPath":"p"})");
    ADD_FAILURE() << "decoded";
  } catch (const JSONDecodingError& error) {
    EXPECT_EQ(error.kind(), JSONDecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error.message(), "mount-config.json: \"repoRoot\" holds a NUL character");
  }
}

TEST(VantuMountConfigTest, NestingTooDeepIsADecodingErrorNotACrash) {
  const std::string keys = R"("driveId":"d","vantuHome":"h","repoRoot":"r","helperPath":"p")";
  // Builds nested empty arrays: arrays(2) is "[[]]".
  const auto arrays = [](size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // Under an extra key the object is level 1, so the key's value may hold 255 levels.
  EXPECT_EQ(VantuMountConfig::decode("{" + keys + ",\"x\":" + arrays(255) + "}").helperPath, "p");
  // With the object as level 1, 256 arrays under the key reach level 257, one past the limit. The
  // bare arrays(200000) has the wrong top-level type as well, yet the depth error must be the one
  // reported.
  for (const std::string& text : {"{" + keys + ",\"x\":" + arrays(256) + "}", arrays(200000),
                                  "{" + keys + ",\"x\":" + arrays(200000) + "}"}) {
    SCOPED_TRACE(text.size());
    try {
      VantuMountConfig::decode(text);
      ADD_FAILURE() << "decoded";
    } catch (const JSONDecodingError& error) {
      EXPECT_EQ(error.kind(), JSONDecodingError::Kind::dataCorrupted);
      EXPECT_EQ(error.message(),
                "The given data was not valid JSON: nested deeper than 256 levels");
    }
  }
}

TEST(VantuMountConfigTest, HelperEnvironmentIsTheProcessEnvironmentWithTheThreeValuesSet) {
  setenv("VANTU_HOME", "/inherited", 1);
  setenv("VANTU_DRIVE_ID", "inherited-drive", 1);
  // The value holds an equals sign itself, so an environment entry has to be split at its first
  // one: "VANTU_CONFIG_TEST_OTHER=a=b" gives "a=b".
  setenv("VANTU_CONFIG_TEST_OTHER", "a=b", 1);
  // The empty driveId must still replace "inherited-drive"; empty does not mean unset.
  const VantuMountConfig config{
      .driveId = "", .vantuHome = "/home/of/config", .repoRoot = "/repo", .helperPath = "h.js"};

  // The result is taken first and the variables removed before any check, so a failed check cannot
  // leave them set for later tests.
  const auto environment = config.helperEnvironment();
  unsetenv("VANTU_HOME");
  unsetenv("VANTU_DRIVE_ID");
  unsetenv("VANTU_CONFIG_TEST_OTHER");

  EXPECT_EQ(environment.at("VANTU_HOME"), "/home/of/config");
  EXPECT_EQ(environment.at("VANTU_DRIVE_ID"), "");
  EXPECT_EQ(environment.at("VANTU_REPO_ROOT"), "/repo");
  EXPECT_EQ(environment.at("VANTU_CONFIG_TEST_OTHER"), "a=b");
  // Stops the test here if PATH is unset, since the next line would compare a string with a null
  // pointer.
  ASSERT_NE(getenv("PATH"), nullptr);
  EXPECT_EQ(environment.at("PATH"), getenv("PATH"));
}

TEST(VantuMountConfigTest, ReadErrorsAreSystemErrorsThatNameTheFile) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const fs::path directory =
      fs::temp_directory_path() / ("vantu-config-" + std::to_string(getpid()));
  fs::create_directories(directory);
  const std::string path = (directory / "mount-config.json").string();
  struct Case {
    const char* what;
    int error;
  };
  // Missing first, then the name taken by a directory.
  for (const Case& testCase : {Case{"missing", ENOENT}, Case{"a directory", EISDIR}}) {
    SCOPED_TRACE(testCase.what);
    // The first pass needs the path to be absent, so the directory is created only in the second,
    // where the name exists but cannot be read as a file.
    if (testCase.error == EISDIR) fs::create_directory(path);
    try {
      VantuMountConfig::read(directory.string());
      ADD_FAILURE() << "read succeeded";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::error_code(testCase.error, std::generic_category()));
      EXPECT_EQ(std::string(error.what()),
                path + ": " + std::generic_category().message(testCase.error));
    }
  }
  fs::remove_all(directory);
}

}  // namespace
}  // namespace vantu
