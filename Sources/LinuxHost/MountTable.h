// What the kernel has mounted where, read from a mountinfo table (/proc/self/mountinfo): used
// before mounting to refuse a mount point that already is one, which would stack a second file
// system over the first. Pure apart from reading the table; any thread.
#pragma once

#include <optional>
#include <string>

namespace vantu::host {

struct MountEntry {
  std::string type;    // "fuse.vantufs", "ext4"
  std::string source;  // the file system's source, as mount(8) shows it
};

// The topmost mount whose mount point is `path` (absolute, without symbolic links), or none.
// A table that cannot be read counts as no mount: the check must not stop a mount that would
// work.
std::optional<MountEntry> mountAt(const std::string& path,
                                  const std::string& table = "/proc/self/mountinfo");

}  // namespace vantu::host
