/*
 * Answers whether a name is known absent from three tables under one lock: the names made in each
 * new directory, the place where each was made, and single absences with their times. A new
 * directory's record vouches for every name not in its set, while a single absence vouches for one
 * name. Expired records leave when a query meets them or when a full table needs room.
 */
#include "LinuxHost/FreshDirectories.h"

#include <iterator>

namespace vantu::host {

FreshDirectories::FreshDirectories(std::chrono::duration<double> lifetime)
    : lifetime_(std::chrono::duration_cast<Clock::duration>(lifetime)) {}

void FreshDirectories::dropExpired(Clock::time_point now) {
  for (auto it = directories_.begin(); it != directories_.end();) {
    it = now - it->second.madeAt >= lifetime_ ? directories_.erase(it) : std::next(it);
  }
  // Places carry no time of their own: one goes when its directory has no record, so this pass
  // must follow the one above.
  for (auto it = madeAt_.begin(); it != madeAt_.end();) {
    it = directories_.contains(it->second) ? std::next(it) : madeAt_.erase(it);
  }
  std::erase_if(absences_, [&](const auto& absence) { return now - absence.second >= lifetime_; });
}

void FreshDirectories::made(NodeID parent, std::string_view name, NodeID directory,
                            Clock::time_point now) {
  if (lifetime_ <= Clock::duration::zero()) return;
  std::lock_guard lock(lock_);
  if (directories_.size() >= kMostDirectories) {
    dropExpired(now);
    // Still full of live records: the new directory is left out, and its names are simply not
    // known absent.
    if (directories_.size() >= kMostDirectories) return;
  }
  directories_.insert_or_assign(directory, Directory{now, {}});
  madeAt_.insert_or_assign(Place{parent, std::string(name)}, directory);
}

void FreshDirectories::named(NodeID directory, std::string_view name) {
  std::lock_guard lock(lock_);
  absences_.erase(Place{directory, std::string(name)});
  const auto found = directories_.find(directory);
  if (found != directories_.end()) found->second.names.emplace(name);
}

void FreshDirectories::found(NodeID parent, std::string_view name, NodeID directory) {
  std::lock_guard lock(lock_);
  const auto place = madeAt_.find(Place{parent, std::string(name)});
  if (place == madeAt_.end() || place->second == directory) return;
  const auto known = directories_.find(place->second);
  // The record expired or was forgotten, so the place leads nowhere.
  if (known == directories_.end()) {
    madeAt_.erase(place);
    return;
  }
  // The record moves with its names and its original madeAt, so a new node number does not extend
  // its lifetime.
  Directory moved = std::move(known->second);
  directories_.erase(known);
  directories_.insert_or_assign(directory, std::move(moved));
  place->second = directory;
}

// The parent's own set keeps the name, so its record does not vouch for the name's absence after a
// removal.
void FreshDirectories::unnamed(NodeID parent, std::string_view name) {
  std::lock_guard lock(lock_);
  madeAt_.erase(Place{parent, std::string(name)});
}

void FreshDirectories::forget(NodeID directory) {
  std::lock_guard lock(lock_);
  directories_.erase(directory);
  // Places sort by node first, so this range holds the absences of this directory alone.
  absences_.erase(absences_.lower_bound(Place{directory, ""}),
                  absences_.lower_bound(Place{directory + 1, ""}));
}

void FreshDirectories::absent(NodeID directory, std::string_view name, Clock::time_point now) {
  if (lifetime_ <= Clock::duration::zero()) return;
  std::lock_guard lock(lock_);
  if (absences_.size() >= kMostAbsences) {
    dropExpired(now);
    if (absences_.size() >= kMostAbsences) return;
  }
  absences_.insert_or_assign(Place{directory, std::string(name)}, now);
}

std::optional<FreshDirectories::Clock::duration> FreshDirectories::knownAbsent(
    NodeID directory, std::string_view name, Clock::time_point now) {
  std::lock_guard lock(lock_);
  if (const auto absence = absences_.find(Place{directory, std::string(name)});
      absence != absences_.end()) {
    const Clock::duration left = absence->second + lifetime_ - now;
    if (left > Clock::duration::zero()) return left;
    // An expired absence does not settle the answer: the directory's own record, checked next, may
    // still vouch for the name.
    absences_.erase(absence);
  }
  const auto found = directories_.find(directory);
  if (found == directories_.end()) return std::nullopt;
  // Time runs from the making, not from this query: with a lifetime of 1 s, a directory made at
  // 5.0 and asked at 5.4 gives 0.6 s.
  const Clock::duration left = found->second.madeAt + lifetime_ - now;
  if (left <= Clock::duration::zero()) {
    directories_.erase(found);
    return std::nullopt;
  }
  if (found->second.names.contains(std::string(name))) return std::nullopt;
  return left;
}

}  // namespace vantu::host
