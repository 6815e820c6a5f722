#include "LinuxHost/VantufsCommand.h"

#include <fuse_lowlevel.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "FSKit/Logger.h"
#include "HelperCheck/CheckHelperCommand.h"
#include "LinuxHost/CleanHidden.h"
#include "LinuxHost/CommandLine.h"
#include "LinuxHost/Daemon.h"
#include "LinuxHost/DirectoryStream.h"
#include "LinuxHost/FuseFileSystem.h"
#include "LinuxHost/FuseSession.h"
#include "LinuxHost/HostLog.h"
#include "LinuxHost/MountTable.h"
#include "LinuxHost/MountedVolume.h"
#include "LinuxHost/ReferenceHelper.h"
#include "LinuxHost/ResourceLoader.h"
#include "LinuxHost/ServedDirectory.h"
#include "LinuxHost/StopSignals.h"
#include "Platform/AppendFile.h"
#include "Platform/FileDescriptors.h"
#include "VantuFSExtension/VantuVolume.h"

namespace vantu::host {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A failure before serving: reported on the terminal (through the waiting parent for a daemon).
struct StartFailure {
  std::string message;
};

std::string absolutePath(const std::string& path, const char* what) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) {
    throw StartFailure{std::string("vantufs: cannot use ") + what + " '" + path +
                       "': " + std::strerror(errno)};
  }
  return resolved;
}

// A path as given, made absolute against the working directory, which a daemon leaves; the file
// need not exist yet.
std::string absoluteFilePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char directory[PATH_MAX];
  if (!getcwd(directory, sizeof directory)) {
    throw StartFailure{std::string("vantufs: cannot use '") + path +
                       "': the working directory: " + std::strerror(errno)};
  }
  return std::string(directory) + "/" + path;
}

// `vantufs serve DIR MOUNTPOINT`: the resource directory made for DIR, served by the reference
// helper. A mount point inside DIR is refused: the helper would reach the mount through DIR, and
// a request of the mount waiting on the helper that waits on the mount never ends.
std::string servedResource(const std::string& servedDirectory, const std::string& mountpoint) {
  struct stat status {};
  if (stat(servedDirectory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    throw StartFailure{"vantufs: cannot serve '" + servedDirectory + "': not a directory"};
  }
  if (mountpoint.starts_with(servedDirectory == "/" ? "/" : servedDirectory + "/")) {
    throw StartFailure{"vantufs: cannot mount " + servedDirectory + " at " + mountpoint +
                       ", which lies inside it: choose a mount point outside the directory"};
  }
  try {
    return prepareServedResource(servedDirectory, referenceHelperPath(), defaultStateHome());
  } catch (const std::exception& error) {
    throw StartFailure{"vantufs: cannot serve " + servedDirectory + ": " + error.what()};
  }
}

// A mount point that already is one: a second mount would hide the first and its daemon would
// go on running unseen, so it is refused unless asked for.
void refuseStackedMount(const std::string& mountpoint) {
  const std::optional<MountEntry> mounted = mountAt(mountpoint);
  if (!mounted) return;
  throw StartFailure{"vantufs: " + mountpoint + " is already a mount point (" + mounted->type +
                     " from " + mounted->source + "): unmount it first (fusermount3 -u " +
                     mountpoint + "), or add -o allow_stacking to mount over it"};
}

// Everything after the command line: load, mount, serve, stop. `daemon` is null in the
// foreground; a daemon's log goes to `daemonLog` once it has detached.
int serve(CommandLine commandLine, Daemon* daemon, std::shared_ptr<fskit::LogSink> daemonLog) {
  ResourceLoader loader(commandLine.resourceDirectory);
  std::shared_ptr<fskit::FSVolume> loaded;
  try {
    loaded = loader.load(commandLine.load);
  } catch (const std::exception& error) {
    throw StartFailure{"vantufs: cannot load " + commandLine.resourceDirectory + ": " +
                       error.what()};
  }

  std::optional<MountedVolume> volume;
  fskit::FSItemPtr root;
  try {
    volume.emplace(loaded);
    root = volume->mountAndActivate();
  } catch (const std::exception& error) {
    if (volume) volume->unmount();
    loader.unload();
    throw StartFailure{"vantufs: cannot mount the volume of " + commandLine.resourceDirectory +
                       ": " + error.what()};
  }

  FuseFileSystem fileSystem(*volume, root,
                            FuseTimeouts{commandLine.attributeTimeout, commandLine.entryTimeout},
                            commandLine.writebackCache, commandLine.gatherWrites);
  // Hidden names a crashed daemon left in the root are said at once; those deeper are said when a
  // listing meets them.
  try {
    SnapshotPacker packer;
    volume->enumerate(root, packer);
    fileSystem.leftHiddenNames().report(fileSystem.nodes(), *volume, NodeTable::kRootID, root,
                                        packer.hiddenNames());
  } catch (const std::exception& error) {
    hostLog().error("cannot list the root for hidden names left behind: %{public}s",
                    {error.what()});
  }
  // Until the helper has stopped: a signal fails the requests that wait for it, so that nothing
  // hangs on a helper that does not answer, and stops it.
  StopSignals stopSignals([&] {
    hostLog().info("stop signal: failing the requests that wait for the helper and stopping it");
    volume->forceDeactivate();
  });
  {
    FuseSession session(commandLine, fileSystem, stopSignals);
    try {
      session.mount(commandLine.mountpoint);
    } catch (const std::exception& error) {
      volume->unmount();
      loader.unload();
      throw StartFailure{std::string("vantufs: ") + error.what()};
    }
    hostLog().info("mounted %s at %{public}s",
                   {commandLine.resourceDirectory, commandLine.mountpoint});
    const auto* vantuVolume = dynamic_cast<const VantuVolume*>(loaded.get());
    if (commandLine.sharedWithOtherUsers && !(vantuVolume && vantuVolume->showsPermissionBits())) {
      // Without the helper's permission bits the volume shows the fixed 0644 for every file. The
      // log goes to the terminal in the foreground; a starting daemon passes warnings there too.
      hostLog().warning(
          "with allow_other every file shows as 0644 and is readable by every user of this "
          "machine, whatever its mode in the served directory: the helper does not offer "
          "\"mode\"");
    }
    hostLog().info("%{public}s",
                   {raiseReadAhead(commandLine.mountpoint, kMaximumRequestSize / 1024)});
    if (daemon) {
      daemon->detach();
      fskit::setLogSink(std::move(daemonLog));
    }

    session.run(commandLine.singleThreaded,
                vantuVolume ? static_cast<unsigned>(vantuVolume->helperRequestsAtOnce()) : 1);
    session.unmount();
  }
  hostLog().info("unmounted %{public}s", {commandLine.mountpoint});
  volume->unmount();
  if (!loader.unload()) hostLog().error("unloadResource did not reply");
  return 0;
}

}  // namespace

int runVantufs(int argc, char** argv) {
  // A helper that died must fail requests, not kill the file system with SIGPIPE.
  platform::ignorePipeSignal();
  // A large listing passes its line, records and snapshot through a worker thread's heap. By
  // default the heap raises its threshold for mapping blocks of their own to the largest block it
  // has freed (up to 32 MiB), so later ones of that size come from the arena, whose top glibc
  // then keeps: 29 to 106 MiB held after a 1,000,000-entry listing, which malloc_trim does not
  // give back. A fixed threshold keeps large blocks mapped, so they go back when freed (5 MiB
  // after the listing). 4 MiB lies above everything one request handles (at most 1 MiB of data,
  // 1.4 MiB as base64), which therefore still comes from the arena, not from a fresh mapping.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments[0] == "check-helper") {
    return helpercheck::runCheckHelper({arguments.begin() + 1, arguments.end()});
  }
  if (!arguments.empty() && arguments[0] == "clean-hidden") {
    return runCleanHidden({arguments.begin() + 1, arguments.end()});
  }
  CommandLine commandLine;
  try {
    commandLine = parseCommandLine(arguments);
    if (commandLine.action == CommandLine::Action::help) {
      std::fputs(usageText("vantufs").c_str(), stdout);
      return 0;
    }
    if (commandLine.action == CommandLine::Action::version) {
      std::printf("vantufs %s (FUSE library %s)\n", VANTUFS_VERSION, fuse_pkgversion());
      return 0;
    }
    FuseSession::checkOptions(commandLine);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "vantufs: %s\nTry 'vantufs --help' for more information.\n", error.what());
    return kExitUsage;
  }

  std::shared_ptr<fskit::LogSink> logFile;
  try {
    commandLine.mountpoint = absolutePath(commandLine.mountpoint, "mount point");
    if (!commandLine.allowStacking) refuseStackedMount(commandLine.mountpoint);
    if (!commandLine.servedDirectory.empty()) {
      commandLine.servedDirectory = absolutePath(commandLine.servedDirectory, "directory");
      commandLine.resourceDirectory =
          servedResource(commandLine.servedDirectory, commandLine.mountpoint);
    }
    commandLine.resourceDirectory = absolutePath(commandLine.resourceDirectory, "resource");
    commandLine.load.traceFile = absoluteFilePath(commandLine.load.traceFile);
    commandLine.logFile = absoluteFilePath(commandLine.logFile);
    // Opened before going to the background, so that a log that cannot be written is said on
    // the terminal.
    if (!commandLine.logFile.empty()) {
      logFile = std::make_shared<fskit::FileLogSink>(
          platform::openAppendFile(commandLine.logFile, "the log file"), "vantufs");
    }
  } catch (const StartFailure& failure) {
    std::fprintf(stderr, "%s\n", failure.message.c_str());
    return kExitFailure;
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "vantufs: %s\n", error.what());
    return kExitFailure;
  }

  std::unique_ptr<Daemon> daemon;
  std::shared_ptr<fskit::LogSink> daemonLog;
  if (!commandLine.foreground) {
    if (!logFile && !syslogListening()) {
      std::fprintf(stderr,
                   "vantufs: warning: no syslog daemon listens on /dev/log, so the log of this "
                   "file system is lost once it is in the background; add -o logfile=PATH to "
                   "keep it\n");
    }
    daemon = Daemon::start("vantufs");
    // A failure to start reaches the terminal through the daemon's report, which carries the
    // error's own words; the log goes to its file or to syslog from the start, and the helper's
    // lines to the terminal too until the daemon detaches.
    daemonLog = logFile ? logFile : std::make_shared<fskit::SyslogLogSink>("vantufs");
    fskit::setLogSink(std::make_shared<StartingDaemonLogSink>(daemonLog));
  } else {
    fskit::setLogSink(logFile ? logFile : std::make_shared<fskit::StandardErrorLogSink>("vantufs"));
  }

  std::string failure;
  try {
    return serve(commandLine, daemon.get(), std::move(daemonLog));
  } catch (const StartFailure& startFailure) {
    failure = startFailure.message;
  } catch (const std::exception& error) {
    failure = std::string("vantufs: ") + error.what();
  }
  if (daemon) {
    daemon->reportFailure(kExitFailure, failure);
  } else {
    std::fprintf(stderr, "%s\n", failure.c_str());
  }
  return kExitFailure;
}

}  // namespace vantu::host
