// `vantufs clean-hidden RESOURCE_DIR [--restore]`: finds the hidden names a daemon that ended
// without removing them (a crash, a kill) left in the served tree, through the resource's own
// helper, and removes them, or with --restore renames each to its name without the leading dot.
// Refuses a resource that is mounted, whose hidden names belong to its open files. Main thread.
#pragma once

#include <string>
#include <vector>

namespace vantu::host {

std::string cleanHiddenUsage();

// `arguments` are those after "clean-hidden". Exit codes: 0 when every hidden name found was
// removed or restored (or none was found; also for --help), 1 when one could not be or the
// resource could not be loaded, 2 for a usage error.
int runCleanHidden(const std::vector<std::string>& arguments);

}  // namespace vantu::host
