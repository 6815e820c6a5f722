// What the volume tests share: a driver that calls the volume only through the platform's
// operation interfaces and checks that every reply comes exactly once before the call returns, a
// packer that records entries until it is full, a memory log for the test's duration, and a real
// Node helper serving a temporary directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FSKit/FSVolume.h"
#include "FSKit/Logger.h"
#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSExtension/VantuItem.h"
#include "VantuFSExtension/VantuVolume.h"

namespace vantu::testing {

// Routes log lines to memory while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> volumeMessages() const;
  std::vector<fskit::LogRecord> records() const { return sink_->records(); }

 private:
  std::shared_ptr<fskit::MemoryLogSink> sink_;
  std::shared_ptr<fskit::LogSink> previous_;
};

struct PackedEntry {
  std::string name;
  fskit::FSItemType type;
  fskit::FSItemIdentifier identifier;
  fskit::FSDirectoryCookie nextCookie;
  std::optional<fskit::FSItemAttributes> attributes;
};

// Takes entries until it holds `capacity` of them.
class RecordingPacker : public fskit::FSDirectoryEntryPacker {
 public:
  explicit RecordingPacker(size_t capacity = SIZE_MAX) : capacity_(capacity) {}
  bool packEntry(const fskit::FSFileName& name, fskit::FSItemType itemType,
                 fskit::FSItemIdentifier itemID, fskit::FSDirectoryCookie nextCookie,
                 const fskit::FSItemAttributes* attributes) override;
  std::vector<PackedEntry> entries;

 private:
  size_t capacity_;
};

struct ItemAndName {
  fskit::FSItemPtr item;
  std::optional<fskit::FSFileName> name;
  fskit::MaybeError error;
  // The item as the volume's own, or null.
  std::shared_ptr<VantuItem> vantuItem() const {
    return std::dynamic_pointer_cast<VantuItem>(item);
  }
};
struct AttributesResult {
  std::optional<fskit::FSItemAttributes> attributes;
  fskit::MaybeError error;
};
struct NameResult {
  std::optional<fskit::FSFileName> name;
  fskit::MaybeError error;
};
struct ReadResult {
  int64_t count = -1;
  std::string bytes;  // the first `count` bytes of the buffer
  fskit::MaybeError error;
};
struct CountResult {
  int64_t count = -1;
  fskit::MaybeError error;
};
struct ListingResult {
  std::vector<PackedEntry> entries;
  fskit::FSDirectoryVerifier verifier = 0;
  fskit::MaybeError error;
};

// Calls a volume through the platform interfaces, one synchronous call per method.
class VolumeDriver {
 public:
  explicit VolumeDriver(std::shared_ptr<VantuVolume> volume);

  fskit::FSItemPtr root();
  ItemAndName lookup(const fskit::FSItemPtr& directory, const std::string& name);
  ItemAndName lookup(const fskit::FSItemPtr& directory, const fskit::FSFileName& name);
  AttributesResult getAttributes(const fskit::FSItemPtr& item);
  AttributesResult setAttributes(fskit::FSItemSetAttributesRequest& request,
                                 const fskit::FSItemPtr& item);
  fskit::MaybeError open(const fskit::FSItemPtr& item, uint32_t modes);
  fskit::MaybeError close(const fskit::FSItemPtr& item, uint32_t keepingModes);
  ReadResult read(const fskit::FSItemPtr& item, int64_t offset, int64_t length,
                  size_t bufferLength);
  CountResult write(const fskit::FSItemPtr& item, int64_t offset, const std::string& bytes);
  fskit::MaybeError synchronize(const fskit::FSItemPtr& item);
  ListingResult enumerate(const fskit::FSItemPtr& directory, fskit::FSDirectoryCookie cookie,
                          bool withAttributes, size_t capacity = SIZE_MAX,
                          fskit::FSDirectoryVerifier verifier = 0);
  ItemAndName create(const fskit::FSItemPtr& directory, const std::string& name,
                     fskit::FSItemType type);
  ItemAndName createSymbolicLink(const fskit::FSItemPtr& directory, const fskit::FSFileName& name,
                                 const fskit::FSFileName& target);
  ItemAndName createSymbolicLink(const fskit::FSItemPtr& directory, const std::string& name,
                                 const std::string& target);
  NameResult readSymbolicLink(const fskit::FSItemPtr& item);
  // `caller`: the attributes naming who makes the link, as the host sends them.
  NameResult link(const fskit::FSItemPtr& item, const std::string& name,
                  const fskit::FSItemPtr& directory,
                  const fskit::FSItemSetAttributesRequest& caller = {});
  fskit::MaybeError remove(const fskit::FSItemPtr& item, const fskit::FSItemPtr& directory);
  NameResult rename(const fskit::FSItemPtr& item, const fskit::FSItemPtr& destinationDirectory,
                    const std::string& destinationName, const fskit::FSItemPtr& overItem);
  fskit::MaybeError mount();
  fskit::MaybeError synchronize();
  fskit::MaybeError deactivate();
  void unmount();

  // A file of `size` bytes at path, whatever the helper has.
  static fskit::FSItemPtr fileItem(const std::string& path, int64_t size = 0);
  static fskit::FSItemPtr directoryItem(const std::string& path);

  VantuVolume& volume() { return *volume_; }
  fskit::FSVolumeOperations& operations() { return *volume_; }
  fskit::FSVolumeOpenCloseOperations& openClose() { return *volume_; }
  fskit::FSVolumeReadWriteOperations& readWrite() { return *volume_; }

 private:
  std::shared_ptr<VantuVolume> volume_;
};

// A FSItem that is not one of the volume's.
class ForeignItem : public fskit::FSItem {};

// A temporary directory served by the reference helper through a real HelperClient, pinged as
// loading does.
class NodeHelperDirectory {
 public:
  // The reference helper's path; tests skip while it does not exist.
  static std::filesystem::path helperScript();
  static bool available() { return std::filesystem::exists(helperScript()); }

  // `extensions`: what VANTU_HELPER_EXTENSIONS tells the helper to offer ("none": nothing);
  // without it, the helper offers every extension it has, whatever the test's environment says.
  explicit NodeHelperDirectory(std::filesystem::path script = helperScript(),
                               std::optional<std::string> extensions = std::nullopt);
  ~NodeHelperDirectory();  // stops the helper and removes the directory

  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<HelperClient>& client() const { return client_; }
  // What the helper offered at the ping, for the volume to use.
  const HelperExtensions& offered() const { return offered_; }
  // The local path of a helper path.
  std::filesystem::path local(const std::string& helperPath) const;
  void writeFile(const std::string& helperPath, const std::string& bytes) const;
  std::string readFile(const std::string& helperPath) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;  // VANTU_HOME
  std::shared_ptr<HelperClient> client_;
  HelperExtensions offered_;
};

// A volume around the client; without one, the two-argument constructor's volume.
std::shared_ptr<VantuVolume> makeVolume(std::shared_ptr<HelperClient> client,
                                        HelperExtensions offered = {});

// Prints error objects readably in assertion messages.
std::string describe(const fskit::MaybeError& error);

}  // namespace vantu::testing
