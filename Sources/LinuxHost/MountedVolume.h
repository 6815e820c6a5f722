// The volume as the host drives it: the operation interfaces of the loaded FSVolume, with
// each reply-handler call turned into a return value or a thrown platform::ErrorObject by
// fskit::resultOf (FSKit/FSSingleReply.h). The volume replies before it returns, so every call
// here is synchronous. Safe for concurrent use from the FUSE worker threads, as the volume is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FSKit/FSFileName.h"
#include "FSKit/FSVolume.h"

namespace vantu::host {

class MountedVolume {
 public:
  // Takes the volume a load produced; throws an error object when it lacks an interface.
  explicit MountedVolume(std::shared_ptr<fskit::FSVolume> volume);

  fskit::FSVolumeOperations& operations() const { return *operations_; }

  // mount, then activate: returns the root item.
  fskit::FSItemPtr mountAndActivate();
  // The volume's unmount: releases its handles and stops the helper.
  void unmount();
  // A forced deactivation: stops the helper first, so that every request waiting for it fails at
  // once, then drops the handles. Any thread, while operations run.
  void forceDeactivate();

  fskit::FSItemAttributes attributes(const fskit::FSItemPtr& item);
  fskit::FSItemAttributes setAttributes(fskit::FSItemSetAttributesRequest& request,
                                        const fskit::FSItemPtr& item);
  struct NamedItem {
    fskit::FSItemPtr item;
    fskit::FSFileName name;
    // create: the volume gave the item the permissions asked for.
    bool permissionsApplied = false;
  };
  // Who a creation is for: the calling program's user and group. The volume may make the new
  // item theirs.
  struct Caller {
    uint32_t uid = 0;
    uint32_t gid = 0;
  };
  NamedItem lookup(const fskit::FSFileName& name, const fskit::FSItemPtr& directory);
  void reclaim(const fskit::FSItemPtr& item);
  std::string readSymbolicLink(const fskit::FSItemPtr& item);
  void enumerate(const fskit::FSItemPtr& directory, fskit::FSDirectoryEntryPacker& packer);
  // `permissions`: the bits the program asked for, which a volume may create with.
  NamedItem create(const fskit::FSFileName& name, fskit::FSItemType type,
                   const fskit::FSItemPtr& directory, mode_t permissions,
                   std::optional<Caller> caller = std::nullopt);
  NamedItem createSymbolicLink(const fskit::FSFileName& name, const fskit::FSItemPtr& directory,
                               const fskit::FSFileName& contents,
                               std::optional<Caller> caller = std::nullopt);
  void createLink(const fskit::FSItemPtr& item, const fskit::FSFileName& name,
                  const fskit::FSItemPtr& directory, std::optional<Caller> caller = std::nullopt);
  void remove(const fskit::FSItemPtr& item, const fskit::FSFileName& name,
              const fskit::FSItemPtr& directory);
  void rename(const fskit::FSItemPtr& item, const fskit::FSItemPtr& sourceDirectory,
              const fskit::FSFileName& sourceName, const fskit::FSFileName& destinationName,
              const fskit::FSItemPtr& destinationDirectory, const fskit::FSItemPtr& overItem);

  void open(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes modes);
  void close(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes keepingModes);
  size_t read(const fskit::FSItemPtr& item, int64_t offset, std::span<uint8_t> into);
  size_t write(const fskit::FSItemPtr& item, int64_t offset, std::span<const uint8_t> contents);
  // The file's data made durable (fsync).
  void synchronize(const fskit::FSItemPtr& item);

  // Whether the volume has extended attributes: the xattr interface, not inhibited. The calls
  // below are made only when it has.
  bool offersXattrs() const;
  std::vector<uint8_t> getXattr(const fskit::FSFileName& name, const fskit::FSItemPtr& item);
  void setXattr(const fskit::FSFileName& name, std::span<const uint8_t> value,
                const fskit::FSItemPtr& item, fskit::FSSetXattrPolicy policy);
  std::vector<fskit::FSFileName> listXattrs(const fskit::FSItemPtr& item);

 private:
  std::shared_ptr<fskit::FSVolume> volume_;
  fskit::FSVolumeOperations* operations_;
  fskit::FSVolumeOpenCloseOperations* openClose_;
  fskit::FSVolumeReadWriteOperations* readWrite_;
  fskit::FSVolumeXattrOperations* xattrs_;  // null when the volume has no extended attributes
};

}  // namespace vantu::host
