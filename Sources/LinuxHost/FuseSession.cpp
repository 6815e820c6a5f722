#include "LinuxHost/FuseSession.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "LinuxHost/FuseFileSystem.h"
#include "LinuxHost/StopSignals.h"

namespace vantu::host {
namespace {

// fuse_args wants mutable C strings that outlive the call.
struct ArgumentVector {
  explicit ArgumentVector(const std::vector<std::string>& arguments) : storage(arguments) {
    for (std::string& argument : storage) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    args = FUSE_ARGS_INIT(static_cast<int>(storage.size()), pointers.data());
  }
  ~ArgumentVector() { fuse_opt_free_args(&args); }
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  fuse_args args;
};

// mountinfo escapes blanks, tabs, newlines and backslashes in paths as octal.
std::string unescapeMountinfo(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        text += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

}  // namespace

std::vector<std::string> FuseSession::arguments(const CommandLine& commandLine) {
  std::vector<std::string> arguments{"vantufs"};
  for (const std::string& option : commandLine.fuseOptions) {
    arguments.push_back("-o");
    arguments.push_back(option);
  }
  // The kernel's read requests may be as large as its writes.
  arguments.push_back("-o");
  arguments.push_back("max_read=" + std::to_string(kMaximumRequestSize));
  if (commandLine.debug) arguments.push_back("-d");
  return arguments;
}

void FuseSession::checkOptions(const CommandLine& commandLine) {
  ArgumentVector vector(arguments(commandLine));
  fuse_lowlevel_ops none;
  std::memset(&none, 0, sizeof none);
  fuse_session* probe = fuse_session_new(&vector.args, &none, sizeof none, nullptr);
  if (!probe) throw UsageError("FUSE refused the mount options");
  fuse_session_destroy(probe);
}

FuseSession::FuseSession(const CommandLine& commandLine, FuseFileSystem& fileSystem,
                         StopSignals& signals)
    : signals_(signals) {
  ArgumentVector vector(arguments(commandLine));
  session_ = fuse_session_new(&vector.args, &FuseFileSystem::operations(),
                              sizeof(fuse_lowlevel_ops), &fileSystem);
  if (!session_) throw std::runtime_error("cannot create the FUSE session");
  fileSystem.setSession(session_);
  // Our handlers instead of FUSE's: besides ending the loop, a stop must wake the workers that
  // wait for a helper that does not answer, or the loop would wait for them for ever.
  signals_.setSession(session_);
}

FuseSession::~FuseSession() {
  if (!session_) return;
  signals_.setSession(nullptr);
  unmount();
  fuse_session_destroy(session_);
}

void FuseSession::mount(const std::string& mountpoint) {
  if (fuse_session_mount(session_, mountpoint.c_str()) != 0) {
    throw std::runtime_error("cannot mount at " + mountpoint);
  }
  mounted_ = true;
}

void FuseSession::run(bool singleThreaded, unsigned helperRequestsAtOnce) {
  if (singleThreaded) {
    fuse_session_loop(session_);
    return;
  }
  fuse_loop_config* config = fuse_loop_cfg_create();
  if (!config) throw std::runtime_error("cannot configure the FUSE loop");
  fuse_loop_cfg_set_clone_fd(config, 0);
  // Each worker carries one request to the volume and waits there for the helper's answer, so as
  // many requests reach the helper at once as there are workers: at least as many as it takes
  // at once (and libfuse's usual number for a helper that takes one), within a bound.
  const unsigned workers = std::clamp(helperRequestsAtOnce, kDefaultWorkers, kMostWorkers);
  fuse_loop_cfg_set_max_threads(config, workers);
  // A worker made stays: with fewer kept idle, a load that swings around that number (a few
  // processes each waiting for their answers) ends and starts threads all the time, hundreds a
  // second, each start and end costing more than the request it serves.
  fuse_loop_cfg_set_idle_threads(config, workers);
  fuse_session_loop_mt(session_, config);
  fuse_loop_cfg_destroy(config);
}

void FuseSession::unmount() {
  if (!mounted_) return;
  fuse_session_unmount(session_);
  mounted_ = false;
}

std::string raiseReadAhead(const std::string& mountpoint, unsigned kilobytes) {
  // The mount's device number, without touching the mount itself (whose requests nobody
  // serves yet): the last mountinfo line for the mount point is the newest mount there.
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  std::string device;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, majorMinor, root, point;
    if (!(fields >> id >> parent >> majorMinor >> root >> point)) continue;
    if (unescapeMountinfo(point) == mountpoint) device = majorMinor;
  }
  if (device.empty()) return "read-ahead unchanged: the mount is not in /proc/self/mountinfo";
  const std::string path = "/sys/class/bdi/" + device + "/read_ahead_kb";
  std::ofstream setting(path);
  setting << kilobytes << '\n';
  setting.flush();
  if (!setting) return "read-ahead unchanged: cannot write " + path;
  return "read-ahead " + std::to_string(kilobytes) + " KiB (" + path + ")";
}

}  // namespace vantu::host
