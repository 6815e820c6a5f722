// The vantufs command line: what to mount where, how to run, and the options for FUSE. Parsing
// is pure and throws UsageError for anything a user must fix; any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace vantu::host {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  enum class Action { mount, help, version };
  Action action = Action::mount;

  std::string resourceDirectory;
  std::string mountpoint;
  bool foreground = false;      // -f
  bool debug = false;           // -d (or -o debug): FUSE's own debug output, implies -f
  bool singleThreaded = false;  // -s

  // Seconds the kernel may keep attributes and names; our own -o options.
  double attributeTimeout = 1.0;
  double entryTimeout = 1.0;

  // The -o options FUSE gets, one per element, each already escaped for FUSE's option parser;
  // fsname (the resource directory) and subtype (vantufs) are added unless given.
  std::vector<std::string> fuseOptions;
};

// Parses the arguments after the program name. Accepts what mount.fuse3 passes
// (`RESOURCE MOUNTPOINT -o rw,nofail,...`) and drops the generic mount options that mean nothing
// to a FUSE file system.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// Escapes commas and backslashes so that FUSE's option parser keeps the value whole.
std::string escapeOptionValue(const std::string& value);

// The usage text for --help.
std::string usageText(const std::string& programName);

}  // namespace vantu::host
