// The FUSE session of one mount: made from the command line's options, mounted, run until the
// file system is unmounted or the process is told to stop (SIGINT, SIGTERM, SIGHUP, through the
// StopSignals given), unmounted. Used by the main thread only; the operations run on the
// session's workers.
#pragma once

#include <string>
#include <vector>

#include "LinuxHost/CommandLine.h"

struct fuse_session;

namespace vantu::host {

class FuseFileSystem;
class StopSignals;

class FuseSession {
 public:
  // Throws UsageError when FUSE refuses the options (FUSE prints what it refused).
  static void checkOptions(const CommandLine& commandLine);

  // `signals` end the session's loop while it lives; it must outlive the session.
  FuseSession(const CommandLine& commandLine, FuseFileSystem& fileSystem, StopSignals& signals);
  ~FuseSession();
  FuseSession(const FuseSession&) = delete;
  FuseSession& operator=(const FuseSession&) = delete;

  // Mounts at `mountpoint` (an absolute path); throws std::runtime_error when it cannot.
  void mount(const std::string& mountpoint);
  // Serves requests until the file system is unmounted or a stop signal arrives; multi-threaded,
  // with enough workers for `helperRequestsAtOnce` requests to be at the helper at once.
  void run(bool singleThreaded, unsigned helperRequestsAtOnce);
  // Unmounts when still mounted (after a signal); a no-op after fusermount3 -u or umount.
  void unmount();

 private:
  static std::vector<std::string> arguments(const CommandLine& commandLine);

  // libfuse's own figure for workers at most; a helper that takes more requests at once gets as
  // many workers, up to the client's own cap.
  static constexpr unsigned kDefaultWorkers = 10;
  static constexpr unsigned kMostWorkers = 256;

  fuse_session* session_ = nullptr;
  StopSignals& signals_;
  bool mounted_ = false;
};

// Raises the kernel's read-ahead for the mount at `mountpoint` to `kilobytes`, so that a
// sequential read of a cached file reaches the file system in requests of that size. Best
// effort: the result tells what happened, for the log.
std::string raiseReadAhead(const std::string& mountpoint, unsigned kilobytes);

}  // namespace vantu::host
