// Directories this mount made a moment ago, with the names made in them since: a name looked up
// in one of them that nothing made is absent, as a lookup the kernel had made when the directory
// was made would have told it, and for no longer than the kernel would remember that (the
// entry timeout). Such lookups (tar, git and cp -a look up every name they are about to make) are
// answered without asking the helper. Called by the session's worker threads, any number at
// once; its lock guards the table and is held only while it is read or changed.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "LinuxHost/NodeTable.h"

namespace vantu::host {

class FreshDirectories {
 public:
  using Clock = std::chrono::steady_clock;

  // `lifetime`: how long a made directory's absences are known; none when zero.
  explicit FreshDirectories(std::chrono::duration<double> lifetime);

  // The directory `directory` was made, empty, by this mount. Called before the kernel hears of
  // it, so that nothing can be made in it unseen.
  void made(NodeID directory, Clock::time_point now = Clock::now());
  // `name` in `directory` may exist from now on: it was made, linked or renamed there, or found.
  // Called before the kernel hears of it.
  void named(NodeID directory, std::string_view name);
  // Nothing more is known of `directory`'s names (it is being listed).
  void forget(NodeID directory);
  // How much longer `name` is known absent from `directory`, if it is: the kernel may keep the
  // absence for that long, and no longer.
  std::optional<Clock::duration> knownAbsent(NodeID directory, std::string_view name,
                                             Clock::time_point now = Clock::now());

 private:
  struct Directory {
    Clock::time_point madeAt;
    std::unordered_set<std::string> names;
  };
  // Enough for the directories one program fills at a time; more are not remembered.
  static constexpr size_t kMostDirectories = 1024;

  const Clock::duration lifetime_;
  std::mutex lock_;
  std::unordered_map<NodeID, Directory> directories_;  // guarded by lock_
};

}  // namespace vantu::host
