// Set once when a client stops, and the one way its threads wait on the helper's pipes: every wait
// ends as soon as the flag is set, or when its deadline passes. set() and the waits may be called
// from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace vantu {

class StopFlag {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  enum class Wait { ready, stopped, timedOut };

  // Throws std::system_error when no event descriptor can be had.
  StopFlag();
  ~StopFlag();
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  // Sets the flag and wakes every thread waiting now; later waits end at once.
  void set();
  bool isSet() const { return set_.load(std::memory_order_acquire); }

  // Waits until fd is ready for `events` (POLLIN, POLLOUT), the flag is set, or the deadline (none:
  // no limit) passes. An error or hang-up on fd counts as ready: the next read or write reports it.
  // For up to `spin` first it only looks (a poll that does not sleep), again and again: an answer
  // that comes within that time is then taken on this core without the thread being put to sleep
  // and woken, which costs far more than the looking (tens of microseconds when the helper runs
  // on another core). Only worth it right after a request was sent. `caughtBySpin`, when given,
  // tells whether fd became ready while it was only looking.
  Wait waitFor(int fd, short events, Deadline deadline,
               std::chrono::microseconds spin = std::chrono::microseconds{0},
               bool* caughtBySpin = nullptr) const;

 private:
  // An eventfd that becomes readable on set() and stays so: it is never read.
  int eventFd_ = -1;
  std::atomic<bool> set_{false};
};

}  // namespace vantu
