// The mount configuration read from mount-config.json in the resource directory: the helper to
// run and the three values passed to it. A plain value; safe to use from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vantu {

struct VantuMountConfig {
  std::string driveId;
  std::string vantuHome;
  std::string repoRoot;
  std::string helperPath;

  // The name of the configuration file inside the resource directory.
  static constexpr const char* kFileName = "mount-config.json";

  // Decodes one JSON object holding the four keys as strings (empty strings are fine; other keys
  // are ignored). Anything else throws a JSONDecodingError.
  static VantuMountConfig decode(std::string_view bytes);
  // The configuration as one JSON object with the four keys, ending in a newline: what decode
  // reads back as this configuration.
  std::string encode() const;
  // Reads and decodes mount-config.json in the directory. A missing or unreadable file throws a
  // std::system_error (generic category, errno) whose text names the file.
  static VantuMountConfig read(const std::string& directory);

  // The helper's complete environment: this process's own, with VANTU_DRIVE_ID, VANTU_HOME and
  // VANTU_REPO_ROOT set from the configuration (replacing inherited values, also when empty).
  std::map<std::string, std::string> helperEnvironment() const;

  bool operator==(const VantuMountConfig&) const = default;
};

}  // namespace vantu
