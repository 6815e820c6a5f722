// Which names a directory the mount has just made is known not to hold, and for how long.
#include <gtest/gtest.h>

#include "LinuxHost/FreshDirectories.h"

namespace vantu::host {
namespace {

using namespace std::chrono_literals;
using Clock = FreshDirectories::Clock;
constexpr NodeID kRoot = 1;

TEST(FreshDirectoriesTest, ANameFoundAbsentStaysSoUntilNamedListedOrPastTheEntryTimeout) {
  FreshDirectories fresh(1s);
  const Clock::time_point found = Clock::now();
  fresh.absent(kRoot, "a", found);
  fresh.absent(kRoot, "b", found);
  fresh.absent(5, "c", found);
  EXPECT_EQ(fresh.knownAbsent(kRoot, "a", found + 400ms), Clock::duration(600ms));
  EXPECT_FALSE(fresh.knownAbsent(kRoot, "z", found));
  EXPECT_FALSE(fresh.knownAbsent(5, "a", found));
  fresh.named(kRoot, "a");
  EXPECT_FALSE(fresh.knownAbsent(kRoot, "a", found));
  EXPECT_FALSE(fresh.knownAbsent(kRoot, "b", found + 1s));
  EXPECT_FALSE(fresh.knownAbsent(kRoot, "b", found));  // forgotten once past its time
  fresh.forget(5);
  EXPECT_FALSE(fresh.knownAbsent(5, "c", found));
  FreshDirectories never(0s);
  never.absent(kRoot, "a", found);
  EXPECT_FALSE(never.knownAbsent(kRoot, "a", found));
}

TEST(FreshDirectoriesTest, AbsentUntilNamedListedOrPastTheEntryTimeout) {
  FreshDirectories fresh(1s);
  const Clock::time_point made = Clock::now();
  fresh.made(kRoot, "d", 7, made);
  // Known for what is left of the second, so that the kernel keeps it no longer than that.
  EXPECT_EQ(fresh.knownAbsent(7, "a", made + 250ms), Clock::duration(750ms));
  EXPECT_FALSE(fresh.knownAbsent(8, "a", made));  // not made by the mount
  fresh.named(7, "a");
  EXPECT_FALSE(fresh.knownAbsent(7, "a", made));
  EXPECT_TRUE(fresh.knownAbsent(7, "b", made));
  EXPECT_FALSE(fresh.knownAbsent(7, "b", made + 1s));
  // Forgotten once past its time, and once listed.
  EXPECT_FALSE(fresh.knownAbsent(7, "b", made));
  fresh.made(kRoot, "e", 9, made);
  fresh.forget(9);
  EXPECT_FALSE(fresh.knownAbsent(9, "b", made));
  // A name made in a directory not known is not remembered for one made later.
  fresh.named(10, "c");
  fresh.made(kRoot, "f", 10, made);
  EXPECT_TRUE(fresh.knownAbsent(10, "c", made));
}

// The kernel may forget a new directory's node at once and look its name up again.
TEST(FreshDirectoriesTest, TheDirectoryFoundAgainUnderItsNameIsTheOneMadeUntilTheNameGoes) {
  FreshDirectories fresh(1s);
  fresh.made(kRoot, "d", 7);
  fresh.named(7, "a");
  fresh.found(kRoot, "d", 8);
  EXPECT_FALSE(fresh.knownAbsent(7, "b"));
  EXPECT_TRUE(fresh.knownAbsent(8, "b"));
  EXPECT_FALSE(fresh.knownAbsent(8, "a"));
  // Found under another name, or after its name was removed or renamed: not the one made.
  fresh.found(kRoot, "other", 9);
  EXPECT_FALSE(fresh.knownAbsent(9, "b"));
  fresh.unnamed(kRoot, "d");
  fresh.found(kRoot, "d", 10);
  EXPECT_FALSE(fresh.knownAbsent(10, "b"));
}

TEST(FreshDirectoriesTest, NothingIsKnownWithoutAnEntryTimeout) {
  FreshDirectories fresh(0s);
  fresh.made(kRoot, "d", 7);
  EXPECT_FALSE(fresh.knownAbsent(7, "a"));
}

}  // namespace
}  // namespace vantu::host
