// The host's own logger ("Host" category), next to the extension's "FileSystem", "Volume" and
// "Helper", and where the log goes: standard error in the foreground, syslog for a daemon, or a
// file given with -o logfile=PATH. Any thread.
#pragma once

#include <atomic>
#include <memory>

#include "FSKit/Logger.h"

namespace vantu::host {

const fskit::Logger& hostLog();

// True when something takes lines on the syslog socket (a datagram or stream socket at
// socketPath with a listener behind it). Without one, a daemon's syslog lines are lost.
bool syslogListening(const char* socketPath = "/dev/log");

// The log of a daemon that is still starting: every line goes to the daemon's log, and the
// helper's lines and the warnings also to standard error, which reaches the terminal while the
// command waits, as a helper's complaint at start ("VANTU_REPO_ROOT is not set") and a warning
// about the mount being made must.
class StartingDaemonLogSink : public fskit::LogSink {
 public:
  explicit StartingDaemonLogSink(std::shared_ptr<fskit::LogSink> log) : log_(std::move(log)) {}
  void write(const fskit::LogRecord& record) override;

 private:
  std::shared_ptr<fskit::LogSink> log_;
  fskit::StandardErrorLogSink terminal_{"vantufs"};
};

}  // namespace vantu::host
