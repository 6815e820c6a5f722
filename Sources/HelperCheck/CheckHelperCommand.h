// `vantufs check-helper HELPER.js [--keep DIR] [--timeout SECONDS]`: runs a helper on a scratch
// directory, checks everything vantufs relies on from it, and prints the report. Runs on the
// main thread.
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
