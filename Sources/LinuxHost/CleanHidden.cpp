/*
 * Runs the clean-hidden command: it mounts the volume inside this process, without the kernel, and
 * walks its tree to remove or rename hidden names. runCleanHidden() checks the arguments and that
 * the resource is not mounted, loads the volume and hands its root to Cleaner. Cleaner works on
 * volume items; the paths it carries serve its messages. A failure on one entry is counted and the
 * walk goes on, whereas a failure to load or activate ends the command. Unmounting comes before
 * unloading on both ways out.
 */
#include "LinuxHost/CleanHidden.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "FSKit/FSDirectoryEntryPacker.h"
#include "FSKit/FSFileName.h"
#include "FSKit/Logger.h"
#include "LinuxHost/MountedVolume.h"
#include "LinuxHost/ResourceLoader.h"
#include "VantuFSExtension/VantuHiddenNames.h"

namespace vantu::host {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Entry {
  std::string name;
  bool isDirectory;
};

class EntryCollector : public fskit::FSDirectoryEntryPacker {
 public:
  bool packEntry(const fskit::FSFileName& name, fskit::FSItemType itemType, fskit::FSItemIdentifier,
                 fskit::FSDirectoryCookie, const fskit::FSItemAttributes*) override {
    // Without this, walk() would descend into "." and never end.
    if (name.data() != "." && name.data() != "..") {
      entries.push_back(Entry{name.data(), itemType == fskit::FSItemType::directory});
    }
    return true;
  }
  std::vector<Entry> entries;
};

// Collects the whole listing before anything is acted on, so removing and renaming entries cannot
// disturb an enumeration in progress.
std::vector<Entry> entriesOf(MountedVolume& volume, const fskit::FSItemPtr& directory) {
  EntryCollector collector;
  volume.enumerate(directory, collector);
  // A member of a local object is not moved implicitly on return; without std::move the vector
  // would be copied.
  return std::move(collector.entries);
}

std::string joined(const std::string& directory, const std::string& name) {
  // The root is special so that "/" and "a" give "/a", not "//a".
  return (directory == "/" ? "" : directory) + "/" + name;
}

// /proc/mounts writes a space, a tab, a newline and a backslash of a field as an octal escape.
std::string unescapedMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      // Three octal digits follow the backslash: "my\040disk" gives 040, which is 32, a space.
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The mount point of a vantufs mount of `resource`, if there is one.
std::optional<std::string> mountOf(const std::string& resource) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target, type;
    fields >> source >> target >> type;
    // Source and target are unescaped only after the split, since a decoded space would otherwise
    // cut a field in two.
    if (type.starts_with("fuse.vantufs") && unescapedMountField(source) == resource) {
      return unescapedMountField(target);
    }
  }
  return std::nullopt;
}

class Cleaner {
 public:
  Cleaner(MountedVolume& volume, bool restore) : volume_(volume), restore_(restore) {}

  // Walks the directory `path` (item `directory`), acting on every hidden name in it and going
  // into every other directory.
  void walk(const fskit::FSItemPtr& directory, const std::string& path) {
    for (const Entry& entry : entriesOf(volume_, directory)) {
      const std::string entryPath = joined(path, entry.name);
      try {
        // Tested before isDirectory, so a hidden directory is handled as one item and not searched
        // for hidden names.
        if (isHiddenName(entry.name)) {
          restore_ ? restoreName(directory, path, entry) : removeTree(directory, entry);
          // The second path is used by the "restored" format alone; printf ignores surplus
          // arguments.
          std::printf(restore_ ? "restored %s as %s\n" : "removed %s\n", entryPath.c_str(),
                      joined(path, entry.name.substr(1)).c_str());
          ++done_;
        } else if (entry.isDirectory) {
          // Only entries of type directory get here, so symbolic links are not walked into.
          walk(volume_.lookup(fskit::FSFileName(entry.name), directory).item, entryPath);
        }
      } catch (const std::exception& error) {
        // Caught per entry, so its siblings still get their turn. A directory that cannot be
        // listed counts as one failure, under its own path.
        ++failed_;
        std::fprintf(stderr, "vantufs clean-hidden: %s: %s\n", entryPath.c_str(), error.what());
      }
    }
  }

  int done() const { return done_; }
  int failed() const { return failed_; }

 private:
  // A hidden directory (a rename put it aside) goes with everything in it.
  void removeTree(const fskit::FSItemPtr& directory, const Entry& entry) {
    const fskit::FSFileName name(entry.name);
    const fskit::FSItemPtr item = volume_.lookup(name, directory).item;
    if (entry.isDirectory) {
      // Contents go first, hidden or not, because a directory has to be empty to be removed. An
      // exception leaves the whole recursion for walk(), which counts one failure for the tree;
      // what was removed by then stays removed.
      for (const Entry& inside : entriesOf(volume_, item)) removeTree(item, inside);
    }
    volume_.remove(item, name, directory);
  }

  // The name without its leading dot is visible, and refused when taken, never replaced.
  void restoreName(const fskit::FSItemPtr& directory, const std::string& path, const Entry& entry) {
    // ".vantufs-x" becomes "vantufs-x".
    const std::string visible = entry.name.substr(1);
    bool taken = true;
    try {
      volume_.lookup(fskit::FSFileName(visible), directory);
    } catch (const std::exception&) {
      taken = false;
    }
    // Thrown outside the try above, which would otherwise swallow it; walk() reports it and the
    // hidden item stays as it was.
    if (taken) throw std::runtime_error(joined(path, visible) + " exists already");
    const fskit::FSItemPtr item = volume_.lookup(fskit::FSFileName(entry.name), directory).item;
    volume_.rename(item, directory, fskit::FSFileName(entry.name), fskit::FSFileName(visible),
                   directory, nullptr);
  }

  MountedVolume& volume_;
  bool restore_;
  int done_ = 0;
  int failed_ = 0;
};

}  // namespace

std::string cleanHiddenUsage() {
  return "usage: vantufs clean-hidden RESOURCE_DIR [--restore]\n"
         "Removes the hidden names (.vantufs-*) that a vantufs which ended without removing\n"
         "them left in the tree served for RESOURCE_DIR: bytes of files removed while open,\n"
         "items a rename put aside. RESOURCE_DIR must not be mounted.\n"
         "  --restore            rename each to its name without the leading dot instead\n"
         "  -h, --help           this text\n";
}

int runCleanHidden(const std::vector<std::string>& arguments) {
  std::string resource;
  bool restore = false;
  for (const std::string& argument : arguments) {
    if (argument == "-h" || argument == "--help") {
      std::fputs(cleanHiddenUsage().c_str(), stdout);
      return 0;
    }
    if (argument == "--restore") {
      // Options and the directory may come in either order. A second directory or an unknown
      // option is a usage error, and an empty argument leaves resource empty, which is caught
      // after the loop.
      restore = true;
    } else if (!argument.starts_with("-") && resource.empty()) {
      resource = argument;
    } else {
      std::fprintf(stderr, "vantufs clean-hidden: unexpected argument '%s'\n%s", argument.c_str(),
                   cleanHiddenUsage().c_str());
      return kExitUsage;
    }
  }
  if (resource.empty()) {
    std::fputs(cleanHiddenUsage().c_str(), stderr);
    return kExitUsage;
  }
  char resolved[PATH_MAX];
  // Resolved before mountOf(), which compares whole strings: a relative path such as "disk" would
  // not match an absolute mount source.
  if (!realpath(resource.c_str(), resolved)) {
    std::fprintf(stderr, "vantufs clean-hidden: cannot use resource '%s': %s\n", resource.c_str(),
                 std::strerror(errno));
    return kExitFailure;
  }
  resource = resolved;
  // Checked before loading, because hidden names of a live mount can be the only hold on files
  // that programs still have open.
  if (auto mountpoint = mountOf(resource)) {
    std::fprintf(stderr,
                 "vantufs clean-hidden: %s is mounted at %s, whose open files may hold hidden "
                 "names: unmount it first\n",
                 resource.c_str(), mountpoint->c_str());
    return kExitFailure;
  }
  fskit::setLogSink(std::make_shared<fskit::StandardErrorLogSink>("vantufs clean-hidden"));
  ResourceLoader loader(resource);
  // Declared outside the try so that the handler can unmount a volume that was loaded but failed
  // later, and after loader so that it is destroyed first.
  std::optional<MountedVolume> volume;
  try {
    volume.emplace(loader.load());
    const fskit::FSItemPtr root = volume->mountAndActivate();
    Cleaner cleaner(*volume, restore);
    cleaner.walk(root, "/");
    volume->unmount();
    loader.unload();
    std::printf("%d hidden name%s %s, %d failed\n", cleaner.done(), cleaner.done() == 1 ? "" : "s",
                restore ? "restored" : "removed", cleaner.failed());
    // Some entries may have been handled even when this reports failure; the printed counts tell
    // how many.
    return cleaner.failed() == 0 ? 0 : kExitFailure;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vantufs clean-hidden: cannot load %s: %s\n", resource.c_str(),
                 error.what());
    if (volume) volume->unmount();
    loader.unload();
    return kExitFailure;
  }
}

}  // namespace vantu::host
