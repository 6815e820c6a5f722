// The helper's process and its two pipes: the one place that spawns, waits and signals. Creating
// the pipes and start() are called by the owning HelperClient; stop() and wait() from any thread,
// several at once. Writing to the pipes is platform::writeAll's (Platform/FileDescriptors.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/FileDescriptors.h"
#include "Platform/ProcessDescriptors.h"
#include "VantuFSAdapter/HelperDiagnostics.h"

namespace vantu {

// A pipe whose descriptors are all above standard error, close-on-exec, enlarged to 1 MiB where
// the system allows it. Throws std::system_error.
platform::Pipe makeHelperPipe();

// Makes fd refer to a pipe without a reader, in one atomic step, so that a thread still writing
// to that descriptor number gets EPIPE instead of reaching whatever file might reuse the number.
// The old pipe end is closed by it.
void closeKeepingNumber(int fd);

// A thread of the process's own waits for the child's exit from the start, so that the exit is
// collected (no zombie) and reported when it happens, whether or not anyone is waiting for it.
class HelperProcess {
 public:
  // How long a helper that was sent SIGTERM has before SIGKILL.
  static constexpr std::chrono::seconds kTerminateGrace{2};

  HelperProcess() = default;
  // Neither signals nor waits: a child that still runs is collected by the watching thread
  // whenever it exits, and its exit is then reported at info level.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Spawns /usr/bin/env node <helperPath> with exactly `environment`, standard input childInput,
  // standard output childOutput, and as standard error a pipe read line by line by a thread of
  // its own into diagnostics.standardError (our own standard error when that is unset). Closes
  // both child ends in this process afterwards, whether the launch worked or not. An exit before
  // stop() is reported at error level ("helper exited with status 3", "helper killed by signal
  // 9"), after the helper's last lines on standard error. Throws std::system_error.
  void start(const std::string& helperPath, const std::map<std::string, std::string>& environment,
             int childInput, int childOutput, HelperDiagnostics diagnostics = {});
  // Ends a child whose input the caller has closed: waits up to `grace` for its exit, then sends
  // SIGTERM, then after kTerminateGrace SIGKILL, reporting each step, and returns once it has
  // exited. A call while another runs waits for that one; later calls return at once.
  void stop(std::chrono::milliseconds grace);
  // Waits for the child's exit without a limit; returns at once before start() and after it.
  void wait();
  // Waits, at most `limit`, until every whole line the helper has written to its standard error
  // so far has been passed on: its lines from before an answer are then reported before whatever
  // the caller does next with that answer.
  void settleStandardError(std::chrono::milliseconds limit);

  // The launched process's id, or -1 before start(). Read on the thread that called start().
  pid_t pid() const { return pid_; }
  // A pidfd taken on the launched process right after its launch, before anything could reap it,
  // so it names that very process; null when the system refused one (then `descriptorsRefusal`
  // holds the errno) or before start().
  std::shared_ptr<const platform::ProcessDescriptors> descriptors() const { return descriptors_; }
  int descriptorsRefusal() const { return descriptorsRefusal_; }

  // The longest line of the helper's standard error passed on whole; the rest of a longer line
  // is left out, so a helper writing without newlines cannot make us hold unbounded memory.
  static constexpr size_t kStandardErrorLineLimit = 4096;

  struct Watch;  // the state the watching thread shares

 private:
  std::mutex stopLock_;           // serialises stop(); taken before Watch's own lock, never after
  std::shared_ptr<Watch> watch_;  // null until start() succeeded
  // Set by start() before the client is shared, then only read.
  pid_t pid_ = -1;
  std::shared_ptr<const platform::ProcessDescriptors> descriptors_;
  int descriptorsRefusal_ = 0;
};

// The words for a wait status: "exited with status 3", "killed by signal 9".
std::string exitStatusText(int status);

}  // namespace vantu
