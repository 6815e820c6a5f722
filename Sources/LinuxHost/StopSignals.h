// Turns SIGINT, SIGTERM and SIGHUP into a stop of the mount. The handler does what FUSE's own
// handlers do, end the session's loop, and wakes a thread of ours that runs the stop action,
// which is no work for a signal handler: it fails the requests still waiting for the helper, so
// that the loop's workers come back and the loop can end. One instance at a time, made and
// destroyed on the main thread; the action runs on the instance's thread, once.
#pragma once

#include <functional>
#include <thread>

struct fuse_session;

namespace vantu::host {

class StopSignals {
 public:
  // Installs the handlers (before FUSE would install its own, which then stand aside) and starts
  // the thread. Throws std::system_error.
  explicit StopSignals(std::function<void()> onStop);
  // Restores the handlers that were there before and ends the thread.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The session whose loop a signal ends; null for none.
  void setSession(fuse_session* session);

 private:
  void run();

  std::function<void()> onStop_;
  int wakeRead_ = -1;
  std::thread thread_;
};

}  // namespace vantu::host
