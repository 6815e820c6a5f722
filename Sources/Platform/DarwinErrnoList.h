// Every Darwin errno name with its Darwin number, as one list that each user expands for itself:
// the adapter into its table of code words, the Linux host into its Darwin-to-Linux table (with
// its own <cerrno> macros of the same names). Header only; no state.
//
// VANTU_DARWIN_ERRNOS(SHARED, DARWIN_ONLY, RENAMED) calls, once per name:
//   SHARED(NAME, NUMBER)                 Linux has an errno of the same name
//   DARWIN_ONLY(NAME, NUMBER)            Linux has no errno of that name
//   RENAMED(NAME, NUMBER, LINUX_NAME)    Linux reports the same condition under another name
// A user that stringizes or pastes NAME (#NAME, k##NAME) gets the name itself even where the
// host defines a macro of that name. Aliases (EWOULDBLOCK) share their number with another name.
#pragma once

// clang-format off
#define VANTU_DARWIN_ERRNOS(SHARED, DARWIN_ONLY, RENAMED) \
  SHARED(EPERM, 1)                                        \
  SHARED(ENOENT, 2)                                       \
  SHARED(ESRCH, 3)                                        \
  SHARED(EINTR, 4)                                        \
  SHARED(EIO, 5)                                          \
  SHARED(ENXIO, 6)                                        \
  SHARED(E2BIG, 7)                                        \
  SHARED(ENOEXEC, 8)                                      \
  SHARED(EBADF, 9)                                        \
  SHARED(ECHILD, 10)                                      \
  SHARED(EDEADLK, 11)                                     \
  SHARED(ENOMEM, 12)                                      \
  SHARED(EACCES, 13)                                      \
  SHARED(EFAULT, 14)                                      \
  SHARED(ENOTBLK, 15)                                     \
  SHARED(EBUSY, 16)                                       \
  SHARED(EEXIST, 17)                                      \
  SHARED(EXDEV, 18)                                       \
  SHARED(ENODEV, 19)                                      \
  SHARED(ENOTDIR, 20)                                     \
  SHARED(EISDIR, 21)                                      \
  SHARED(EINVAL, 22)                                      \
  SHARED(ENFILE, 23)                                      \
  SHARED(EMFILE, 24)                                      \
  SHARED(ENOTTY, 25)                                      \
  SHARED(ETXTBSY, 26)                                     \
  SHARED(EFBIG, 27)                                       \
  SHARED(ENOSPC, 28)                                      \
  SHARED(ESPIPE, 29)                                      \
  SHARED(EROFS, 30)                                       \
  SHARED(EMLINK, 31)                                      \
  SHARED(EPIPE, 32)                                       \
  SHARED(EDOM, 33)                                        \
  SHARED(ERANGE, 34)                                      \
  SHARED(EAGAIN, 35)                                      \
  SHARED(EWOULDBLOCK, 35)                                 \
  SHARED(EINPROGRESS, 36)                                 \
  SHARED(EALREADY, 37)                                    \
  SHARED(ENOTSOCK, 38)                                    \
  SHARED(EDESTADDRREQ, 39)                                \
  SHARED(EMSGSIZE, 40)                                    \
  SHARED(EPROTOTYPE, 41)                                  \
  SHARED(ENOPROTOOPT, 42)                                 \
  SHARED(EPROTONOSUPPORT, 43)                             \
  SHARED(ESOCKTNOSUPPORT, 44)                             \
  SHARED(ENOTSUP, 45)                                     \
  SHARED(EPFNOSUPPORT, 46)                                \
  SHARED(EAFNOSUPPORT, 47)                                \
  SHARED(EADDRINUSE, 48)                                  \
  SHARED(EADDRNOTAVAIL, 49)                               \
  SHARED(ENETDOWN, 50)                                    \
  SHARED(ENETUNREACH, 51)                                 \
  SHARED(ENETRESET, 52)                                   \
  SHARED(ECONNABORTED, 53)                                \
  SHARED(ECONNRESET, 54)                                  \
  SHARED(ENOBUFS, 55)                                     \
  SHARED(EISCONN, 56)                                     \
  SHARED(ENOTCONN, 57)                                    \
  SHARED(ESHUTDOWN, 58)                                   \
  SHARED(ETOOMANYREFS, 59)                                \
  SHARED(ETIMEDOUT, 60)                                   \
  SHARED(ECONNREFUSED, 61)                                \
  SHARED(ELOOP, 62)                                       \
  SHARED(ENAMETOOLONG, 63)                                \
  SHARED(EHOSTDOWN, 64)                                   \
  SHARED(EHOSTUNREACH, 65)                                \
  SHARED(ENOTEMPTY, 66)                                   \
  DARWIN_ONLY(EPROCLIM, 67)                               \
  SHARED(EUSERS, 68)                                      \
  SHARED(EDQUOT, 69)                                      \
  SHARED(ESTALE, 70)                                      \
  SHARED(EREMOTE, 71)                                     \
  DARWIN_ONLY(EBADRPC, 72)                                \
  DARWIN_ONLY(ERPCMISMATCH, 73)                           \
  DARWIN_ONLY(EPROGUNAVAIL, 74)                           \
  DARWIN_ONLY(EPROGMISMATCH, 75)                          \
  DARWIN_ONLY(EPROCUNAVAIL, 76)                           \
  SHARED(ENOLCK, 77)                                      \
  SHARED(ENOSYS, 78)                                      \
  DARWIN_ONLY(EFTYPE, 79)                                 \
  DARWIN_ONLY(EAUTH, 80)                                  \
  DARWIN_ONLY(ENEEDAUTH, 81)                              \
  DARWIN_ONLY(EPWROFF, 82)                                \
  DARWIN_ONLY(EDEVERR, 83)                                \
  SHARED(EOVERFLOW, 84)                                   \
  DARWIN_ONLY(EBADEXEC, 85)                               \
  DARWIN_ONLY(EBADARCH, 86)                               \
  DARWIN_ONLY(ESHLIBVERS, 87)                             \
  DARWIN_ONLY(EBADMACHO, 88)                              \
  SHARED(ECANCELED, 89)                                   \
  SHARED(EIDRM, 90)                                       \
  SHARED(ENOMSG, 91)                                      \
  SHARED(EILSEQ, 92)                                      \
  RENAMED(ENOATTR, 93, ENODATA)                           \
  SHARED(EBADMSG, 94)                                     \
  SHARED(EMULTIHOP, 95)                                   \
  SHARED(ENODATA, 96)                                     \
  SHARED(ENOLINK, 97)                                     \
  SHARED(ENOSR, 98)                                       \
  SHARED(ENOSTR, 99)                                      \
  SHARED(EPROTO, 100)                                     \
  SHARED(ETIME, 101)                                      \
  SHARED(EOPNOTSUPP, 102)                                 \
  DARWIN_ONLY(ENOPOLICY, 103)                             \
  SHARED(ENOTRECOVERABLE, 104)                            \
  SHARED(EOWNERDEAD, 105)                                 \
  DARWIN_ONLY(EQFULL, 106)
// clang-format on
