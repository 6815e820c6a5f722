// The host's own logger ("Host" category), next to the extension's "FileSystem" and "Volume".
// Where its lines go is the process-wide sink: standard error in the foreground, syslog for a
// daemon. Any thread.
#pragma once

#include "FSKit/Logger.h"

namespace vantu::host {

const fskit::Logger& hostLog();

}  // namespace vantu::host
