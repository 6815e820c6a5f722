// A refusal by the host's own checks, carrying the Linux errno the kernel is to be told. Thrown
// inside an operation's body and turned into its one error reply, like the volume's errors.
#pragma once

namespace vantu::host {

struct HostError {
  int number;
};

[[noreturn]] inline void refuse(int linuxErrno) { throw HostError{linuxErrno}; }

}  // namespace vantu::host
