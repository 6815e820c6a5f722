// `vantufs check-helper HELPER.js [--read-only] [--repo-root PATH] [--keep DIR] [--timeout
// SECONDS]`: runs a helper on a scratch directory (or on PATH), checks everything vantufs relies on
// from it, writable or read-only, and prints the report. Runs on the main thread.
#pragma once

#include <string>
#include <vector>

namespace vantu::helpercheck {

// The command's --help text.
std::string checkHelperUsage();

// `arguments` are those after "check-helper". Exit codes: 0 when every reliance holds (and for
// --help), 1 when one does not or the helper could not be started, 2 for a usage error.
int runCheckHelper(const std::vector<std::string>& arguments);

}  // namespace vantu::helpercheck
