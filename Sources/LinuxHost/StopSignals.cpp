#include "LinuxHost/StopSignals.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "Platform/FileDescriptors.h"

namespace vantu::host {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr char kStop = 's';
constexpr char kQuit = 'q';

// What the handler may touch: lock-free atomics only.
std::atomic<fuse_session*> sessionToEnd{nullptr};
std::atomic<int> wakeWrite{-1};
struct sigaction previousActions[std::size(kStopSignals)];

void onStopSignal(int) {
  const int savedErrno = errno;
  if (fuse_session* session = sessionToEnd.load()) fuse_session_exit(session);
  const int fd = wakeWrite.load();
  if (fd >= 0) {
    // A full pipe already holds a wake-up; nothing is lost when this write fails.
    [[maybe_unused]] const ssize_t written = ::write(fd, &kStop, 1);
  }
  errno = savedErrno;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  const platform::Pipe ends = platform::makePipe("creating the stop signal pipe");
  try {
    // The handler must never block on a full pipe.
    platform::setNonBlocking(ends.writeEnd, "creating the stop signal pipe");
  } catch (...) {
    platform::closeQuietly(ends.readEnd);
    platform::closeQuietly(ends.writeEnd);
    throw;
  }
  wakeRead_ = ends.readEnd;
  wakeWrite = ends.writeEnd;
  thread_ = std::thread([this] { run(); });

  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the signal must interrupt the session loop's waits, as with FUSE's handlers.
  action.sa_flags = 0;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], &action, &previousActions[i]);
  }
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], &previousActions[i], nullptr);
  }
  sessionToEnd = nullptr;
  const int fd = wakeWrite.exchange(-1);
  // Blocking now, so that the quit byte surely arrives.
  fcntl(fd, F_SETFL, 0);
  [[maybe_unused]] const ssize_t written = ::write(fd, &kQuit, 1);
  thread_.join();
  ::close(fd);
  ::close(wakeRead_);
}

void StopSignals::setSession(fuse_session* session) { sessionToEnd = session; }

void StopSignals::run() {
  // The signals themselves belong to the other threads, where they interrupt the loop's waits.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signalNumber : kStopSignals) sigaddset(&blocked, signalNumber);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  bool stopped = false;
  for (;;) {
    char byte;
    const ssize_t count = ::read(wakeRead_, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0 || byte == kQuit) return;
    if (!stopped) {
      stopped = true;
      onStop_();
    }
  }
}

}  // namespace vantu::host
