/*
 * Turns the arguments after the program name into a CommandLine. parseCommandLine walks them once,
 * setting flags, collecting positional arguments and handing the text of each -o to addOptions,
 * which splits it and drops, consumes or forwards every piece. The defaults FUSE needs are added
 * after the walk, because a later -o could still supply them. Nothing is kept between calls: the
 * result is the returned struct or a thrown UsageError.
 */
#include "LinuxHost/CommandLine.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "LinuxHost/OwnOptions.h"

namespace vantu::host {
namespace {

// Options mount(8), fstab lines and mount.fuse3 may pass that FUSE's parser does not know and
// that change nothing for this file system.
constexpr std::array<std::string_view, 26> kIgnoredOptions = {
    "defaults",    "auto",          "noauto",   "user",       "nouser",   "users",
    "nofail",      "_netdev",       "owner",    "group",      "relatime", "norelatime",
    "strictatime", "nostrictatime", "diratime", "nodiratime", "lazytime", "nolazytime",
    "iversion",    "noiversion",    "mand",     "nomand",     "silent",   "loud",
    "symfollow",   "nosymfollow",
};
// Prefixes of option families that are only notes for other programs (systemd, mount helpers).
constexpr std::array<std::string_view, 3> kIgnoredPrefixes = {"x-", "comment=", "helper="};

// The fixed names must match whole, so "auto" is dropped while "auto_unmount" stays and goes on to
// FUSE.
bool isIgnored(std::string_view option) {
  if (std::find(kIgnoredOptions.begin(), kIgnoredOptions.end(), option) != kIgnoredOptions.end())
    return true;
  // These families carry free text after the prefix, so only the start is compared:
  // "x-systemd.automount" is dropped through "x-".
  return std::any_of(kIgnoredPrefixes.begin(), kIgnoredPrefixes.end(),
                     [&](std::string_view prefix) { return option.starts_with(prefix); });
}

// Splits one -o argument at unescaped commas; a backslash keeps the next character as it is, so
// that an escaped value passes to FUSE unchanged.
std::vector<std::string> splitOptions(std::string_view text) {
  // Starting with one empty element keeps back() valid from the first character on. Empty text
  // therefore yields one empty option, which addOptions skips.
  std::vector<std::string> options(1);
  for (size_t i = 0; i < text.size(); ++i) {
    // Both characters are kept, since FUSE's parser removes the escape later: "fsname=a\,b,ro"
    // becomes "fsname=a\,b" and "ro". A backslash at the very end has nothing to escape and is
    // copied like any other character.
    if (text[i] == '\\' && i + 1 < text.size()) {
      options.back() += text[i];
      options.back() += text[++i];
    } else if (text[i] == ',') {
      // Neighbouring or trailing commas leave empty elements here: "ro,,nofail" gives "ro", "" and
      // "nofail".
      options.emplace_back();
    } else {
      options.back() += text[i];
    }
  }
  return options;
}

// The order of the tests decides who gets an option: ignored names go first, then parseOwnOption
// may claim it, and only what it declines reaches fuseOptions, still escaped and in the order
// given.
void addOptions(CommandLine& commandLine, std::string_view text) {
  for (std::string& option : splitOptions(text)) {
    if (option.empty() || isIgnored(option)) continue;
    if (!parseOwnOption(commandLine, option)) commandLine.fuseOptions.push_back(std::move(option));
  }
}

// Callers pass the prefix with its equals sign, so that any value counts as given, even an empty
// one.
bool hasFuseOption(const CommandLine& commandLine, std::string_view prefix) {
  return std::any_of(commandLine.fuseOptions.begin(), commandLine.fuseOptions.end(),
                     [&](const std::string& option) { return option.starts_with(prefix); });
}

// For options without a value: the whole element must be equal, so a longer name that merely
// begins the same does not count.
bool hasFuseOptionNamed(const CommandLine& commandLine, std::string_view name) {
  return std::find(commandLine.fuseOptions.begin(), commandLine.fuseOptions.end(), name) !=
         commandLine.fuseOptions.end();
}

}  // namespace

// Adds one backslash before each comma or backslash, so "/a,b\c" becomes "/a\,b\\c". Apply it once
// only, as a second pass would escape the escapes.
std::string escapeOptionValue(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == ',' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine commandLine;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // After "--" even "-f" is positional, which allows directory names that begin with a dash. A
    // lone "-" and an empty argument are positional anywhere.
    if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
      positional.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "-h" || argument == "--help") {
      commandLine.action = CommandLine::Action::help;
      // Returning at once means that help works without a mount point and that later arguments are
      // not examined. An error in an earlier argument has already been thrown by then.
      return commandLine;
    } else if (argument == "-V" || argument == "--version") {
      commandLine.action = CommandLine::Action::version;
      return commandLine;
    } else if (argument == "-f") {
      commandLine.foreground = true;
    } else if (argument == "-d") {
      commandLine.debug = true;
    } else if (argument == "-s") {
      commandLine.singleThreaded = true;
    } else if (argument == "-o") {
      if (i + 1 == arguments.size()) throw UsageError("option -o needs an argument");
      // Advancing the index consumes the option text, so the loop does not take it for a
      // positional argument.
      addOptions(commandLine, arguments[++i]);
    } else if (argument.starts_with("-o")) {
      // The attached form, as in "-oro,nofail". It has to follow the test for a bare "-o", which
      // would match this prefix too and yield empty text.
      addOptions(commandLine, std::string_view(argument).substr(2));
    } else {
      throw UsageError("unknown option '" + argument + "'");
    }
  }
  const bool serving = positional.size() == 3 && positional[0] == "serve";
  // With "serve" removed, both forms have the directory at index 0 and the mount point at index 1,
  // and the checks and assignments below serve for either.
  if (serving) positional.erase(positional.begin());
  if (positional.size() < 2) {
    throw UsageError("expected RESOURCE_DIR and MOUNTPOINT, or serve DIR MOUNTPOINT");
  }
  if (positional.size() > 2) throw UsageError("unexpected argument '" + positional[2] + "'");
  (serving ? commandLine.servedDirectory : commandLine.resourceDirectory) = positional[0];
  commandLine.mountpoint = positional[1];
  // FUSE's debug output goes to standard error, which a daemon no longer has.
  if (commandLine.debug) commandLine.foreground = true;
  // Looked up only now, when every -o has been read, so a name the user gave wins wherever it
  // stood. The directory is escaped because it may contain commas: "/srv/a,b" is passed as
  // "fsname=/srv/a\,b".
  if (!hasFuseOption(commandLine, "fsname=")) {
    // The mount table shows what was mounted: the resource directory, or the served directory.
    commandLine.fuseOptions.push_back("fsname=" + escapeOptionValue(positional[0]));
  }
  if (!hasFuseOption(commandLine, "subtype=")) commandLine.fuseOptions.push_back("subtype=vantufs");
  // Without default_permissions nothing would check what another user may do: the daemon's own
  // rights would decide, and a user could write, remove or chmod (set-user-id bits included)
  // whatever the daemon's user owns.
  commandLine.sharedWithOtherUsers = hasFuseOptionNamed(commandLine, "allow_other");
  // Added only if absent, so a user who names both options does not get a duplicate.
  if (commandLine.sharedWithOtherUsers && !hasFuseOptionNamed(commandLine, "default_permissions")) {
    commandLine.fuseOptions.push_back("default_permissions");
  }
  return commandLine;
}

// The text from ownOptionsHelp() is inserted in the middle of the option list and has to end with
// a newline, or the FUSE options would continue its last line.
std::string usageText(const std::string& programName) {
  return "usage: " + programName +
         " serve DIR MOUNTPOINT [-f] [-d] [-s] [-o OPTION[,OPTION...]]\n"
         "   or: " +
         programName +
         " RESOURCE_DIR MOUNTPOINT [-f] [-d] [-s] [-o OPTION[,OPTION...]]\n"
         "\n"
         "serve: mounts the directory DIR at MOUNTPOINT, served by the installed reference\n"
         "helper, which keeps its state in a private directory of this user's own\n"
         "(in ~/.local/state/vantufs/served/, or under $XDG_STATE_HOME).\n"
         "Otherwise mounts the volume that RESOURCE_DIR/mount-config.json describes: the\n"
         "helper to run and what it serves.\n"
         "A MOUNTPOINT that already is a mount point is refused (see allow_stacking).\n"
         "\n"
         "  -f                   stay in the foreground and log to standard error\n"
         "                       (a daemon logs to syslog, or to logfile=PATH)\n"
         "  -d                   FUSE debug output (implies -f)\n"
         "  -s                   single-threaded\n"
         "  -o OPTION[,...]      mount options:\n" +
         ownOptionsHelp() +
         "       allow_other, default_permissions, ro, fsname=NAME, subtype=NAME, ...\n"
         "                              passed to FUSE\n"
         "  -h, --help           this text\n"
         "  -V, --version        the version\n"
         "\n"
         "Unmount with: fusermount3 -u MOUNTPOINT (or umount MOUNTPOINT)\n"
         "Check a helper without mounting: " +
         programName +
         " check-helper HELPER.js (see its --help)\n"
         "Remove or restore the hidden names a crashed mount left: " +
         programName +
         " clean-hidden RESOURCE_DIR (see its --help)\n"
         "See vantufs(1) for mount-config.json, fstab lines and exit statuses.\n";
}

}  // namespace vantu::host
