/*
 * Checks how arguments become a CommandLine, or a UsageError when they make no sense. Options
 * after -o part into three groups: the program's own, which are parsed into fields and kept from
 * FUSE; generic mount options, which are dropped; and the rest, which go on in fuseOptions in the
 * order given. To that list the parser adds fsname and subtype unless the user gave them, then
 * default_permissions for a shared mount. The tests compare the whole list in order, so a change
 * in that order breaks them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "LinuxHost/CommandLine.h"
#include "LinuxHost/OwnOptions.h"

namespace vantu::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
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

// Three arguments starting with "serve" are the one-line form; two are always a resource
// directory and a mount point, also when the resource directory is named "serve".
TEST(CommandLine, ServeTakesADirectoryThatNamesTheMount) {
  // Flags may stand before or after the plain arguments, so "serve" is recognized as the first
  // plain argument and not as the first of all. allow_stacking is the program's own and is missing
  // from the FUSE list below.
  const CommandLine line = parseCommandLine({"-f", "serve", "data", "/mnt/v", "-oallow_stacking"});
  EXPECT_EQ(line.servedDirectory, "data");
  EXPECT_EQ(line.resourceDirectory, "");
  EXPECT_EQ(line.mountpoint, "/mnt/v");
  EXPECT_TRUE(line.foreground);
  EXPECT_TRUE(line.allowStacking);
  EXPECT_THAT(line.fuseOptions, ElementsAre("fsname=data", "subtype=vantufs"));

  // With two plain arguments the word has no special meaning, and servedDirectory stays empty.
  // Exactly one of the two directory fields is filled in either form.
  const CommandLine resource = parseCommandLine({"serve", "/mnt/v"});
  EXPECT_EQ(resource.resourceDirectory, "serve");
  EXPECT_EQ(resource.servedDirectory, "");
  EXPECT_FALSE(resource.allowStacking);
}

TEST(CommandLine, WhatMountFuse3PassesIsAcceptedAndTheGenericOptionsDropped) {
  // Of this list, rw, nosuid, nodev and allow_other go on to FUSE and the two timeouts are parsed
  // into fields. The other seven, defaults to x-systemd.automount, are dropped.
  // default_permissions at the end comes from allow_other.
  const CommandLine line = parseCommandLine(
      {"/srv/res", "/mnt/v", "-o",
       "rw,nosuid,nodev,defaults,nofail,_netdev,noauto,user,relatime,x-systemd.automount,"
       "allow_other,attr_timeout=5,entry_timeout=0.25"});
  EXPECT_EQ(line.attributeTimeout, 5.0);
  EXPECT_EQ(line.entryTimeout, 0.25);
  EXPECT_THAT(line.fuseOptions,
              ElementsAre("rw", "nosuid", "nodev", "allow_other", "fsname=/srv/res",
                          "subtype=vantufs", "default_permissions"));
}

TEST(CommandLine, FlagsAndOptionFormsCombine) {
  // Both spellings of -o add to one list, and options may stand between the two paths. The user's
  // fsname and subtype take the place of the added ones, so neither appears twice.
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
  // The second and third rows give both options in either order and must not get a second
  // default_permissions. The last row shows that the link goes one way: asking for the kernel's
  // check does not make the mount shared.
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
    // Counting, rather than searching, also catches a doubled option.
    EXPECT_EQ(std::count(line.fuseOptions.begin(), line.fuseOptions.end(), "default_permissions"),
              c.checked ? 1 : 0);
  }
}

// The helper's time limits: defaults, our own options (not passed to FUSE), and the typed value
// the load is given as it is.
TEST(CommandLine, HelperTimeLimits) {
  using std::chrono::milliseconds;
  // Times are stored in milliseconds though given in seconds: the defaults are 30 s, no limit and
  // 5 s.
  const CommandLine defaults = parseCommandLine({"r", "m"});
  EXPECT_EQ(defaults.load.pingTimeout, milliseconds(30000));
  EXPECT_EQ(defaults.load.requestTimeout, milliseconds(0));
  EXPECT_EQ(defaults.load.stopTimeout, milliseconds(5000));
  // Own options and "ro" share one -o here, so the parser has to pick them apart one by one and
  // pass on the "ro" alone.
  const CommandLine line = parseCommandLine(
      {"r", "m", "-o", "ping_timeout=0,request_timeout=2.5", "-ostop_timeout=1,ro"});
  EXPECT_EQ(line.load.pingTimeout, milliseconds(0));
  EXPECT_EQ(line.load.requestTimeout, milliseconds(2500));
  EXPECT_EQ(line.load.stopTimeout, milliseconds(1000));
  EXPECT_EQ(line.load.limits().request, milliseconds(2500));
  EXPECT_EQ(line.load.limits().stopGrace, milliseconds(1000));
  EXPECT_THAT(line.fuseOptions, ElementsAre("ro", "fsname=r", "subtype=vantufs"));
}

// The trace and the log file are ours, never FUSE's; only the trace concerns the load. A comma in
// a path is kept by escaping it.
TEST(CommandLine, TraceAndLogFiles) {
  const CommandLine line =
      parseCommandLine({"r", "m", "-o", "trace=/tmp/t\\,1.txt,logfile=v.log,ro"});
  EXPECT_EQ(line.load.traceFile, "/tmp/t,1.txt");
  EXPECT_EQ(line.logFile, "v.log");
  EXPECT_THAT(line.fuseOptions, ElementsAre("ro", "fsname=r", "subtype=vantufs"));
  EXPECT_EQ(parseCommandLine({"r", "m"}).load.traceFile, "");
}

// Values at and near the bounds, in seconds as stored.
TEST(CommandLine, GoodOptionValues) {
  using Seconds = double (*)(const CommandLine&);
  // Lambdas without captures convert to plain function pointers, so each row of the table can name
  // the field it checks.
  const Seconds attr = [](const CommandLine& line) { return line.attributeTimeout; };
  const Seconds entry = [](const CommandLine& line) { return line.entryTimeout; };
  // Dividing by 1e3 turns the stored whole milliseconds back into seconds, so the table shows any
  // rounding done on the way in.
  const Seconds ping = [](const CommandLine& line) { return line.load.pingTimeout.count() / 1e3; };
  const Seconds request = [](const CommandLine& line) {
    return line.load.requestTimeout.count() / 1e3;
  };
  const Seconds stop = [](const CommandLine& line) { return line.load.stopTimeout.count() / 1e3; };
  // The helper's limits are rounded to whole milliseconds: 0.0015 s is 1.5 ms and is stored as 2
  // ms, hence 0.002. 31536000 is the largest value they accept, and the next test shows 31536001
  // refused. Minus zero counts as zero, not as a negative value.
  const struct {
    std::string option;
    Seconds stored;
    double seconds;
  } cases[] = {
      {"attr_timeout=0", attr, 0},
      // The kernel's cache times have no upper bound.
      {"attr_timeout=1e9", attr, 1e9},
      {"entry_timeout=0.25", entry, 0.25},
      {"entry_timeout=-0", entry, 0},
      {"ping_timeout=31536000", ping, 31536000},
      {"ping_timeout=2.5", ping, 2.5},
      {"request_timeout=0.001", request, 0.001},
      {"request_timeout=0.0015", request, 0.002},
      {"stop_timeout=0", stop, 0},
      {"stop_timeout=1e3", stop, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const CommandLine line = parseCommandLine({"r", "m", "-o", c.option});
    EXPECT_DOUBLE_EQ(c.stored(line), c.seconds);
    // The same list for each row, with no trace of the option, also for attr_timeout and
    // entry_timeout.
    EXPECT_THAT(line.fuseOptions, ElementsAre("fsname=r", "subtype=vantufs"));
  }
}

// A bad value of our own is a usage error that quotes the option as it was typed and says what
// it may be; none reaches FUSE to fail only at mount time.
TEST(CommandLine, BadOptionValuesAreUsageErrorsQuotingWhatWasTyped) {
  // The message depends on the option's range. For a limit with an upper bound, inf and 1e400,
  // which overflows a double, are simply too large; attr_timeout has no upper bound, so inf is
  // called not a number. 0.0004 s is 0.4 ms and would round to 0, which means no limit, so it is
  // refused. Where several options are given, just the bad one is quoted, with its backslash if it
  // has one.
  const struct {
    std::string options;
    std::string message;
  } cases[] = {
      {"ping_timeout=31536001", "ping_timeout=31536001: at most 31536000 seconds"},
      {"request_timeout=-1", "request_timeout=-1: at least 0 seconds"},
      {"stop_timeout=1e9", "stop_timeout=1e9: at most 31536000 seconds"},
      {"ro,ping_timeout=-5", "ping_timeout=-5: at least 0 seconds"},
      {"stop_timeout=inf", "stop_timeout=inf: at most 31536000 seconds"},
      {"ping_timeout=1e400", "ping_timeout=1e400: at most 31536000 seconds"},
      // Rounded to whole milliseconds it would mean no limit.
      {"ping_timeout=0.0004", "ping_timeout=0.0004: 0 or at least 0.001 seconds"},
      {"request_timeout=x", "request_timeout=x: not a number of seconds (0 to 31536000)"},
      {"stop_timeout=", "stop_timeout=: not a number of seconds (0 to 31536000)"},
      {"ping_timeout=nan", "ping_timeout=nan: not a number of seconds (0 to 31536000)"},
      {"ping_timeout=1\\,5", "ping_timeout=1\\,5: not a number of seconds (0 to 31536000)"},
      {"attr_timeout=soon", "attr_timeout=soon: not a number of seconds (0 or more)"},
      {"attr_timeout=-1", "attr_timeout=-1: at least 0 seconds"},
      {"attr_timeout=inf", "attr_timeout=inf: not a number of seconds (0 or more)"},
      {"entry_timeout=", "entry_timeout=: not a number of seconds (0 or more)"},
      {"entry_timeout=1s", "entry_timeout=1s: not a number of seconds (0 or more)"},
      {"attr_timeout", "option attr_timeout needs a value: attr_timeout=SECONDS"},
      {"ro,request_timeout", "option request_timeout needs a value: request_timeout=SECONDS"},
      {"trace", "option trace needs a value: trace=FILE"},
      {"logfile=", "option logfile needs a value: logfile=PATH"},
      {"debug=1", "debug=1: debug takes no value"},
      {"writeback_cache=1", "writeback_cache=1: writeback_cache takes no value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    try {
      parseCommandLine({"r", "m", "-o", c.options});
      // Reached if nothing was thrown; without it a bad value that is accepted would pass the test
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

// --help lists every option of the table, each with its defaults as a new command line has them.
TEST(CommandLine, HelpIsMadeFromTheOptionTable) {
  const std::string help = usageText("vantufs");
  // Going through the table itself means that a new option is checked without a change here.
  for (const OwnOption& option : ownOptions()) {
    // The line break and seven spaces tie the match to the start of an entry, so a name that
    // merely occurs in another option's description does not count.
    std::string entry = "\n       " + std::string(option.name);
    if (!option.placeholder.empty()) entry += "=" + std::string(option.placeholder);
    // The added space ends the match after the whole entry; without it, a longer name or
    // placeholder that begins the same way would do.
    EXPECT_NE(help.find(entry + " "), std::string::npos) << entry;
  }
  EXPECT_THAT(help,
              HasSubstr("\n       attr_timeout=SECONDS   how long the kernel keeps attributes "
                        "(default 1)\n"));
  // The descriptions with their wrapping undone.
  std::string text;
  // Each line loses its indent and is joined with one space, so the phrases sought below are found
  // wherever the text was wrapped.
  std::istringstream lines(ownOptionsHelp());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 79u) << line;
    // A line that is empty or all spaces would make substr throw, so the options' help must not
    // contain one.
    text += " " + line.substr(line.find_first_not_of(' '));
  }
  EXPECT_THAT(text, HasSubstr("answer (default 30; 0: no limit)"));
  EXPECT_THAT(text, HasSubstr("EIO (default 0: no limit)"));
  EXPECT_THAT(text, HasSubstr("later (default 5; 0: SIGTERM at once)"));
}

TEST(CommandLine, DebugKeepsTheForeground) {
  // Both spellings of debug, -d and -o debug, must switch on the foreground without -f.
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
  // The argument is a,b\c and the result a\,b\\c. The backslash has to be escaped as well, or it
  // would be read as escaping what follows it.
  EXPECT_EQ(escapeOptionValue("a,b\\c"), "a\\,b\\\\c");
  const CommandLine line = parseCommandLine({"/srv/a,b", "/mnt/v"});
  // No user options come before it, so the added fsname is the first in the list. The plain comma
  // would otherwise split it into "fsname=/srv/a" and an option "b".
  EXPECT_EQ(line.fuseOptions.front(), "fsname=/srv/a\\,b");
  // An escaped comma given by the user is kept as it is.
  EXPECT_THAT(parseCommandLine({"r", "m", "-o", "fsname=x\\,y"}).fuseOptions,
              ElementsAre("fsname=x\\,y", "subtype=vantufs"));
}

TEST(CommandLine, HelpAndVersionWinOverEverythingElse) {
  // Neither path is given, which would be a usage error for a mount; the action is settled before
  // the paths are demanded.
  EXPECT_EQ(parseCommandLine({"--help"}).action, CommandLine::Action::help);
  EXPECT_EQ(parseCommandLine({"r", "-h"}).action, CommandLine::Action::help);
  EXPECT_EQ(parseCommandLine({"--version"}).action, CommandLine::Action::version);
  // The -o at the end lacks its value, an error by itself as the next test shows, yet the version
  // is still what is asked for.
  EXPECT_EQ(parseCommandLine({"-V", "-o"}).action, CommandLine::Action::version);
}

TEST(CommandLine, UsageErrors) {
  // Covered are too few and too many plain arguments, an unknown flag, an -o with nothing after
  // it, bad option values, and "serve" with one argument too many. Three plain arguments are
  // accepted just when the first is "serve".
  const Arguments cases[] = {
      {},
      {"/srv/res"},
      {"/srv/res", "/mnt/v", "extra"},
      {"-x", "/srv/res", "/mnt/v"},
      {"/srv/res", "/mnt/v", "-o"},
      {"r", "m", "-ono_such_option=1,attr_timeout=x"},
      {"serve", "data", "/mnt/v", "extra"},
      {"r", "m", "-oallow_stacking=1"},
  };
  for (const Arguments& arguments : cases) {
    // Printing the arguments tells which row failed, since the loop sets no trace.
    EXPECT_THROW(parseCommandLine(arguments), UsageError) << ::testing::PrintToString(arguments);
  }
}

}  // namespace
}  // namespace vantu::host
