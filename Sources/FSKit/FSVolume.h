// The volume and the operations the platform calls on it. Every operation calls its reply handler
// exactly once, before it returns (unloadResource excepted, see FSUnaryFileSystem.h). The host
// drives a volume only through these interfaces, from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "FSKit/FSDirectoryEntryPacker.h"
#include "FSKit/FSFileName.h"
#include "FSKit/FSIdentifiers.h"
#include "FSKit/FSItem.h"
#include "FSKit/FSItemAttributes.h"
#include "FSKit/FSItemType.h"
#include "FSKit/FSMutableFileDataBuffer.h"
#include "FSKit/FSStatFSResult.h"
#include "FSKit/FSTaskOptions.h"
#include "FSKit/FSVolumeSupportedCapabilities.h"
#include "Platform/ErrorObject.h"

namespace fskit {

using MaybeError = std::optional<platform::ErrorObject>;
using ErrorReply = std::function<void(MaybeError)>;
using ItemReply = std::function<void(FSItemPtr, MaybeError)>;
using ItemAndNameReply = std::function<void(FSItemPtr, std::optional<FSFileName>, MaybeError)>;
using NameReply = std::function<void(std::optional<FSFileName>, MaybeError)>;
using AttributesReply = std::function<void(std::optional<FSItemAttributes>, MaybeError)>;
using VerifierReply = std::function<void(FSDirectoryVerifier, MaybeError)>;
using CountReply = std::function<void(int64_t, MaybeError)>;
using DataReply = std::function<void(std::optional<std::vector<uint8_t>>, MaybeError)>;
using NamesReply = std::function<void(std::optional<std::vector<FSFileName>>, MaybeError)>;

class FSVolume {
 public:
  FSVolume(FSVolumeIdentifier volumeID, FSFileName volumeName)
      : volumeID_(volumeID), name_(std::move(volumeName)) {}
  virtual ~FSVolume() = default;
  const FSVolumeIdentifier& volumeID() const { return volumeID_; }
  const FSFileName& name() const { return name_; }

 private:
  FSVolumeIdentifier volumeID_;
  FSFileName name_;
};

class FSVolumePathConfOperations {
 public:
  virtual ~FSVolumePathConfOperations() = default;
  virtual int64_t maximumLinkCount() const = 0;
  virtual int64_t maximumNameLength() const = 0;
  virtual bool restrictsOwnershipChanges() const = 0;
  virtual bool truncatesLongNames() const = 0;
};

class FSVolumeOperations : public FSVolumePathConfOperations {
 public:
  virtual FSVolumeSupportedCapabilities supportedVolumeCapabilities() const = 0;
  virtual FSStatFSResult volumeStatistics() const = 0;

  virtual void mount(const FSTaskOptions& options, ErrorReply reply) = 0;
  virtual void activate(const FSTaskOptions& options, ItemReply reply) = 0;
  virtual void synchronize(FSSyncFlags flags, ErrorReply reply) = 0;
  virtual void deactivate(const FSDeactivateOptions& options, ErrorReply reply) = 0;
  virtual void unmount(std::function<void()> reply) = 0;

  virtual void getAttributes(const FSItemGetAttributesRequest& request, const FSItemPtr& item,
                             AttributesReply reply) = 0;
  // The volume records the attributes it applied in request.consumedAttributes.
  virtual void setAttributes(FSItemSetAttributesRequest& request, const FSItemPtr& item,
                             AttributesReply reply) = 0;

  virtual void lookupItem(const FSFileName& name, const FSItemPtr& directory,
                          ItemAndNameReply reply) = 0;
  virtual void reclaimItem(const FSItemPtr& item, ErrorReply reply) = 0;
  virtual void readSymbolicLink(const FSItemPtr& item, NameReply reply) = 0;

  // attributes is null when entries are wanted without attributes.
  virtual void enumerateDirectory(const FSItemPtr& directory, FSDirectoryCookie startingAt,
                                  FSDirectoryVerifier verifier,
                                  const FSItemGetAttributesRequest* attributes,
                                  FSDirectoryEntryPacker& packer, VerifierReply reply) = 0;

  // The volume consumes each of `attributes` it gave the new item.
  virtual void createItem(const FSFileName& name, FSItemType type, const FSItemPtr& directory,
                          FSItemSetAttributesRequest& attributes, ItemAndNameReply reply) = 0;
  virtual void createSymbolicLink(const FSFileName& name, const FSItemPtr& directory,
                                  const FSItemSetAttributesRequest& attributes,
                                  const FSFileName& linkContents, ItemAndNameReply reply) = 0;
  // attributes: who makes the link (uid and gid, where the host knows the caller); a link makes
  // no new item, so nothing of them is given to one.
  virtual void createLink(const FSItemPtr& item, const FSFileName& name, const FSItemPtr& directory,
                          const FSItemSetAttributesRequest& attributes, NameReply reply) = 0;
  virtual void removeItem(const FSItemPtr& item, const FSFileName& name, const FSItemPtr& directory,
                          ErrorReply reply) = 0;
  // overItem is null when the destination name denotes nothing.
  virtual void renameItem(const FSItemPtr& item, const FSItemPtr& sourceDirectory,
                          const FSFileName& sourceName, const FSFileName& destinationName,
                          const FSItemPtr& destinationDirectory, const FSItemPtr& overItem,
                          NameReply reply) = 0;
};

class FSVolumeOpenCloseOperations {
 public:
  virtual ~FSVolumeOpenCloseOperations() = default;
  virtual void openItem(const FSItemPtr& item, FSVolumeOpenModes modes, ErrorReply reply) = 0;
  // keepingModes are the modes still in use by other opens of the item.
  virtual void closeItem(const FSItemPtr& item, FSVolumeOpenModes keepingModes,
                         ErrorReply reply) = 0;
};

class FSVolumeReadWriteOperations {
 public:
  virtual ~FSVolumeReadWriteOperations() = default;
  virtual void read(const FSItemPtr& item, int64_t offset, int64_t length,
                    FSMutableFileDataBuffer& buffer, CountReply reply) = 0;
  virtual void write(std::span<const uint8_t> contents, const FSItemPtr& item, int64_t offset,
                     CountReply reply) = 0;
  // Makes the file's data durable: what was written to it, whichever open wrote it. Only this
  // file; the volume's other files are not touched.
  virtual void synchronizeItem(const FSItemPtr& item, ErrorReply reply) = 0;
};

// How setXattr treats the attribute: set it whether or not it exists, create it only where it is
// missing, replace it only where it exists, or remove it (the platform's "delete").
enum class FSSetXattrPolicy { alwaysSet, mustCreate, mustReplace, remove };

// Extended attributes of items. A volume offers them by implementing this interface; while
// xattrOperationsInhibited() is true it offers none, and callers treat every attribute operation
// as unsupported without calling it.
class FSVolumeXattrOperations {
 public:
  virtual ~FSVolumeXattrOperations() = default;
  virtual bool xattrOperationsInhibited() const = 0;
  // The whole value of the attribute `name` of the item.
  virtual void getXattr(const FSFileName& name, const FSItemPtr& item, DataReply reply) = 0;
  // `value` is ignored with the policy remove.
  virtual void setXattr(const FSFileName& name, std::span<const uint8_t> value,
                        const FSItemPtr& item, FSSetXattrPolicy policy, ErrorReply reply) = 0;
  // Every attribute name the item has.
  virtual void listXattrs(const FSItemPtr& item, NamesReply reply) = 0;
};

}  // namespace fskit
