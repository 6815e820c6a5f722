// The helper's process and its two pipes: the one place that spawns, waits and writes to a pipe.
// Creating the pipes, start() and stop() are called by the owning HelperClient; writeAll() by the
// client under its request lock, closeInput() from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vantu {

// Both ends of one pipe, close-on-exec.
struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
};

// A pipe whose descriptors are all above standard error, close-on-exec, enlarged to 1 MiB where
// the system allows it. Throws std::system_error.
Pipe makeHelperPipe();

// Writes all of bytes to fd, through partial writes and EINTR. A closed peer gives
// std::system_error with EPIPE; the process is never killed by SIGPIPE for it.
void writeAll(int fd, std::string_view bytes);

// Makes fd refer to a pipe without a reader, in one atomic step, so that a thread still writing
// to that descriptor number gets EPIPE instead of reaching whatever file might reuse the number.
// The old pipe end is closed by it.
void closeKeepingNumber(int fd);

class HelperProcess {
 public:
  HelperProcess() = default;
  // A child that was never waited for is reaped in the background.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Spawns /usr/bin/env node <helperPath> with exactly `environment`, standard input childInput,
  // standard output childOutput, and our standard error. Closes both child ends in this process
  // afterwards, whether the launch worked or not. Throws std::system_error.
  void start(const std::string& helperPath, const std::map<std::string, std::string>& environment,
             int childInput, int childOutput);
  // Waits for the child's exit, once; later calls and calls before start() return at once.
  void wait();

 private:
  std::mutex waitLock_;  // serialises wait() against itself; never held with another lock
  pid_t pid_ = -1;       // -1 when there is no child to collect
};

}  // namespace vantu
