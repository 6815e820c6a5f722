// Opens a file that lines are appended to (an exchange trace, a log file). Such files may hold
// file names, so a new one is readable by its owner only. Plain function, any thread.
#pragma once

#include <string>

namespace platform {

// Opens `path` for appending, creating it with mode 0600 when missing; an existing file keeps
// its mode and contents. The descriptor is close-on-exec, so a helper never inherits it. A
// symbolic link as the last component, anything but a regular file (a FIFO would block every
// writer), and an existing file with more than one link (a hard link to another file) are
// refused. Throws std::system_error with "cannot open <what> <path>".
int openAppendFile(const std::string& path, const char* what);

}  // namespace platform
