/*
 * Carries one run of the command from its arguments to its exit code. The arguments are parsed and
 * checked in full before anything is created or started, and a mistake in them ends the run with
 * code 2. After that come the scratch directory, the helper's environment, the session with the
 * helper and the checker, each built on the one before. The checker fills a report, which is
 * printed only after the session has ended and which decides between exit codes 0 and 1.
 */
#include "HelperCheck/CheckHelperCommand.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "HelperCheck/CheckReport.h"
#include "HelperCheck/HelperChecker.h"
#include "HelperCheck/HelperSession.h"
#include "HelperCheck/ScratchDirectory.h"
#include "Platform/FileDescriptors.h"
#include "VantuFSAdapter/HelperDiagnostics.h"

// POSIX leaves it to the program to declare this variable. helperEnvironment copies from it.
extern char** environ;

namespace vantu::helpercheck {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// The usage text states this default as 5 seconds, so the two must change together.
constexpr std::chrono::milliseconds kDefaultLimit{5000};

// A type of its own lets runCheckHelper tell a mistake in the arguments, exit code 2, from other
// exceptions, which give 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// keep and repoRoot are optionals so that an option not given differs from one given. An empty
// helperPath means that no helper was named yet.
struct Options {
  bool help = false;
  std::string helperPath;
  std::optional<std::string> keep;
  std::optional<std::string> repoRoot;
  bool readOnly = false;
  std::chrono::milliseconds limit = kDefaultLimit;
};

// Reads a whole or decimal number of seconds. The text must be used up to its end, so "5s" is
// refused. Writing the test as !(seconds > 0) also refuses "nan", which from_chars accepts and
// which seconds <= 0 would let through.
std::chrono::milliseconds secondsOption(const std::string& text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || !(seconds > 0) ||
      seconds > 3600) {
    throw UsageError("--timeout needs a number of seconds above 0 and at most 3600, not '" + text +
                     "'");
  }
  // Adding 0.5 before the cast rounds to the nearest millisecond: 0.0126 seconds are 12.6, then
  // 13.1, and become 13.
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
}

// Reads the options in any order, a repeated one replacing the earlier value, and then checks them
// against the file system. With --help the helper may be missing, but an unknown option is still
// an error.
Options parse(const std::vector<std::string>& arguments) {
  Options options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Accepts both "--timeout=2" and "--timeout 2". In the second form it moves i forward, so that
    // the loop does not take the value for the next argument. That argument is used as it stands,
    // even if it starts with a dash.
    const auto value = [&](const std::string& name) -> std::string {
      if (argument.size() > name.size() && argument.starts_with(name + "=")) {
        return argument.substr(name.size() + 1);
      }
      if (i + 1 >= arguments.size()) throw UsageError(name + " needs a value");
      return arguments[++i];
    };
    if (argument == "-h" || argument == "--help") {
      options.help = true;
    } else if (argument == "--keep" || argument.starts_with("--keep=")) {
      options.keep = value("--keep");
    } else if (argument == "--repo-root" || argument.starts_with("--repo-root=")) {
      options.repoRoot = value("--repo-root");
      if (options.repoRoot->empty()) throw UsageError("--repo-root needs a path, not ''");
    } else if (argument == "--read-only") {
      options.readOnly = true;
    } else if (argument == "--timeout" || argument.starts_with("--timeout=")) {
      options.limit = secondsOption(value("--timeout"));
    } else if (argument.starts_with("-") && argument != "-") {
      // A lone "-" does not get here and counts as a helper path.
      throw UsageError("unknown option '" + argument + "'");
    } else if (options.helperPath.empty()) {
      options.helperPath = argument;
    } else {
      throw UsageError("one helper at a time: '" + argument + "' is one too many");
    }
  }
  if (!options.help && options.helperPath.empty()) throw UsageError("no helper given");
  // Reading is enough, since node is given the file as a script and it need not be executable.
  if (!options.help && access(options.helperPath.c_str(), R_OK) != 0) {
    throw UsageError("cannot read the helper '" + options.helperPath +
                     "': " + std::strerror(errno));
  }
  if (options.keep) {
    std::error_code error;
    const std::filesystem::path kept(*options.keep);
    // A path that does not exist yet is accepted. A file, or a directory with something in it, is
    // refused, so the run does not mix its files with the user's.
    if (std::filesystem::exists(kept, error) &&
        (!std::filesystem::is_directory(kept, error) || !std::filesystem::is_empty(kept, error))) {
      throw UsageError("--keep needs a new or empty directory, and '" + *options.keep +
                       "' is not one");
    }
  }
  // The writable checks make "/check" and leave it: in a tree of the user's, only where there is
  // none already.
  if (options.repoRoot && !options.readOnly) {
    std::error_code error;
    // A PATH that is no directory, such as an archive, has no "check" that can be seen here and
    // passes. For those, the mkdir at the start of the checks finds out.
    if (std::filesystem::exists(std::filesystem::path(*options.repoRoot) / "check", error)) {
      throw UsageError("the checks of a writable helper work in a new directory \"check\", and '" +
                       *options.repoRoot +
                       "' has one already (use --read-only for a helper that changes nothing)");
    }
  }
  return options;
}

// The environment vantufs gives its helper: its own, with the three variables set.
std::map<std::string, std::string> helperEnvironment(const ScratchDirectory& scratch,
                                                     const std::string& repoRoot) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    // Splits at the first equals sign only, so "A=b=c" gives A the value "b=c".
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Set after the copy so that they replace values of the same names inherited from the user's
  // shell.
  environment["VANTU_DRIVE_ID"] = "check-helper";
  environment["VANTU_HOME"] = scratch.vantuHome();
  environment["VANTU_REPO_ROOT"] = repoRoot;
  return environment;
}

}  // namespace

// Repeats by hand what parse accepts, the default limit and the exit codes, so a change to any of
// these needs a change here.
std::string checkHelperUsage() {
  return "usage: vantufs check-helper HELPER.js [--read-only] [--repo-root PATH] [--keep DIR]\n"
         "                             [--timeout SECONDS]\n"
         "\n"
         "Checks a helper without mounting anything. Starts it as vantufs does\n"
         "(/usr/bin/env node HELPER.js, with VANTU_DRIVE_ID, VANTU_HOME and VANTU_REPO_ROOT\n"
         "set) on an empty scratch directory, drives it through every operation of the base\n"
         "protocol and of each extension its ping offers, closes its input, and prints one\n"
         "line per thing vantufs relies on: \"ok\", or \"FAIL\" followed by what was sent, what\n"
         "came back and what was expected. The helper serves DIR/repo (VANTU_REPO_ROOT) and\n"
         "keeps its state in DIR/home (VANTU_HOME); its standard error is shown as it comes.\n"
         "Exit status: 0 when everything holds, 1 when anything fails, 2 for a usage error.\n"
         "\n"
         "  --read-only        check a helper that changes nothing: walk and read the tree it\n"
         "                     serves (without --repo-root, a small sample tree), and expect\n"
         "                     EROFS for every kind of change, asked on items already there\n"
         "  --repo-root PATH   pass PATH as VANTU_REPO_ROOT, as written, in place of DIR/repo:\n"
         "                     a tree, an archive, anything the helper serves; without\n"
         "                     --read-only the checks work in a new directory \"check\" in it\n"
         "                     and leave it there\n"
         "  --keep DIR         use DIR (new or empty) as the scratch directory and keep it;\n"
         "                     without it a temporary directory is used and removed\n"
         "  --timeout SECONDS  how long each answer, and the exit at the end of the input,\n"
         "                     may take (default 5); a helper past it is stopped\n"
         "  -h, --help         this text\n";
}

// Usage errors are caught apart from the run itself because they give another exit code. In the
// run, the order of the objects matters: scratch outlives the session that works in it.
int runCheckHelper(const std::vector<std::string>& arguments) {
  // A helper that dies must be a finding, not the end of the check by SIGPIPE.
  platform::ignorePipeSignal();
  Options options;
  try {
    options = parse(arguments);
  } catch (const UsageError& error) {
    std::fprintf(stderr,
                 "vantufs check-helper: %s\nTry 'vantufs check-helper --help' for more "
                 "information.\n",
                 error.what());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(checkHelperUsage().c_str(), stdout);
    return 0;
  }

  try {
    ScratchDirectory scratch(options.keep);
    // The tree must be there before the helper starts. Checks that change nothing cannot make
    // files of their own to read.
    if (options.readOnly && !options.repoRoot) scratch.addSampleTree();
    const std::string repoRoot = options.repoRoot.value_or(scratch.repoRoot());
    std::printf("checking %s on %s (time limit %s)\n", options.helperPath.c_str(),
                scratch.path().c_str(), secondsText(options.limit).c_str());
    if (options.repoRoot) std::printf("serving %s\n", repoRoot.c_str());
    if (options.readOnly) std::printf("read-only: changes must be refused with EROFS\n");
    // The helper's standard error appears as it comes, while stdout may be buffered. Without the
    // flush these lines could show up after the helper's.
    std::fflush(stdout);
    CheckReport report;
    // The report needs the mode to know which reliances belong to this run.
    report.setReadOnly(options.readOnly);
    {
      // The inner block ends the session before the report is printed and while the scratch
      // directory still exists.
      HelperSession session(options.helperPath, helperEnvironment(scratch, repoRoot),
                            options.limit);
      session.start();
      HelperChecker(session, report).run();
    }
    std::fputs(report.text().c_str(), stdout);
    if (scratch.kept()) std::printf("kept %s\n", scratch.path().c_str());
    // A reliance that was never checked also gives 1, not only one that failed.
    return report.allHold() ? 0 : kExitFailed;
  } catch (const std::exception& error) {
    // An exception that escapes the checks, such as a helper that cannot be started, skips the
    // report and prints just this line.
    std::fprintf(stderr, "vantufs check-helper: %s\n", error.what());
    return kExitFailed;
  }
}

}  // namespace vantu::helpercheck
