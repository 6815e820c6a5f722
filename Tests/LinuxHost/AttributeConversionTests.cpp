/*
 * Checks the translation between the volume's attributes and the kernel's in both directions.
 * fillStat turns attributes into a stat; setAttributesRequest turns a stat and a set of change
 * flags into a request, in which just the flagged fields may appear. Two further decisions are
 * tested beside it: whether a change of owner may be granted, and whether a time change is the
 * kernel's own and can be dropped.
 */
#include <gtest/gtest.h>

#include "LinuxHost/AttributeConversion.h"

namespace vantu::host {
namespace {

// The values differ from one another where a mix-up would matter, such as uid and gid or size and
// allocSize. The mode has its type bits already, unlike the directory in the second test.
fskit::FSItemAttributes fileAttributes() {
  fskit::FSItemAttributes attributes;
  attributes.type = fskit::FSItemType::file;
  attributes.mode = 0100644;
  attributes.linkCount = 1;
  attributes.uid = 1000;
  attributes.gid = 100;
  attributes.size = 5000;
  attributes.allocSize = 8192;
  // Wider than 32 bits, so an inode number cut short on the way would show.
  attributes.fileID = 0x1234567890abcdefULL;
  const timespec when{1700000000, 250000000};
  attributes.modifyTime = when;
  attributes.changeTime = when;
  attributes.accessTime = when;
  return attributes;
}

TEST(AttributeConversion, StatCarriesTheVolumesAttributes) {
  // Left uninitialized on purpose of the check: the values expected below can come from nowhere
  // but fillStat.
  struct stat status;
  fillStat(fileAttributes(), 1048576, status);
  EXPECT_EQ(status.st_ino, 0x1234567890abcdefULL);
  EXPECT_EQ(status.st_mode, 0100644u);
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(status.st_uid, 1000u);
  EXPECT_EQ(status.st_gid, 100u);
  EXPECT_EQ(status.st_size, 5000);
  // st_blocks counts units of 512 bytes and follows the allocated size, not the length: 8192 / 512
  // = 16, where 5000 bytes would need just 10.
  EXPECT_EQ(status.st_blocks, 16);
  EXPECT_EQ(status.st_blksize, 1048576);
  EXPECT_EQ(status.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(status.st_mtim.tv_nsec, 250000000);
  EXPECT_EQ(status.st_ctim.tv_sec, 1700000000);
}

TEST(AttributeConversion, TheTypeBitsComeFromTheTypeWhenTheModeLacksThem) {
  fskit::FSItemAttributes attributes;
  attributes.type = fskit::FSItemType::directory;
  attributes.mode = 0755;
  EXPECT_EQ(fileTypeBits(attributes), static_cast<mode_t>(S_IFDIR));
  struct stat status;
  fillStat(attributes, 4096, status);
  // The directory bit is 040000, so the 0755 of the volume becomes 040755.
  EXPECT_EQ(status.st_mode, static_cast<mode_t>(S_IFDIR | 0755));
  EXPECT_EQ(status.st_mtim.tv_sec, 0);  // no date: the epoch
}

TEST(AttributeConversion, SetattrBecomesSizeModeTimesAndOwner) {
  struct stat wanted {};
  wanted.st_size = 10;
  // A regular file's type bit with setuid and 0755. The request must lose the type and keep
  // setuid, which leaves 04755.
  wanted.st_mode = 0104755;
  wanted.st_mtim = timespec{1600000000, 5};
  wanted.st_atim = timespec{1500000000, 9};
  wanted.st_uid = 1000;
  wanted.st_gid = 1001;
  const timespec now{1700000000, 7};

  // Every field of wanted is filled, so what is missing from a request is missing because its flag
  // is not set.
  AttributeChanges all;
  all.size = all.mode = all.modifyTime = true;
  fskit::FSItemSetAttributesRequest request = setAttributesRequest(wanted, all, now, false);
  EXPECT_EQ(request.size, 10u);
  EXPECT_EQ(request.mode, 04755u);
  ASSERT_TRUE(request.modifyTime);
  EXPECT_EQ(request.modifyTime->tv_sec, 1600000000);

  AttributeChanges touch;
  // With both flags set, the "now" flag wins over the time in wanted: the result is 1700000000,
  // not 1600000000.
  touch.modifyTime = touch.modifyTimeNow = touch.accessTime = true;
  request = setAttributesRequest(wanted, touch, now, false);
  ASSERT_TRUE(request.modifyTime);
  EXPECT_EQ(request.modifyTime->tv_sec, 1700000000);
  EXPECT_EQ(request.modifyTime->tv_nsec, 7);
  ASSERT_TRUE(request.accessTime);  // touch -d: the access time given, beside the mtime now
  EXPECT_EQ(request.accessTime->tv_sec, 1500000000);
  EXPECT_EQ(request.accessTime->tv_nsec, 9);
  EXPECT_FALSE(request.size);

  AttributeChanges accessNow;
  accessNow.accessTime = accessNow.accessTimeNow = true;
  request = setAttributesRequest(wanted, accessNow, now, false);
  ASSERT_TRUE(request.accessTime);
  EXPECT_EQ(request.accessTime->tv_sec, 1700000000);
  EXPECT_FALSE(isEmpty(request));

  AttributeChanges owner;
  owner.uid = owner.gid = true;
  // The last argument decides whether ownership goes into the request. With false, a change of
  // owner alone leaves nothing to send.
  EXPECT_TRUE(isEmpty(setAttributesRequest(wanted, owner, now, false)));
  request = setAttributesRequest(wanted, owner, now, true);
  EXPECT_EQ(request.uid, 1000u);
  EXPECT_EQ(request.gid, 1001u);
  EXPECT_FALSE(isEmpty(request));
}

TEST(AttributeConversion, OnlyTheCurrentOwnerMayBeAskedFor) {
  const fskit::FSItemAttributes current = fileAttributes();
  struct stat wanted {};
  AttributeChanges owner;
  owner.uid = true;
  wanted.st_uid = 1000;
  EXPECT_TRUE(ownershipChangeAllowed(wanted, owner, current));
  wanted.st_uid = 0;
  EXPECT_FALSE(ownershipChangeAllowed(wanted, owner, current));

  AttributeChanges group;
  group.gid = true;
  // st_uid is still 0 from above and differs from the current 1000, yet the change is allowed: an
  // ID whose flag is not set must not be compared.
  wanted.st_gid = 100;
  EXPECT_TRUE(ownershipChangeAllowed(wanted, group, current));
  wanted.st_gid = 0;
  EXPECT_FALSE(ownershipChangeAllowed(wanted, group, current));
}

// Only the kernel's own write-back of a written file's time is left out: it comes alone, with the
// file's handle, and only with the writeback cache. A program's time change is always sent.
TEST(AttributeConversion, OnlyTheKernelsWrittenBackTimeIsLeftOut) {
  AttributeChanges time;
  time.modifyTime = true;
  EXPECT_TRUE(isWrittenBackModifyTime(time, /*withHandle=*/true, /*writebackCache=*/true));
  EXPECT_FALSE(isWrittenBackModifyTime(time, false, true));  // utimensat, futimens, touch -m -d
  EXPECT_FALSE(isWrittenBackModifyTime(time, true, false));
  const std::vector<std::pair<const char*, bool AttributeChanges::*>> others = {
      {"now", &AttributeChanges::modifyTimeNow},
      {"access", &AttributeChanges::accessTime},
      {"access now", &AttributeChanges::accessTimeNow},
      {"mode", &AttributeChanges::mode},
      {"uid", &AttributeChanges::uid},
      {"gid", &AttributeChanges::gid},
      {"size", &AttributeChanges::size}};
  for (const auto& [name, field] : others) {
    SCOPED_TRACE(name);
    // A fresh copy each round keeps the flags from piling up, so each other field is shown to be
    // enough by itself to make the change count as a program's.
    AttributeChanges withMore = time;
    withMore.*field = true;
    EXPECT_FALSE(isWrittenBackModifyTime(withMore, true, true));
  }
  // No change at all is not a written-back time either.
  EXPECT_FALSE(isWrittenBackModifyTime(AttributeChanges{}, true, true));
}

}  // namespace
}  // namespace vantu::host
