#include "VantuFSExtension/VantuMountConfig.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/JSONValue.h"
#include "VantuFSAdapter/RequestWriter.h"

namespace vantu {
namespace {

std::string requiredString(const JSONValue::Object& object, const std::string& key) {
  const auto found = object.find(key);
  if (found == object.end()) {
    throw JSONDecodingError(
        JSONDecodingError::Kind::keyNotFound,
        std::string(VantuMountConfig::kFileName) + ": missing key \"" + key + "\"");
  }
  if (found->second.kind() == JSONValue::Kind::null) {
    throw JSONDecodingError(
        JSONDecodingError::Kind::valueNotFound,
        std::string(VantuMountConfig::kFileName) + ": \"" + key + "\" is null, expected a string");
  }
  const std::string* text = found->second.asString();
  if (text == nullptr) {
    throw JSONDecodingError(
        JSONDecodingError::Kind::typeMismatch,
        std::string(VantuMountConfig::kFileName) + ": \"" + key + "\" is not a string");
  }
  // The values become environment variables and a path, C strings that would end at a NUL and
  // quietly mean something shorter than what the file says.
  if (text->find('\0') != std::string::npos) {
    throw JSONDecodingError(
        JSONDecodingError::Kind::dataCorrupted,
        std::string(VantuMountConfig::kFileName) + ": \"" + key + "\" holds a NUL character");
  }
  return *text;
}

// A read error of the file, with errno when the library left one.
[[noreturn]] void throwReadError(const std::string& path, int error) {
  throw std::system_error(error != 0 ? error : EIO, std::generic_category(), path);
}

}  // namespace

VantuMountConfig VantuMountConfig::decode(std::string_view bytes) {
  const JSONValue root = json::parse(bytes);
  const JSONValue::Object* object = root.asObject();
  if (object == nullptr) {
    throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch,
                            std::string(kFileName) + ": expected a JSON object");
  }
  VantuMountConfig config;
  config.driveId = requiredString(*object, "driveId");
  config.vantuHome = requiredString(*object, "vantuHome");
  config.repoRoot = requiredString(*object, "repoRoot");
  config.helperPath = requiredString(*object, "helperPath");
  return config;
}

std::string VantuMountConfig::encode() const {
  std::string text;
  const auto member = [&](const char* key, const std::string& value, const char* after) {
    requestwriter::appendString(text, key);
    text += ": ";
    std::string escaped;
    requestwriter::appendString(escaped, value);
    // Paths read better with plain slashes, which JSON allows: every "\/" is an escaped slash,
    // since the writer escapes every slash and its other escapes end in no slash.
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == '/') continue;
      text += escaped[i];
    }
    text += after;
  };
  text += "{";
  member("driveId", driveId, ", ");
  member("vantuHome", vantuHome, ", ");
  member("repoRoot", repoRoot, ",\n ");
  member("helperPath", helperPath, "}\n");
  return text;
}

VantuMountConfig VantuMountConfig::read(const std::string& directory) {
  const std::string path = (std::filesystem::path(directory) / kFileName).string();
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) throwReadError(path, errno);
  std::ostringstream contents;
  // A read error inside the stream buffer (the name is a directory, an I/O error) sets badbit on
  // the file or failbit on the copy; an empty file is read as empty text, not as an error.
  errno = 0;
  contents << file.rdbuf();
  if (file.bad() || (contents.fail() && errno != 0)) throwReadError(path, errno);
  return decode(contents.str());
}

std::map<std::string, std::string> VantuMountConfig::helperEnvironment() const {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const size_t equals = variable.find('=');
    if (equals == std::string_view::npos) continue;
    // The first occurrence of a name wins, as getenv sees it.
    environment.emplace(std::string(variable.substr(0, equals)),
                        std::string(variable.substr(equals + 1)));
  }
  environment["VANTU_DRIVE_ID"] = driveId;
  environment["VANTU_HOME"] = vantuHome;
  environment["VANTU_REPO_ROOT"] = repoRoot;
  return environment;
}

}  // namespace vantu
