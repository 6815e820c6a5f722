// The vantufs command: parse the command line, load the resource, mount, serve, and on the way
// out unmount the volume and unload the resource; `vantufs check-helper ...` goes to the helper
// check instead. Runs on the main thread.
#pragma once

namespace vantu::host {

// Exit codes: 0 after a clean unmount (and for --help, --version), 1 when loading or mounting
// failed, 2 for a usage error.
int runVantufs(int argc, char** argv);

}  // namespace vantu::host
