// Which writes a run takes, when it reaches the volume, and how a failed send is reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <string>

#include "FakeVolume.h"
#include "LinuxHost/GatheredWrites.h"
#include "LinuxHost/LinuxErrno.h"
#include "LinuxHost/NodeItems.h"

namespace vantu::host {
namespace {

using ::testing::ElementsAre;
using testing::FakeVolume;

class GatheredWritesTest : public ::testing::Test {
 protected:
  GatheredWritesTest() {
    fake->addFile("/a");
    fake->addFile("/b");
    a = known("a");
    b = known("b");
    fake->takeCalls();
  }

  NodeID known(const std::string& name) {
    return nodes.remember(NodeTable::kRootID, name, lookupIfPresent(volume, name, fake->root())).id;
  }
  bool gather(NodeID id, int64_t offset, const std::string& bytes) {
    return gathered.gather(id, itemOf(nodes, volume, id), offset,
                           std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  static int errnoOf(const std::exception_ptr& failure) {
    return failure ? linuxErrno(failure) : 0;
  }

  std::shared_ptr<FakeVolume> fake = std::make_shared<FakeVolume>();
  MountedVolume volume{fake};
  NodeTable nodes{fake->root()};
  GatheredWrites gathered{nodes, volume, 8};
  NodeID a = 0;
  NodeID b = 0;
};

TEST_F(GatheredWritesTest, ARunTakesContiguousWritesOfOneFileUpToItsLimit) {
  EXPECT_TRUE(gather(a, 0, "abc"));
  EXPECT_TRUE(gather(a, 3, "de"));
  EXPECT_THAT(fake->takeCalls(), ElementsAre());
  EXPECT_EQ(fake->contents("/a"), "");
  // Not at the run's end, another file, past the limit: the run goes first.
  EXPECT_TRUE(gather(a, 1, "X"));
  EXPECT_TRUE(gather(b, 0, "b"));
  EXPECT_TRUE(gather(b, 1, "1234567"));
  EXPECT_TRUE(gather(b, 8, "z"));
  EXPECT_THAT(fake->takeCalls(), ElementsAre("write /a 0+5", "write /a 1+1", "write /b 0+8"));
  // One as large as a run is not gathered; the caller writes it, after the run.
  EXPECT_FALSE(gather(a, 0, "ABCDEFGH"));
  EXPECT_THAT(fake->takeCalls(), ElementsAre("write /b 8+1"));
  gathered.send();
  EXPECT_THAT(fake->takeCalls(), ElementsAre());
  EXPECT_EQ(fake->contents("/a"), "aXcde");
  EXPECT_EQ(fake->contents("/b"), "b1234567z");
}

TEST_F(GatheredWritesTest, AFailedSendIsKeptForItsFileAndReportedOnce) {
  // A short write is written on from where it stopped: the volume then says why it stopped.
  fake->writeRoom = 3;
  EXPECT_TRUE(gather(a, 0, "abcde"));
  gathered.send();
  EXPECT_THAT(fake->takeCalls(), ElementsAre("write /a 0+5", "write /a 3+2"));
  EXPECT_EQ(fake->contents("/a"), "abc");
  EXPECT_EQ(errnoOf(gathered.takeFailure(b)), 0);
  // The first failure is the one kept, until it is taken.
  EXPECT_TRUE(gather(a, 5, "f"));
  gathered.send();
  EXPECT_EQ(errnoOf(gathered.takeFailure(a)), ENOSPC);
  EXPECT_EQ(errnoOf(gathered.takeFailure(a)), 0);
  // A volume that takes the rest after a short write stores it all.
  fake->writeRoom = SIZE_MAX;
  EXPECT_TRUE(gather(b, 0, "xyz"));
  gathered.send();
  EXPECT_EQ(fake->contents("/b"), "xyz");
  EXPECT_EQ(errnoOf(gathered.takeFailure(b)), 0);
}

}  // namespace
}  // namespace vantu::host
