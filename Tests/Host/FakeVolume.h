// An in-memory volume for the host's unit tests: a tree of files and directories by path behind
// the stand-in's three operation interfaces, with a log of the calls the host made, so that the
// host's decisions can be tested without a mount or a helper. Single-threaded use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FSKit/FSVolume.h"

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
  // "setattr /a mode=600", "open /a 2", "close /a 0", "rename /a /b", "remove /a".
  std::vector<std::string> takeCalls();
  // Runs before each lookup of that path, once it is the path looked up.
  std::function<void(const std::string& path)> beforeLookup;
  // The next rename to this path fails with EIO.
  std::string refusedRenameTarget;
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
  void mount(const fskit::FSTaskOptions&, fskit::ErrorReply reply) override { reply(std::nullopt); }
  void activate(const fskit::FSTaskOptions&, fskit::ItemReply reply) override;
  void synchronize(fskit::FSSyncFlags, fskit::ErrorReply reply) override { reply(std::nullopt); }
  void deactivate(const fskit::FSDeactivateOptions&, fskit::ErrorReply reply) override {
    reply(std::nullopt);
  }
  void unmount(std::function<void()> reply) override { reply(); }
  void getAttributes(const fskit::FSItemGetAttributesRequest&, const fskit::FSItemPtr& item,
                     fskit::AttributesReply reply) override;
  void setAttributes(fskit::FSItemSetAttributesRequest& request, const fskit::FSItemPtr& item,
                     fskit::AttributesReply reply) override;
  void lookupItem(const fskit::FSFileName& name, const fskit::FSItemPtr& directory,
                  fskit::ItemAndNameReply reply) override;
  void reclaimItem(const fskit::FSItemPtr&, fskit::ErrorReply reply) override {
    reply(std::nullopt);
  }
  void readSymbolicLink(const fskit::FSItemPtr&, fskit::NameReply reply) override;
  void enumerateDirectory(const fskit::FSItemPtr& directory, fskit::FSDirectoryCookie,
                          fskit::FSDirectoryVerifier, const fskit::FSItemGetAttributesRequest*,
                          fskit::FSDirectoryEntryPacker& packer,
                          fskit::VerifierReply reply) override;
  void createItem(const fskit::FSFileName& name, fskit::FSItemType type,
                  const fskit::FSItemPtr& directory, fskit::FSItemSetAttributesRequest&,
                  fskit::ItemAndNameReply reply) override;
  void createSymbolicLink(const fskit::FSFileName&, const fskit::FSItemPtr&,
                          const fskit::FSItemSetAttributesRequest&, const fskit::FSFileName&,
                          fskit::ItemAndNameReply reply) override;
  void createLink(const fskit::FSItemPtr&, const fskit::FSFileName&, const fskit::FSItemPtr&,
                  fskit::NameReply reply) override;
  void removeItem(const fskit::FSItemPtr& item, const fskit::FSFileName& name,
                  const fskit::FSItemPtr& directory, fskit::ErrorReply reply) override;
  void renameItem(const fskit::FSItemPtr& item, const fskit::FSItemPtr& sourceDirectory,
                  const fskit::FSFileName& sourceName, const fskit::FSFileName& destinationName,
                  const fskit::FSItemPtr& destinationDirectory, const fskit::FSItemPtr& overItem,
                  fskit::NameReply reply) override;
  void openItem(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes modes,
                fskit::ErrorReply reply) override;
  void closeItem(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes keepingModes,
                 fskit::ErrorReply reply) override;
  void read(const fskit::FSItemPtr& item, int64_t offset, int64_t length,
            fskit::FSMutableFileDataBuffer& buffer, fskit::CountReply reply) override;
  void write(std::span<const uint8_t> contents, const fskit::FSItemPtr& item, int64_t offset,
             fskit::CountReply reply) override;

 private:
  struct Node {
    bool isDirectory = false;
    std::string contents;
    uint32_t permissions = 0644;
  };
  fskit::FSItemPtr itemFor(const std::string& path) const;
  static std::string join(const fskit::FSItemPtr& directory, const fskit::FSFileName& name);

  std::map<std::string, Node> tree_;
  std::vector<std::string> calls_;
};

}  // namespace vantu::host::testing
