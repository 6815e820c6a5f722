/*
 * Supplies the host's shared logger, probes whether a syslog socket has a listener, and copies
 * part of a starting daemon's log to the terminal.
 */
#include "LinuxHost/HostLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "VantuFSExtension/VantuFSExtension.h"

namespace vantu::host {

const fskit::Logger& hostLog() {
  // Never destroyed: worker threads may log while the process exits.
  static const fskit::Logger* const log = new fskit::Logger(kExtensionLogSubsystem, "Host");
  return *log;
}

bool syslogListening(const char* socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, since strcpy also writes a terminating zero: with Linux's
  // 108-byte sun_path, 107 characters is the longest path.
  if (std::strlen(socketPath) >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, socketPath);
  // The two kinds of socket syslog(3) tries, in its order.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A listener of the other socket type makes connect fail, so one failure moves on to the next
    // type.
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (connected) return true;
  }
  return false;
}

void StartingDaemonLogSink::write(const fskit::LogRecord& record) {
  log_->write(record);
  if (record.category == "Helper" || record.level == fskit::LogLevel::warning) {
    terminal_.write(record);
  }
}

}  // namespace vantu::host
