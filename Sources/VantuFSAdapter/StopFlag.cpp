/*
 * Pairs an atomic flag with an eventfd, so that a thread busy looking and a thread asleep in poll
 * both notice a stop. set() stores the flag and then makes the eventfd readable. waitFor() polls
 * that eventfd beside the caller's descriptor, first without sleeping for the spin time, then
 * asleep until the deadline.
 */
#include "VantuFSAdapter/StopFlag.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vantu {

StopFlag::StopFlag() : eventFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (eventFd_ < 0) {
    throw std::system_error(errno, std::system_category(), "creating the helper's stop event");
  }
}

StopFlag::~StopFlag() { close(eventFd_); }

void StopFlag::set() {
  // Only the first caller gets past this exchange, so repeated or concurrent calls add nothing to
  // the counter.
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  // Cannot fail short of a counter overflow, and the counter is written once.
  while (::write(eventFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

StopFlag::Wait StopFlag::waitFor(int fd, short events, Deadline deadline,
                                 std::chrono::microseconds spin, bool* caughtBySpin) const {
  pollfd watched[2] = {{fd, events, 0}, {eventFd_, POLLIN, 0}};
  if (caughtBySpin != nullptr) *caughtBySpin = false;
  if (spin.count() > 0) {
    const auto spinEnd = std::chrono::steady_clock::now() + spin;
    do {
      if (isSet()) return Wait::stopped;
      const int ready = poll(watched, 2, 0);
      if (ready > 0) {
        // The stop event is looked at before fd, so a stop wins when both are ready in the same
        // poll.
        if (watched[1].revents != 0) return Wait::stopped;
        if (watched[0].revents != 0) {
          if (caughtBySpin != nullptr) *caughtBySpin = true;
          return Wait::ready;
        }
      } else if (ready < 0 && errno != EINTR) {
        throw std::system_error(errno, std::system_category(), "waiting for the helper");
      }
    } while (std::chrono::steady_clock::now() < spinEnd);
  }
  while (true) {
    if (isSet()) return Wait::stopped;
    int timeout = -1;
    if (deadline) {
      // Rounded up: 0.3 ms left becomes a timeout of 1. Rounded down it would be 0, and the loop
      // would run without sleeping until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wait::timedOut;
      // poll takes an int of milliseconds. A longer wait is cut to INT32_MAX, about 24.8 days, and
      // the loop then goes round for the rest.
      timeout = left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
    }
    const int ready = poll(watched, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "waiting for the helper");
    }
    if (watched[1].revents != 0) return Wait::stopped;
    if (watched[0].revents != 0) return Wait::ready;
    // Timed out: the loop checks the deadline again, which also covers an early wake-up.
  }
}

}  // namespace vantu
