// Directories this mount made a moment ago, with the names made in them since: a name looked up
// in one of them that nothing made is absent, as a lookup the kernel had made when the directory
// was made would have told it, and for no longer than the kernel would remember that (the
// entry timeout). Such lookups (tar, git and cp -a look up every name they are about to make) are
// answered without asking the helper. The kernel may forget a new directory's node at once and
// look its name up again: the directory found under the name it was made with is the same one
// until that name is removed or renamed. Names the helper found absent a moment ago are known so
// for as long too (see absent). Called by the session's worker threads, any number at
// once; its lock guards the tables and is held only while they are read or changed.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "LinuxHost/NodeTable.h"

namespace vantu::host {

class FreshDirectories {
 public:
  using Clock = std::chrono::steady_clock;

  // `lifetime`: how long a made directory's absences are known; none when zero.
  explicit FreshDirectories(std::chrono::duration<double> lifetime);

  // The directory `name` in `parent`, node `directory`, was made, empty, by this mount. Called
  // before the kernel hears of it, so that nothing can be made in it unseen.
  void made(NodeID parent, std::string_view name, NodeID directory,
            Clock::time_point now = Clock::now());
  // `name` in `directory` may exist from now on: it was made, linked or renamed there, or found.
  // Called before the kernel hears of it.
  void named(NodeID directory, std::string_view name);
  // A lookup found the directory `name` in `parent` as node `directory`: the one made under that
  // name, if it was, now known by this node.
  void found(NodeID parent, std::string_view name, NodeID directory);
  // `name` in `parent` is being removed or renamed, or replaced by a rename: what is found there
  // later is not the directory made there.
  void unnamed(NodeID parent, std::string_view name);
  // Nothing more is known of `directory`'s names (it is being listed), nor of their absence.
  void forget(NodeID directory);
  // The helper found no `name` in `directory` a moment ago: the kernel may remember that for the
  // entry timeout, and a lookup it makes again meanwhile is answered so too. The kernel asks
  // again, however fresh the absence it holds, before an exclusive create, a mkdir or a rename
  // onto the name (git looks each name up before it makes it so); what these make refuses, or
  // takes care of, a name that appeared meanwhile. Called before the kernel hears of it.
  void absent(NodeID directory, std::string_view name, Clock::time_point now = Clock::now());
  // How much longer `name` is known absent from `directory`, if it is: the kernel may keep the
  // absence for that long, and no longer.
  std::optional<Clock::duration> knownAbsent(NodeID directory, std::string_view name,
                                             Clock::time_point now = Clock::now());

 private:
  struct Directory {
    Clock::time_point madeAt;
    std::unordered_set<std::string> names;
  };
  using Place = std::pair<NodeID, std::string>;
  // Enough for the directories one program fills at a time; more are not remembered.
  static constexpr size_t kMostDirectories = 1024;
  // Enough for the names one program looks up before it makes them within an entry timeout.
  static constexpr size_t kMostAbsences = 4096;

  void dropExpired(Clock::time_point now);  // requires lock_

  const Clock::duration lifetime_;
  std::mutex lock_;
  std::unordered_map<NodeID, Directory> directories_;  // guarded by lock_
  std::map<Place, NodeID> madeAt_;                     // guarded by lock_: where each was made
  std::map<Place, Clock::time_point> absences_;        // guarded by lock_: when each was found
};

}  // namespace vantu::host
