// Reading the mount table: the mount point matched exactly, escapes undone, the topmost of a
// stack, and no table meaning no mount.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "LinuxHost/MountTable.h"

namespace vantu::host {
namespace {

TEST(MountTable, FindsTheTopmostMountAtExactlyThePath) {
  char pattern[] = "/tmp/mountinfo-XXXXXX";
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes the rows before
  // mountAt reads them. The full rows carry none, one or two optional fields before the lone dash,
  // so type and source have no fixed column.
  std::ofstream(pattern)
      << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
         "40 22 0:50 / /mnt/my\\040data rw,nosuid shared:5 master:2 - fuse.vantufs /srv/a\\134b "
         "rw,user_id=0\n"
         "41 22 0:51 / /mnt/v rw - tmpfs tmpfs rw\n"
         "42 41 0:52 / /mnt/v rw - fuse.vantufs /srv/second rw\n"
         "43 22 0:53 / /mnt/v/inner rw - tmpfs tmpfs rw\n"
         "short line\n";

  // Rows 41 and 42 share this mount point; the later one, whose parent is 41, lies on top and
  // wins.
  const auto stacked = mountAt("/mnt/v", pattern);
  ASSERT_TRUE(stacked);
  EXPECT_EQ(stacked->type, "fuse.vantufs");
  EXPECT_EQ(stacked->source, "/srv/second");

  const auto escaped = mountAt("/mnt/my data", pattern);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->source, "/srv/a\\b");

  EXPECT_EQ(mountAt("/", pattern)->type, "ext4");
  EXPECT_FALSE(mountAt("/mnt", pattern));
  // Only the decoded path matches: \040 in the table is octal for a space.
  EXPECT_FALSE(mountAt("/mnt/my\\040data", pattern));
  EXPECT_FALSE(mountAt("/mnt/v/inner/x", pattern));
  EXPECT_FALSE(mountAt("/mnt/v", std::string(pattern) + ".missing"));
  unlink(pattern);
}

}  // namespace
}  // namespace vantu::host
