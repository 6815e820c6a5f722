// An in-memory volume for the host's unit tests: a tree of files and directories by path behind
// the stand-in's three operation interfaces, with a log of the calls the host made, so that the
// host's decisions can be tested without a mount or a helper. Single-threaded use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "FSKit/FSSingleReply.h"
#include "FSKit/FSVolume.h"
#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"

namespace vantu::host::testing {

// The fake's item: a path, and the attributes of its snapshot when the fake is told to offer them.
struct FakeItem : fskit::FSItem {
  FakeItem(std::string itemPath, bool directory, uint64_t size, bool offerSnapshot)
      : path(std::move(itemPath)),
        isDirectory(directory),
        size(size),
        offersSnapshot(offerSnapshot) {}
  std::optional<fskit::FSItemAttributes> snapshotAttributes() const override;
  fskit::FSItemAttributes attributes() const;

  const std::string path;
  const bool isDirectory;
  const uint64_t size;
  const bool offersSnapshot;
};

std::string pathOf(const fskit::FSItemPtr& item);

class FakeVolume : public fskit::FSVolume,
                   public fskit::FSVolumeOperations,
                   public fskit::FSVolumeOpenCloseOperations,
                   public fskit::FSVolumeReadWriteOperations {
 public:
  FakeVolume();

  // The tree: paths to nodes; "/" is there from the start.
  void addFile(const std::string& path, std::string contents = "");
  void addDirectory(const std::string& path);
  bool exists(const std::string& path) const { return tree_.count(path) > 0; }
  std::string contents(const std::string& path) const { return tree_.at(path).contents; }
  uint32_t permissions(const std::string& path) const { return tree_.at(path).permissions; }

  // Calls made, one line each: "lookup /a", "getattr /a", "create /a", "setattr /a size=0",
  // "setattr /a mode=600", "open /a 2", "close /a 0", "rename /a /b", "remove /a", and
  // "write /a 0+5" (offset and length asked for).
  std::vector<std::string> takeCalls();
  // Runs before each lookup of that path, once it is the path looked up.
  std::function<void(const std::string& path)> beforeLookup;
  // The next rename to this path fails with EIO.
  std::string refusedRenameTarget;
  // How many more bytes writes may store, as on a nearly full disk: a write that does not fit
  // stores what does (a short write), and one with no room left fails with ENOSPC.
  size_t writeRoom = SIZE_MAX;
  // Whether items offer the attributes of their snapshot.
  bool offerSnapshots = true;
  // When set, createItem gives the new item the requested mode and consumes it, as a volume whose
  // helper creates with the asked permissions does.
  bool createsWithMode = false;

  fskit::FSItemPtr root() const;

  int64_t maximumLinkCount() const override { return 1; }
  int64_t maximumNameLength() const override { return 255; }
  bool restrictsOwnershipChanges() const override { return true; }
  bool truncatesLongNames() const override { return false; }
  fskit::FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override { return {}; }
  fskit::FSStatFSResult volumeStatistics() const override { return fskit::FSStatFSResult("fake"); }

  // The volume's operations, each answered from the synchronous core below by replyWith: what
  // the core returns is the reply, an error object it throws is the reply's error.
  void mount(const fskit::FSTaskOptions&, fskit::ErrorReply reply) override {
    fskit::replyWith(reply, [] {});
  }
  void activate(const fskit::FSTaskOptions&, fskit::ItemReply reply) override {
    fskit::replyWith(reply, [&] { return root(); });
  }
  void synchronize(fskit::FSSyncFlags, fskit::ErrorReply reply) override {
    fskit::replyWith(reply, [] {});
  }
  void deactivate(const fskit::FSDeactivateOptions&, fskit::ErrorReply reply) override {
    fskit::replyWith(reply, [] {});
  }
  void unmount(std::function<void()> reply) override {
    fskit::replyWith(reply, [] {});
  }
  void getAttributes(const fskit::FSItemGetAttributesRequest&, const fskit::FSItemPtr& item,
                     fskit::AttributesReply reply) override {
    fskit::replyWith(reply, [&] { return attributesAt(pathOf(item)); });
  }
  void setAttributes(fskit::FSItemSetAttributesRequest& request, const fskit::FSItemPtr& item,
                     fskit::AttributesReply reply) override {
    fskit::replyWith(reply, [&] { return setAttributesAt(pathOf(item), request); });
  }
  void lookupItem(const fskit::FSFileName& name, const fskit::FSItemPtr& directory,
                  fskit::ItemAndNameReply reply) override {
    fskit::replyWith(reply, [&] { return std::tuple(lookupAt(join(directory, name)), name); });
  }
  void reclaimItem(const fskit::FSItemPtr&, fskit::ErrorReply reply) override {
    fskit::replyWith(reply, [] {});
  }
  void readSymbolicLink(const fskit::FSItemPtr&, fskit::NameReply reply) override {
    fskit::replyWith(reply, []() -> fskit::FSFileName {
      throw platform::ErrorObject::posix(platform::darwin::kEINVAL);
    });
  }
  void enumerateDirectory(const fskit::FSItemPtr& directory, fskit::FSDirectoryCookie,
                          fskit::FSDirectoryVerifier, const fskit::FSItemGetAttributesRequest*,
                          fskit::FSDirectoryEntryPacker& packer,
                          fskit::VerifierReply reply) override {
    fskit::replyWith(reply, [&] { return enumerateAt(pathOf(directory), packer); });
  }
  void createItem(const fskit::FSFileName& name, fskit::FSItemType type,
                  const fskit::FSItemPtr& directory, fskit::FSItemSetAttributesRequest& attributes,
                  fskit::ItemAndNameReply reply) override {
    fskit::replyWith(
        reply, [&] { return std::tuple(createAt(join(directory, name), type, attributes), name); });
  }
  void createSymbolicLink(const fskit::FSFileName&, const fskit::FSItemPtr&,
                          const fskit::FSItemSetAttributesRequest&, const fskit::FSFileName&,
                          fskit::ItemAndNameReply reply) override {
    fskit::replyWith(reply, []() -> std::tuple<fskit::FSItemPtr, fskit::FSFileName> {
      throw platform::ErrorObject::posix(platform::darwin::kENOTSUP);
    });
  }
  void createLink(const fskit::FSItemPtr&, const fskit::FSFileName&, const fskit::FSItemPtr&,
                  const fskit::FSItemSetAttributesRequest&, fskit::NameReply reply) override {
    fskit::replyWith(reply, []() -> fskit::FSFileName {
      throw platform::ErrorObject::posix(platform::darwin::kENOTSUP);
    });
  }
  void removeItem(const fskit::FSItemPtr& item, const fskit::FSFileName&, const fskit::FSItemPtr&,
                  fskit::ErrorReply reply) override {
    fskit::replyWith(reply, [&] { removeAt(pathOf(item)); });
  }
  void renameItem(const fskit::FSItemPtr& item, const fskit::FSItemPtr&, const fskit::FSFileName&,
                  const fskit::FSFileName& destinationName,
                  const fskit::FSItemPtr& destinationDirectory, const fskit::FSItemPtr&,
                  fskit::NameReply reply) override {
    fskit::replyWith(reply, [&] {
      renameAt(pathOf(item), join(destinationDirectory, destinationName));
      return destinationName;
    });
  }
  void openItem(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes modes,
                fskit::ErrorReply reply) override {
    fskit::replyWith(reply, [&] { note("open", pathOf(item), modes); });
  }
  void closeItem(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes keepingModes,
                 fskit::ErrorReply reply) override {
    fskit::replyWith(reply, [&] { note("close", pathOf(item), keepingModes); });
  }
  void read(const fskit::FSItemPtr& item, int64_t offset, int64_t length,
            fskit::FSMutableFileDataBuffer& buffer, fskit::CountReply reply) override {
    fskit::replyWith(reply, [&] { return readAt(pathOf(item), offset, length, buffer); });
  }
  void write(std::span<const uint8_t> contents, const fskit::FSItemPtr& item, int64_t offset,
             fskit::CountReply reply) override {
    fskit::replyWith(reply, [&] { return writeAt(pathOf(item), offset, contents); });
  }
  void synchronizeItem(const fskit::FSItemPtr& item, fskit::ErrorReply reply) override {
    fskit::replyWith(reply, [&] { note("synchronize", pathOf(item), {}); });
  }

 private:
  struct Node {
    bool isDirectory = false;
    std::string contents;
    uint32_t permissions = 0644;
  };
  // The synchronous core, in paths: each returns what the reply carries, or throws its error.
  fskit::FSItemAttributes attributesAt(const std::string& path);
  fskit::FSItemAttributes setAttributesAt(const std::string& path,
                                          const fskit::FSItemSetAttributesRequest& request);
  fskit::FSItemPtr lookupAt(const std::string& path);
  fskit::FSDirectoryVerifier enumerateAt(const std::string& directory,
                                         fskit::FSDirectoryEntryPacker& packer);
  fskit::FSItemPtr createAt(const std::string& path, fskit::FSItemType type,
                            fskit::FSItemSetAttributesRequest& attributes);
  void removeAt(const std::string& path);
  void renameAt(const std::string& from, const std::string& to);
  void note(const std::string& call, const std::string& path, fskit::FSVolumeOpenModes modes);
  int64_t readAt(const std::string& path, int64_t offset, int64_t length,
                 fskit::FSMutableFileDataBuffer& buffer);
  int64_t writeAt(const std::string& path, int64_t offset, std::span<const uint8_t> contents);

  fskit::FSItemPtr itemFor(const std::string& path) const;
  static std::string join(const fskit::FSItemPtr& directory, const fskit::FSFileName& name);

  std::map<std::string, Node> tree_;
  std::vector<std::string> calls_;
};

}  // namespace vantu::host::testing
