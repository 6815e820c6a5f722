#include "LinuxHost/LinuxErrno.h"

#include <cerrno>
#include <cstddef>

namespace vantu::host {
namespace {

// Indexed by the Darwin number (1 to 106); each slot holds the Linux number of the same name.
// Names Linux does not have (the RPC, Mach-O and power errors and a few more) are EIO.
constexpr int kLinuxByDarwin[] = {
    0,
    EPERM,            // 1
    ENOENT,           // 2
    ESRCH,            // 3
    EINTR,            // 4
    EIO,              // 5
    ENXIO,            // 6
    E2BIG,            // 7
    ENOEXEC,          // 8
    EBADF,            // 9
    ECHILD,           // 10
    EDEADLK,          // 11
    ENOMEM,           // 12
    EACCES,           // 13
    EFAULT,           // 14
    ENOTBLK,          // 15
    EBUSY,            // 16
    EEXIST,           // 17
    EXDEV,            // 18
    ENODEV,           // 19
    ENOTDIR,          // 20
    EISDIR,           // 21
    EINVAL,           // 22
    ENFILE,           // 23
    EMFILE,           // 24
    ENOTTY,           // 25
    ETXTBSY,          // 26
    EFBIG,            // 27
    ENOSPC,           // 28
    ESPIPE,           // 29
    EROFS,            // 30
    EMLINK,           // 31
    EPIPE,            // 32
    EDOM,             // 33
    ERANGE,           // 34
    EAGAIN,           // 35
    EINPROGRESS,      // 36
    EALREADY,         // 37
    ENOTSOCK,         // 38
    EDESTADDRREQ,     // 39
    EMSGSIZE,         // 40
    EPROTOTYPE,       // 41
    ENOPROTOOPT,      // 42
    EPROTONOSUPPORT,  // 43
    ESOCKTNOSUPPORT,  // 44
    EOPNOTSUPP,       // 45 ENOTSUP: one number on Linux
    EPFNOSUPPORT,     // 46
    EAFNOSUPPORT,     // 47
    EADDRINUSE,       // 48
    EADDRNOTAVAIL,    // 49
    ENETDOWN,         // 50
    ENETUNREACH,      // 51
    ENETRESET,        // 52
    ECONNABORTED,     // 53
    ECONNRESET,       // 54
    ENOBUFS,          // 55
    EISCONN,          // 56
    ENOTCONN,         // 57
    ESHUTDOWN,        // 58
    ETOOMANYREFS,     // 59
    ETIMEDOUT,        // 60
    ECONNREFUSED,     // 61
    ELOOP,            // 62
    ENAMETOOLONG,     // 63
    EHOSTDOWN,        // 64
    EHOSTUNREACH,     // 65
    ENOTEMPTY,        // 66
    EIO,              // 67 EPROCLIM
    EUSERS,           // 68
    EDQUOT,           // 69
    ESTALE,           // 70
    EREMOTE,          // 71
    EIO,              // 72 EBADRPC
    EIO,              // 73 ERPCMISMATCH
    EIO,              // 74 EPROGUNAVAIL
    EIO,              // 75 EPROGMISMATCH
    EIO,              // 76 EPROCUNAVAIL
    ENOLCK,           // 77
    ENOSYS,           // 78
    EIO,              // 79 EFTYPE
    EIO,              // 80 EAUTH
    EIO,              // 81 ENEEDAUTH
    EIO,              // 82 EPWROFF
    EIO,              // 83 EDEVERR
    EOVERFLOW,        // 84
    EIO,              // 85 EBADEXEC
    EIO,              // 86 EBADARCH
    EIO,              // 87 ESHLIBVERS
    EIO,              // 88 EBADMACHO
    ECANCELED,        // 89
    EIDRM,            // 90
    ENOMSG,           // 91
    EILSEQ,           // 92
    ENODATA,          // 93 ENOATTR: Linux reports a missing attribute as ENODATA
    EBADMSG,          // 94
    EMULTIHOP,        // 95
    ENODATA,          // 96
    ENOLINK,          // 97
    ENOSR,            // 98
    ENOSTR,           // 99
    EPROTO,           // 100
    ETIME,            // 101
    EOPNOTSUPP,       // 102
    EIO,              // 103 ENOPOLICY
    ENOTRECOVERABLE,  // 104
    EOWNERDEAD,       // 105
    EIO,              // 106 EQFULL
};
constexpr int64_t kLastDarwinErrno = 106;
static_assert(std::size(kLinuxByDarwin) == kLastDarwinErrno + 1);

}  // namespace

int linuxErrno(int64_t darwinCode) {
  if (darwinCode < 1 || darwinCode > kLastDarwinErrno) return EIO;
  return kLinuxByDarwin[darwinCode];
}

int linuxErrno(const platform::ErrorObject& error) {
  return error.isPOSIX() ? linuxErrno(error.code()) : EIO;
}

int linuxErrno(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::ErrorObject& object) {
    return linuxErrno(object);
  } catch (...) {
    return EIO;
  }
}

}  // namespace vantu::host
