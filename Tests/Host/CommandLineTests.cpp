#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LinuxHost/CommandLine.h"

namespace vantu::host {
namespace {

using ::testing::ElementsAre;
using Arguments = std::vector<std::string>;

TEST(CommandLine, ResourceAndMountpointGetFsnameAndSubtype) {
  const CommandLine line = parseCommandLine({"/srv/res", "/mnt/v"});
  EXPECT_EQ(line.action, CommandLine::Action::mount);
  EXPECT_EQ(line.resourceDirectory, "/srv/res");
  EXPECT_EQ(line.mountpoint, "/mnt/v");
  EXPECT_FALSE(line.foreground);
  EXPECT_FALSE(line.debug);
  EXPECT_FALSE(line.singleThreaded);
  EXPECT_EQ(line.attributeTimeout, 1.0);
  EXPECT_EQ(line.entryTimeout, 1.0);
  EXPECT_THAT(line.fuseOptions, ElementsAre("fsname=/srv/res", "subtype=vantufs"));
}

TEST(CommandLine, WhatMountFuse3PassesIsAcceptedAndTheGenericOptionsDropped) {
  const CommandLine line = parseCommandLine(
      {"/srv/res", "/mnt/v", "-o",
       "rw,nosuid,nodev,defaults,nofail,_netdev,noauto,user,relatime,x-systemd.automount,"
       "allow_other,attr_timeout=5,entry_timeout=0.25"});
  EXPECT_EQ(line.attributeTimeout, 5.0);
  EXPECT_EQ(line.entryTimeout, 0.25);
  EXPECT_THAT(line.fuseOptions, ElementsAre("rw", "nosuid", "nodev", "allow_other",
                                            "fsname=/srv/res", "subtype=vantufs"));
}

TEST(CommandLine, FlagsAndOptionFormsCombine) {
  const CommandLine line = parseCommandLine(
      {"-s", "-oallow_other", "/srv/res", "-f", "/mnt/v", "-o", "fsname=mine,subtype=other"});
  EXPECT_TRUE(line.foreground);
  EXPECT_TRUE(line.singleThreaded);
  EXPECT_FALSE(line.debug);
  EXPECT_THAT(line.fuseOptions, ElementsAre("allow_other", "fsname=mine", "subtype=other"));
}

TEST(CommandLine, DebugKeepsTheForeground) {
  EXPECT_TRUE(parseCommandLine({"r", "m", "-d"}).foreground);
  const CommandLine line = parseCommandLine({"r", "m", "-o", "debug"});
  EXPECT_TRUE(line.debug);
  EXPECT_TRUE(line.foreground);
}

TEST(CommandLine, AResourcePathWithCommasStaysOneFsname) {
  EXPECT_EQ(escapeOptionValue("a,b\\c"), "a\\,b\\\\c");
  const CommandLine line = parseCommandLine({"/srv/a,b", "/mnt/v"});
  EXPECT_EQ(line.fuseOptions.front(), "fsname=/srv/a\\,b");
  // An escaped comma given by the user is kept as it is.
  EXPECT_THAT(parseCommandLine({"r", "m", "-o", "fsname=x\\,y"}).fuseOptions,
              ElementsAre("fsname=x\\,y", "subtype=vantufs"));
}

TEST(CommandLine, HelpAndVersionWinOverEverythingElse) {
  EXPECT_EQ(parseCommandLine({"--help"}).action, CommandLine::Action::help);
  EXPECT_EQ(parseCommandLine({"r", "-h"}).action, CommandLine::Action::help);
  EXPECT_EQ(parseCommandLine({"--version"}).action, CommandLine::Action::version);
  EXPECT_EQ(parseCommandLine({"-V", "-o"}).action, CommandLine::Action::version);
}

TEST(CommandLine, UsageErrors) {
  const Arguments cases[] = {
      {},
      {"/srv/res"},
      {"/srv/res", "/mnt/v", "extra"},
      {"-x", "/srv/res", "/mnt/v"},
      {"/srv/res", "/mnt/v", "-o"},
      {"r", "m", "-o", "attr_timeout=soon"},
      {"r", "m", "-o", "attr_timeout=-1"},
      {"r", "m", "-o", "entry_timeout="},
      {"r", "m", "-o", "entry_timeout=1s"},
      {"r", "m", "-o", "attr_timeout=inf"},
  };
  for (const Arguments& arguments : cases) {
    EXPECT_THROW(parseCommandLine(arguments), UsageError) << ::testing::PrintToString(arguments);
  }
}

}  // namespace
}  // namespace vantu::host
