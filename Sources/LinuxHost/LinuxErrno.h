// The one translation of a volume error into the Linux errno a FUSE reply carries. POSIX-domain
// codes are Darwin numbers and map by name; every other domain is EIO. Pure; any thread.
#pragma once

#include <cstdint>
#include <exception>

#include "Platform/ErrorObject.h"

namespace vantu::host {

// The Linux errno of the Darwin errno `darwinCode`; EIO for a number Darwin does not define or
// whose name Linux lacks, and EOPNOTSUPP for ENOSYS, which the kernel would take as "never ask
// this file system again".
int linuxErrno(int64_t darwinCode);

// The errno for an error object: its code translated when it is in the POSIX domain, else EIO.
int linuxErrno(const platform::ErrorObject& error);

// The errno for any thrown error: error objects as above, anything else EIO.
int linuxErrno(std::exception_ptr error);

}  // namespace vantu::host
