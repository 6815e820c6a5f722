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
  // Seconds of the helper's time limits; our own -o options. 0 means no limit, except for
  // stopTimeout, where it means SIGTERM at once.
  double pingTimeout = 30.0;    // ping_timeout: the load-time ping
  double requestTimeout = 0.0;  // request_timeout: each request once mounted
  double stopTimeout = 5.0;     // stop_timeout: a stopping helper's grace before SIGTERM

  // writeback_cache: the kernel caches writes and sends them later; off by default.
  bool writebackCache = false;
  // trace: the file every request to the helper and its answer is appended to (file data shown
  // by its length only); empty for none.
  std::string traceFile;
  // logfile: the file the log is appended to, in place of syslog (a daemon) or standard error
  // (-f); empty for those.
  std::string logFile;

  // allow_other: other users of the machine reach the mount. It always comes with
  // default_permissions, so that the kernel checks the modes and owners the mount shows.
  bool sharedWithOtherUsers = false;

  // The -o options FUSE gets, one per element, each already escaped for FUSE's option parser;
  // fsname (the resource directory) and subtype (vantufs) are added unless given.
  std::vector<std::string> fuseOptions;
};

// Parses the arguments after the program name. Accepts what mount.fuse3 passes
// (`RESOURCE MOUNTPOINT -o rw,nofail,...`) and drops the generic mount options that mean nothing
// to a FUSE file system.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The options the load takes: the helper's time limits ("ping_timeout=30", ...) and the trace.
std::vector<std::string> loadOptions(const CommandLine& commandLine);

// Escapes commas and backslashes so that FUSE's option parser keeps the value whole.
std::string escapeOptionValue(const std::string& value);

// The usage text for --help.
std::string usageText(const std::string& programName);

}  // namespace vantu::host
