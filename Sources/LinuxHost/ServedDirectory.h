// The resource directory behind `vantufs serve DIR MOUNTPOINT`: a private state directory kept
// for DIR (mode 0700, under the user's own state home, never a shared /tmp name) that holds the
// mount-config.json naming the reference helper and DIR, and the helper's own state (home/,
// its VANTU_HOME), which outlives the mount so that what the helper keeps there (extended
// attributes) is there again at the next mount of DIR. Main thread.
#pragma once

#include <string>

namespace vantu::host {

// $XDG_STATE_HOME/vantufs, or ~/.local/state/vantufs (the home directory from HOME, else from
// the user database). Throws std::runtime_error when neither names an absolute directory.
std::string defaultStateHome();

// Makes (or takes again) the state directory of `servedDirectory` (absolute, without symbolic
// links) under `stateHome`: served/<name>-<hash of the path>, mode 0700, owned by this user,
// with home/ in it, and writes its mount-config.json for `helperPath`. Returns its path, the
// resource directory to load. Throws std::runtime_error naming what could not be made, or a
// state directory that is not this user's own.
std::string prepareServedResource(const std::string& servedDirectory, const std::string& helperPath,
                                  const std::string& stateHome);

}  // namespace vantu::host
