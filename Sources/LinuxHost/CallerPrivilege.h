// What the process behind a request may do that the kernel checks by capability, read from
// /proc. Plain functions, free of FUSE; any worker thread.
#pragma once

#include <sys/types.h>

namespace vantu::host {

// Whether process `pid` has CAP_FSETID in effect, which keeps a file's set-id bits through its
// writes. False when that cannot be told (the process has gone, or lives in another process
// namespace), so that the bits go, as for any other writer.
bool keepsSetIdBits(pid_t pid);

}  // namespace vantu::host
