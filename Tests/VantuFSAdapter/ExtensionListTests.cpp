// The extension list is the one place that names the extensions: the reference helper's offer
// and the protocol page must name the same ones, in the same order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSAdapter/HelperExtensions.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace vantu {
namespace {

std::vector<std::string> listedNames() {
  std::vector<std::string> names;
  for (const HelperExtensionEntry& entry : kHelperExtensionTable) {
    names.emplace_back(entry.wireName);
  }
  return names;
}

// What the reference helper offers: every listed extension but "flush-at-close", which only a
// helper that stores data at its flush alone needs (a local file has it from each write).
std::vector<std::string> referenceHelperNames() {
  std::vector<std::string> names = listedNames();
  std::erase(names, "flush-at-close");
  return names;
}

std::string protocolPage() {
  std::ifstream file(std::string(VANTUFS_SOURCE_DIR) + "/docs/helper-protocol.md");
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(ExtensionList, ReferenceHelperOffersTheListedExtensionsInListOrder) {
  const std::filesystem::path served =
      std::filesystem::temp_directory_path() / ("vantu-extension-list-" + std::to_string(getpid()));
  std::filesystem::create_directories(served);
  // "xattr" is offered only with a state directory outside the served tree.
  const std::filesystem::path home = served.string() + "-home";
  const char* path = getenv("PATH");
  HelperClient client(std::string(VANTUFS_SOURCE_DIR) + "/helpers/directory-helper.js",
                      {{"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"},
                       {"VANTU_REPO_ROOT", served.string()},
                       {"VANTU_HOME", home.string()}});
  client.start();
  const std::optional<JSONValue> answer = client.ping();
  client.stop();
  std::filesystem::remove_all(served);
  std::filesystem::remove_all(home);

  ASSERT_TRUE(answer.has_value());
  std::vector<std::string> offered;
  const JSONValue* list = answer->member("extensions");
  ASSERT_NE(list, nullptr);
  for (const JSONValue& name : *list->asArray()) offered.push_back(*name.asString());
  EXPECT_EQ(offered, referenceHelperNames());
  EXPECT_EQ(results::extensions(answer).names(), referenceHelperNames());
}

TEST(ExtensionList, ProtocolPageShowsEveryListedExtensionInItsPingExampleAndASection) {
  const std::string page = protocolPage();
  std::smatch example;
  ASSERT_TRUE(std::regex_search(page, example, std::regex(R"("extensions":\[([^\]]*)\])")));
  std::vector<std::string> shown;
  const std::string names = example[1].str();
  const std::regex quoted(R"re("([^"]+)")re");
  for (auto it = std::sregex_iterator(names.begin(), names.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    shown.push_back((*it)[1].str());
  }
  EXPECT_EQ(shown, referenceHelperNames());
  for (const std::string& name : listedNames()) {
    EXPECT_NE(page.find("\n### `" + name + "`\n"), std::string::npos) << "no section for " << name;
  }
}

TEST(ExtensionList, NamesAreReadOnlyFromTheList) {
  HelperExtensions offered;
  for (const std::string& name : listedNames()) EXPECT_TRUE(offered.offer(name)) << name;
  EXPECT_EQ(offered.names(), listedNames());
  EXPECT_FALSE(offered.offer("teleport"));
  EXPECT_FALSE(offered.offer("Truncate"));
}

}  // namespace
}  // namespace vantu
