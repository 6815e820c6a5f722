/*
 * Checks how a list of arguments turns into the fields of a CommandLine, or into a UsageError.
 * Each test hands parseCommandLine a list without the program name, then compares the fields set
 * and the options left over for FUSE. Options the host handles itself must show up in a field and
 * be gone from fuseOptions. Some tests go one step further and pass the parsed line to
 * loadOptions, which turns the time limits and the trace path back into text options. ElementsAre
 * compares the whole list in order, so an extra, missing or moved option fails too.
 */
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
  // Of the fourteen options, the two timeouts become fields and only rw, nosuid, nodev and
  // allow_other pass through. The added fsname and subtype follow the user's options, and
  // default_permissions, brought in by allow_other, comes last.
  const CommandLine line = parseCommandLine(
      {"/srv/res", "/mnt/v", "-o",
       "rw,nosuid,nodev,defaults,nofail,_netdev,noauto,user,relatime,x-systemd.automount,"
       "allow_other,attr_timeout=5,entry_timeout=0.25"});
  // Exact comparison of doubles works here because 5.0 and 0.25 have exact binary forms; a value
  // such as 0.1 would need more care.
  EXPECT_EQ(line.attributeTimeout, 5.0);
  EXPECT_EQ(line.entryTimeout, 0.25);
  EXPECT_THAT(line.fuseOptions,
              ElementsAre("rw", "nosuid", "nodev", "allow_other", "fsname=/srv/res",
                          "subtype=vantufs", "default_permissions"));
}

TEST(CommandLine, FlagsAndOptionFormsCombine) {
  // The -o value may be attached or a separate argument, and flags may stand between the two
  // paths. An fsname or subtype from the user replaces the default instead of joining it.
  const CommandLine line = parseCommandLine(
      {"-s", "-oallow_other", "/srv/res", "-f", "/mnt/v", "-o", "fsname=mine,subtype=other"});
  EXPECT_TRUE(line.foreground);
  EXPECT_TRUE(line.singleThreaded);
  EXPECT_FALSE(line.debug);
  EXPECT_THAT(line.fuseOptions,
              ElementsAre("allow_other", "fsname=mine", "subtype=other", "default_permissions"));
}

// Other users of a shared mount are checked by the kernel against the modes and owners the mount
// shows: allow_other always comes with default_permissions, once.
TEST(CommandLine, ASharedMountAlwaysHasTheKernelCheckPermissions) {
  struct Case {
    std::string options;
    bool shared;
    bool checked;
  };
  const Case cases[] = {
      {"allow_other", true, true},
      {"allow_other,default_permissions", true, true},
      {"default_permissions,allow_other", true, true},
      {"ro", false, false},
      {"default_permissions", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const CommandLine line = parseCommandLine({"/srv/res", "/mnt/v", "-o", c.options});
    EXPECT_EQ(line.sharedWithOtherUsers, c.shared);
    // Counting catches a doubled option as well as a missing one: the rows that already name
    // default_permissions must still give 1, in either order.
    EXPECT_EQ(std::count(line.fuseOptions.begin(), line.fuseOptions.end(), "default_permissions"),
              c.checked ? 1 : 0);
  }
}

// The helper's time limits: defaults, our own options (not passed to FUSE), and what the load
// is given.
TEST(CommandLine, HelperTimeLimits) {
  const CommandLine defaults = parseCommandLine({"r", "m"});
  EXPECT_EQ(defaults.pingTimeout, 30.0);
  EXPECT_EQ(defaults.requestTimeout, 0.0);
  EXPECT_EQ(defaults.stopTimeout, 5.0);
  const CommandLine line = parseCommandLine(
      {"r", "m", "-o", "ping_timeout=0,request_timeout=2.5", "-ostop_timeout=1,ro"});
  EXPECT_EQ(line.pingTimeout, 0.0);
  EXPECT_EQ(line.requestTimeout, 2.5);
  EXPECT_EQ(line.stopTimeout, 1.0);
  EXPECT_THAT(line.fuseOptions, ElementsAre("ro", "fsname=r", "subtype=vantufs"));
  // The limits come out in a fixed order with six decimals, and a limit of zero is still written
  // out.
  EXPECT_THAT(loadOptions(line), ElementsAre("ping_timeout=0.000000", "request_timeout=2.500000",
                                             "stop_timeout=1.000000"));
}

// The trace and the log file are ours, never FUSE's; only the trace concerns the load. A comma in
// a path is kept by escaping it.
TEST(CommandLine, TraceAndLogFiles) {
  // The parser sees one backslash before the first comma, so the text splits into three options,
  // not four.
  const CommandLine line =
      parseCommandLine({"r", "m", "-o", "trace=/tmp/t\\,1.txt,logfile=v.log,ro"});
  EXPECT_EQ(line.traceFile, "/tmp/t,1.txt");
  EXPECT_EQ(line.logFile, "v.log");
  EXPECT_THAT(line.fuseOptions, ElementsAre("ro", "fsname=r", "subtype=vantufs"));
  // The trace follows the three time limits, with its comma no longer escaped.
  EXPECT_EQ(loadOptions(line).back(), "trace=/tmp/t,1.txt");
  EXPECT_EQ(loadOptions(parseCommandLine({"r", "m"})).size(), 3u);
}

TEST(CommandLine, DebugKeepsTheForeground) {
  EXPECT_TRUE(parseCommandLine({"r", "m", "-d"}).foreground);
  const CommandLine line = parseCommandLine({"r", "m", "-o", "debug"});
  EXPECT_TRUE(line.debug);
  EXPECT_TRUE(line.foreground);
}

TEST(CommandLine, WritebackCacheIsOursAndOffByDefault) {
  EXPECT_FALSE(parseCommandLine({"r", "m"}).writebackCache);
  const CommandLine line = parseCommandLine({"r", "m", "-o", "ro,writeback_cache"});
  EXPECT_TRUE(line.writebackCache);
  EXPECT_THAT(line.fuseOptions, ElementsAre("ro", "fsname=r", "subtype=vantufs"));
}

TEST(CommandLine, AResourcePathWithCommasStaysOneFsname) {
  // The backslash is escaped as well as the comma, so a path's own backslash can't be taken for
  // the start of an escape: a,b\c becomes a\,b\\c.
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
  // The dangling -o would be a usage error by itself, as would the lone path beside -h above.
  EXPECT_EQ(parseCommandLine({"-V", "-o"}).action, CommandLine::Action::version);
}

TEST(CommandLine, UsageErrors) {
  // The lists cover wrong path counts, an unknown flag, an -o without its value, and then bad
  // option values. A timeout must be a finite number, not negative, with nothing after it, so 1s
  // and inf are refused.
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
      {"r", "m", "-o", "ping_timeout=-5"},
      {"r", "m", "-o", "request_timeout=x"},
      {"r", "m", "-o", "stop_timeout="},
      // Our own options are ours in every form: none reaches FUSE to fail only at mount time.
      {"r", "m", "-o", "attr_timeout"},
      {"r", "m", "-o", "ro,request_timeout"},
      {"r", "m", "-o", "debug=1"},
      {"r", "m", "-o", "writeback_cache=1"},
      {"r", "m", "-o", "trace"},
      {"r", "m", "-o", "logfile="},
  };
  for (const Arguments& arguments : cases) {
    EXPECT_THROW(parseCommandLine(arguments), UsageError) << ::testing::PrintToString(arguments);
  }
}

}  // namespace
}  // namespace vantu::host
