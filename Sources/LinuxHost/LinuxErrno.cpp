#include "LinuxHost/LinuxErrno.h"

#include <array>
#include <cerrno>

#include "Platform/DarwinErrno.h"
#include "Platform/DarwinErrnoList.h"

namespace vantu::host {
namespace {

struct Translation {
  int64_t darwin;
  int linux;
};

// The Darwin list expanded with this host's own errno macros: a shared name is the macro of
// that name, a name Linux lacks (the RPC, Mach-O and power errors and a few more) is EIO.
#define VANTU_SAME_NAME(NAME, NUMBER) {NUMBER, NAME},
#define VANTU_NO_LINUX_NAME(NAME, NUMBER) {NUMBER, EIO},
#define VANTU_LINUX_NAME(NAME, NUMBER, LINUX_NAME) {NUMBER, LINUX_NAME},
constexpr Translation kTranslations[] = {
    VANTU_DARWIN_ERRNOS(VANTU_SAME_NAME, VANTU_NO_LINUX_NAME, VANTU_LINUX_NAME)};
#undef VANTU_SAME_NAME
#undef VANTU_NO_LINUX_NAME
#undef VANTU_LINUX_NAME

using Table = std::array<int, platform::darwin::kLastErrno + 1>;

constexpr Table linuxByDarwin() {
  Table table{};
  for (const Translation& row : kTranslations) table[row.darwin] = row.linux;
  return table;
}

// Indexed by the Darwin number; 0 stands only at index 0.
constexpr Table kLinuxByDarwin = linuxByDarwin();

constexpr bool everyNumberTranslatedOnce() {
  for (size_t darwin = 1; darwin < kLinuxByDarwin.size(); ++darwin) {
    if (kLinuxByDarwin[darwin] <= 0) return false;
  }
  // Aliases (EWOULDBLOCK beside EAGAIN) must agree with the name they share a number with.
  for (const Translation& row : kTranslations) {
    if (kLinuxByDarwin[row.darwin] != row.linux) return false;
  }
  return true;
}
static_assert(everyNumberTranslatedOnce(), "the Darwin list leaves a gap or disagrees with itself");

}  // namespace

int linuxErrno(int64_t darwinCode) {
  if (darwinCode < 1 || darwinCode > platform::darwin::kLastErrno) return EIO;
  // In a FUSE reply ENOSYS does not fail one call: it tells the kernel that this file system
  // never implements the request, and the kernel stops sending it for the life of the mount
  // (opens are then taken as granted, fsync and flush as done, access as allowed). A helper's
  // ENOSYS is about one request, so it goes out as the error a program can hear about it.
  if (darwinCode == platform::darwin::kENOSYS) return EOPNOTSUPP;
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
