#include "LinuxHost/HostLog.h"

#include "VantuFSExtension/VantuFSExtension.h"

namespace vantu::host {

const fskit::Logger& hostLog() {
  // Never destroyed: worker threads may log while the process exits.
  static const fskit::Logger* const log = new fskit::Logger(kExtensionLogSubsystem, "Host");
  return *log;
}

}  // namespace vantu::host
