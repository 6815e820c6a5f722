// The vantufs command line: what to mount where, how to run, and the options for FUSE. Parsing
// is pure and throws UsageError for anything a user must fix; any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "VantuFSExtension/VantuLoadOptions.h"

namespace vantu::host {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  enum class Action { mount, help, version };
  Action action = Action::mount;

  // The directory holding mount-config.json; for `vantufs serve DIR MOUNTPOINT`, made at start
  // from servedDirectory (ServedDirectory.h).
  std::string resourceDirectory;
  // `vantufs serve DIR MOUNTPOINT`: DIR, served by the reference helper; empty otherwise.
  std::string servedDirectory;
  std::string mountpoint;
  bool foreground = false;      // -f
  bool debug = false;           // -d (or -o debug): FUSE's own debug output, implies -f
  bool singleThreaded = false;  // -s

  // Our own -o options (OwnOptions.h lists them with their help); the values here are their
  // defaults.
  // Seconds the kernel may keep attributes and names.
  double attributeTimeout = 1.0;
  double entryTimeout = 1.0;
  // writeback_cache: the kernel caches writes and sends them later; off by default.
  bool writebackCache = false;
  // gather_writes: a write-only descriptor's contiguous writes are answered at once and sent
  // together; off by default (each such close then costs a flush round trip).
  bool gatherWrites = false;
  // logfile: the file the log is appended to, in place of syslog (a daemon) or standard error
  // (-f); empty for those.
  std::string logFile;
  // What the load is given as it is: the helper's time limits (ping_timeout, request_timeout,
  // stop_timeout) and the trace file (trace).
  VantuLoadOptions load;

  // allow_stacking: mount even where MOUNTPOINT already is a mount point, hiding that mount.
  bool allowStacking = false;

  // allow_other: other users of the machine reach the mount. It always comes with
  // default_permissions, so that the kernel checks the modes and owners the mount shows.
  bool sharedWithOtherUsers = false;

  // The -o options FUSE gets, one per element, each already escaped for FUSE's option parser;
  // fsname (the resource directory) and subtype (vantufs) are added unless given.
  std::vector<std::string> fuseOptions;
};

// Parses the arguments after the program name: `RESOURCE_DIR MOUNTPOINT`, or `serve DIR
// MOUNTPOINT` (three arguments whose first is "serve"; two are always a resource directory and a
// mount point, one named "serve" too). Accepts what mount.fuse3 passes (`RESOURCE MOUNTPOINT -o
// rw,nofail,...`) and drops the generic mount options that mean nothing to a FUSE file system.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// Escapes commas and backslashes so that FUSE's option parser keeps the value whole.
std::string escapeOptionValue(const std::string& value);

// The usage text for --help.
std::string usageText(const std::string& programName);

}  // namespace vantu::host
