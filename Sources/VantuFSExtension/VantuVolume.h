// The one volume of the extension: answers every volume, item, open/close and read/write
// operation by helper requests on paths and handles, and records the helper handles it keeps open
// for items. The host may call any operation from any number of threads at once; each replies
// exactly once, before it returns, and lets no exception escape.
//
// Locks: handlesLock guards readHandles and writeHandles (and the counts of their handles' I/O in
// flight, and the copies of the helper's descriptors that serve reads) and is held only while a
// table is read, copied or changed, never across a helper request. The client's own request lock is
// therefore never taken while handlesLock is held, and the two never nest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "FSKit/FSVolume.h"
#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSAdapter/HelperExtensions.h"
#include "VantuFSExtension/VantuItem.h"

namespace fskit {
class Logger;
}

namespace vantu {

class VantuVolume : public fskit::FSVolume,
                    public fskit::FSVolumeOperations,
                    public fskit::FSVolumeOpenCloseOperations,
                    public fskit::FSVolumeReadWriteOperations,
                    public fskit::FSVolumeXattrOperations {
 public:
  // `extensions`: what the helper offered at its ping; the base protocol when none.
  VantuVolume(fskit::FSVolumeIdentifier volumeID, fskit::FSFileName volumeName,
              std::shared_ptr<HelperClient> client, HelperExtensions extensions = {});
  // A volume without a helper: item operations that need one fail with ENXIO (ENOENT for lookup).
  VantuVolume(fskit::FSVolumeIdentifier volumeID, fskit::FSFileName volumeName);
  // Closes the descriptor copies of handles never released (a volume dropped without unmount).
  ~VantuVolume() override;

  // Path configuration.
  int64_t maximumLinkCount() const override { return 1; }
  int64_t maximumNameLength() const override { return 255; }
  // With "owner" the helper applies owners and groups (or refuses with EPERM).
  bool restrictsOwnershipChanges() const override { return !extensions.owner; }
  bool truncatesLongNames() const override { return false; }

  fskit::FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override;
  // Fixed figures; with "space" offered, one statfs request for the storage's own, whose
  // failure is thrown (VantuVolumeStatistics.cpp).
  fskit::FSStatFSResult volumeStatistics() const override;

  // Lifecycle.
  void mount(const fskit::FSTaskOptions& options, fskit::ErrorReply reply) override;
  void activate(const fskit::FSTaskOptions& options, fskit::ItemReply reply) override;
  void synchronize(fskit::FSSyncFlags flags, fskit::ErrorReply reply) override;
  void deactivate(const fskit::FSDeactivateOptions& options, fskit::ErrorReply reply) override;
  void unmount(std::function<void()> reply) override;

  // Attributes (VantuVolumeAttributes.cpp).
  void getAttributes(const fskit::FSItemGetAttributesRequest& request, const fskit::FSItemPtr& item,
                     fskit::AttributesReply reply) override;
  void setAttributes(fskit::FSItemSetAttributesRequest& request, const fskit::FSItemPtr& item,
                     fskit::AttributesReply reply) override;

  // Lookup, reclaim and links (VantuVolumeLookup.cpp).
  void lookupItem(const fskit::FSFileName& name, const fskit::FSItemPtr& directory,
                  fskit::ItemAndNameReply reply) override;
  void reclaimItem(const fskit::FSItemPtr& item, fskit::ErrorReply reply) override;
  void readSymbolicLink(const fskit::FSItemPtr& item, fskit::NameReply reply) override;

  // Listing (VantuVolumeEnumeration.cpp).
  void enumerateDirectory(const fskit::FSItemPtr& directory, fskit::FSDirectoryCookie startingAt,
                          fskit::FSDirectoryVerifier verifier,
                          const fskit::FSItemGetAttributesRequest* attributes,
                          fskit::FSDirectoryEntryPacker& packer,
                          fskit::VerifierReply reply) override;

  // Namespace changes (VantuVolumeNamespace.cpp).
  void createItem(const fskit::FSFileName& name, fskit::FSItemType type,
                  const fskit::FSItemPtr& directory, fskit::FSItemSetAttributesRequest& attributes,
                  fskit::ItemAndNameReply reply) override;
  void createSymbolicLink(const fskit::FSFileName& name, const fskit::FSItemPtr& directory,
                          const fskit::FSItemSetAttributesRequest& attributes,
                          const fskit::FSFileName& linkContents,
                          fskit::ItemAndNameReply reply) override;
  void createLink(const fskit::FSItemPtr& item, const fskit::FSFileName& name,
                  const fskit::FSItemPtr& directory,
                  const fskit::FSItemSetAttributesRequest& attributes,
                  fskit::NameReply reply) override;
  void removeItem(const fskit::FSItemPtr& item, const fskit::FSFileName& name,
                  const fskit::FSItemPtr& directory, fskit::ErrorReply reply) override;
  void renameItem(const fskit::FSItemPtr& item, const fskit::FSItemPtr& sourceDirectory,
                  const fskit::FSFileName& sourceName, const fskit::FSFileName& destinationName,
                  const fskit::FSItemPtr& destinationDirectory, const fskit::FSItemPtr& overItem,
                  fskit::NameReply reply) override;

  // Open files and I/O (VantuVolumeOpenFiles.cpp).
  void openItem(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes modes,
                fskit::ErrorReply reply) override;
  void closeItem(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes keepingModes,
                 fskit::ErrorReply reply) override;
  void read(const fskit::FSItemPtr& item, int64_t offset, int64_t length,
            fskit::FSMutableFileDataBuffer& buffer, fskit::CountReply reply) override;
  void write(std::span<const uint8_t> contents, const fskit::FSItemPtr& item, int64_t offset,
             fskit::CountReply reply) override;
  // One flush of the item's recorded write handle, else of its read handle, else of a read
  // handle opened for it and released after.
  void synchronizeItem(const fskit::FSItemPtr& item, fskit::ErrorReply reply) override;

  // Extended attributes (VantuVolumeExtendedAttributes.cpp): only with "xattr".
  bool xattrOperationsInhibited() const override { return !extensions.xattr; }
  void getXattr(const fskit::FSFileName& name, const fskit::FSItemPtr& item,
                fskit::DataReply reply) override;
  void setXattr(const fskit::FSFileName& name, std::span<const uint8_t> value,
                const fskit::FSItemPtr& item, fskit::FSSetXattrPolicy policy,
                fskit::ErrorReply reply) override;
  void listXattrs(const fskit::FSItemPtr& item, fskit::NamesReply reply) override;

  // How many helper handles are recorded, for diagnostics and tests. Takes handlesLock.
  struct HandleCounts {
    size_t read = 0;
    size_t write = 0;
  };
  HandleCounts recordedHandleCounts() const;

  // Whether items show the helper's permission bits ("mode"), not the fixed 0644 and 0755.
  bool showsPermissionBits() const { return extensions.mode; }
  // How many requests the helper takes at once: 1 with the base protocol.
  size_t helperRequestsAtOnce() const { return client ? client->requestsAtOnce() : 1; }

  // The largest block a resize moves through one helper read or write, and about what it holds
  // in memory at once.
  static constexpr int64_t kResizeChunkSize = 1 << 20;

 private:
  struct OpenHandle {
    int64_t handle = 0;
    std::string path;  // at the time of opening; used only in log messages
  };
  using HandleTable = std::unordered_map<fskit::FSItemIdentifier, OpenHandle>;

  static std::string joinPath(const std::string& directoryPath, const std::string& name);

  // Release every recorded handle (read handles first) and empty both tables; never fails.
  void releaseAllHandles();
  // Flush every recorded write handle; the first error of a handle still recorded is thrown and
  // ends the loop (a handle released by another thread meanwhile is passed over).
  void flushAllWriteHandles();
  // A recorded handle's reads, writes and flushes in flight are counted, and its release waits for
  // the last of them: the helper never sees a release while I/O of that handle is unanswered (it
  // may take requests at once), nor I/O of a handle after its release. useHandle() counts one
  // more; finishUse() one less, sending a release that waited for it.
  int64_t useHandle(HandleTable VantuVolume::*table, const VantuItem& item,
                    const std::vector<std::string>& flags);
  // The same for a handle the table records already; none when it records none.
  std::optional<int64_t> useRecordedHandle(HandleTable VantuVolume::*table,
                                           fskit::FSItemIdentifier identifier);
  void finishUse(int64_t handle);
  // Sends the release of a handle that has left its table, now or, while I/O of it is in flight,
  // when the last of that finishes. True when it was sent now; its error is thrown.
  bool releaseUnlessInUse(const OpenHandle& entry);
  // True while `handle` is the one the table records for the item.
  bool isRecorded(const HandleTable VantuVolume::*table, fskit::FSItemIdentifier identifier,
                  int64_t handle) const;
  // Runs `use` with the item's recorded handle of the table (opened now if there is none). When
  // it fails after another thread released that handle, it runs again with the handle recorded
  // then; a failure of a handle that is still recorded is thrown.
  template <class Use>
  void throughRecordedHandle(HandleTable VantuVolume::*table, const VantuItem& item,
                             const std::vector<std::string>& flags, Use&& use);

  // The recorded handle of the item, or a new one opened and recorded now. The first recorded
  // handle wins a race between two threads; the loser's handle is released.
  int64_t openReadHandle(const VantuItem& item);
  int64_t openWriteHandle(const VantuItem& item);
  int64_t openHandle(HandleTable VantuVolume::*table, const VantuItem& item,
                     const std::vector<std::string>& flags);
  // The helper's open for the table. For the read table of a helper whose "shared-descriptors"
  // offer was accepted, with a copy of the descriptor its answer names where that copy is a
  // regular file open for reading and the answer's file (else -1: the handle's reads are
  // exchanges). The caller records the copy with the handle, or closes it (VantuLocalReads.cpp).
  struct NewHandle {
    int64_t handle;
    int localCopy = -1;
  };
  NewHandle openNewHandle(HelperClient& helper, HandleTable VantuVolume::*table,
                          const VantuItem& item, const std::vector<std::string>& flags);
  // A copy of the named descriptor that passes the checks above, or -1 (the first refusal logged).
  int localCopyFor(const HelperClient::OpenedFile& opened, const std::string& path);
  // The copy that serves the handle's reads, or -1; valid while a use of the handle is counted.
  int localCopyOf(int64_t handle) const;
  // Closes the handle's copy, if it has one: before its release is sent.
  void closeLocalCopy(int64_t handle);
  // A read served by pread on the copy, with the answers an exchange gives: the count (short at
  // the end of the file), or the failure as a POSIX error.
  size_t readLocally(int copy, int64_t handle, int64_t offset, std::span<uint8_t> into);
  // Takes the item's entry out of the table and releases its handle; the entry stays removed
  // even when the release fails.
  void releaseReadHandle(const VantuItem& item);
  void releaseWriteHandle(const VantuItem& item);
  void releaseHandle(HandleTable VantuVolume::*table, const VantuItem& item);

  // Records the write handle a file creation opened for the new item; a handle already recorded
  // for its path wins and the new one is released.
  void recordCreatedHandle(const VantuItem& item, int64_t handle);
  void releaseCreatedHandle(int64_t handle);

  // Sets the file's size (VantuVolumeResize.cpp): one "truncate" request when the helper offers
  // it; otherwise through requests the base protocol has: growing writes one zero byte at the
  // new end; shrinking copies the kept bytes into a new hidden file beside the original and
  // renames it over the original once complete. Releases the item's recorded handles first.
  void resizeFile(const VantuItem& item, int64_t newSize);
  // A record's permission bits when the helper offers "mode"; else none, so the fixed ones show.
  std::optional<uint32_t> offeredMode(std::optional<uint32_t> recordMode) const;
  // A record's link flag when the helper offers "symlink"; else false, so a link shows as a file.
  bool offeredLink(bool recordIsLink) const { return extensions.symlink && recordIsLink; }
  // A record's link count and file number when the helper offers "link", its allocation when it
  // offers "space"; else none, so the fixed rules show.
  template <typename Record>
  VantuStoreFacts offeredFacts(const Record& record) const {
    VantuStoreFacts facts;
    if (extensions.link) facts.links = record.links;
    if (extensions.link) facts.fileId = record.fileId;
    if (extensions.space) facts.allocatedBytes = record.allocatedBytes;
    return facts;
  }
  // A record's owner when the helper offers "owner" and its other times when it offers "times";
  // the rest left out, so the fixed rules show.
  VantuOwnerAndTimes offeredOwnerAndTimes(const VantuOwnerAndTimes& record) const;
  // The record with only what the helper offers: mode, link flag, store facts, owner and
  // times.
  VantuFileStat offered(VantuFileStat stat) const;
  // Whether getAttributes asks the helper for "/" too (see VantuVolumeAttributes.cpp).
  bool asksForRootStatus() const;
  // The helper's status of "/", whose file number is kept for the root's listing entries.
  VantuFileStat rootStatus(HelperClient& helper);
  // The number the root's getattr shows as its st_ino, for "." in the root's listing and ".."
  // in the root's and its subdirectories': the store's file number when the root's status is
  // asked for and carries one (asked once when no getattr has told it yet), else 2.
  fskit::FSItemIdentifier rootNumber();
  // The user a creation is made for, to send with it: only to a helper that offers "owner", and
  // only when the request names the user (the host puts the caller's ids in the attributes).
  std::optional<VantuCaller> creationCaller(
      const fskit::FSItemSetAttributesRequest& attributes) const;
  fskit::FSItemAttributes attributesOf(const VantuFileStat& stat) const;
  // The helper's status of `path`. The status fetched last is answered again, without a request,
  // when no request at all has been sent since and it is younger than kStatusReuse: nothing
  // was changed through this volume meanwhile. This spares the status requests that follow one
  // another for the same file (the one answering a change of times, then the kernel's own before
  // a chown, then that chown's to the owner the file has: three for every file tar extracts).
  VantuFileStat currentStatus(HelperClient& helper, const std::string& path);
  // The status fetched last, under the same rule, without asking the helper when it is not.
  std::optional<VantuFileStat> recentStatus(const HelperClient& helper,
                                            const std::string& path) const;
  // Keeps `stat` as the status fetched last when its request, numbered right after `before`, was
  // the only one sent meanwhile and none was in flight beside it (`othersInFlight`).
  void rememberStatus(const HelperClient& helper, const std::string& path,
                      const VantuFileStat& stat, int64_t before, bool othersInFlight);
  // The change of attributes as one "setattr" request, answered with the item's record.
  fskit::FSItemAttributes setAttributesAtOnce(fskit::FSItemSetAttributesRequest& request,
                                              const VantuItem& item, HelperClient& helper);
  // The attributes answering a change of owner to the owner the item has, from its status
  // fetched last, where that change would change nothing else (no set-user-id or set-group-id
  // bit to clear); none when that is not known.
  std::optional<fskit::FSItemAttributes> unchangedOwner(fskit::FSItemSetAttributesRequest& request,
                                                        const VantuItem& item,
                                                        const HelperClient& helper) const;

  // The item whose extended attributes are asked for; ENOTSUP without "xattr".
  const VantuItem& attributeItem(const fskit::FSItemPtr& item) const;
  // Runs the request for the attribute `name` unless its namespace was refused before, and
  // records the namespace as refused when the request fails with ENOTSUP; returns its error.
  template <class Request>
  fskit::MaybeError withinServedNamespace(const fskit::FSFileName& name, Request&& request);

  // The client, or ENXIO when the volume has none.
  HelperClient& requireClient() const;

  const std::shared_ptr<VantuItem> rootItem;
  const std::shared_ptr<HelperClient> client;
  // The helper's process, whose descriptors named in open answers are copied; null unless its
  // "shared-descriptors" offer named the very process vantufs launched and a pidfd was given.
  const std::shared_ptr<const platform::ProcessDescriptors> helperDescriptors;
  // As offered, less "shared-descriptors" where helperDescriptors is null.
  const HelperExtensions extensions;
  mutable std::mutex handlesLock;
  HandleTable readHandles;   // guarded by handlesLock
  HandleTable writeHandles;  // guarded by handlesLock
  // Per handle number: its I/O in flight, and the handles that left their table while some was
  // (released when it ends). Guarded by handlesLock.
  std::unordered_map<int64_t, int> handleUses;
  std::unordered_map<int64_t, OpenHandle> releaseWhenUnused;
  // Per read handle served locally: our copy of the helper's descriptor, closed before the
  // handle's release is sent. Guarded by handlesLock.
  std::unordered_map<int64_t, int> localCopies;
  std::atomic<bool> localCopyRefusalLogged{false};
  std::atomic<bool> localCopiesRefused{false};  // the system refused a copy with EPERM or ENOSYS

  // The status fetched last, and the request count right after its request (see
  // currentStatus). lastStatusLock is held only while it is read or replaced, never across a
  // request, and never together with handlesLock.
  struct LastStatus {
    std::string path;
    VantuFileStat stat;
    int64_t numbered = -1;
    std::chrono::steady_clock::time_point fetched;
  };
  // Long enough for the few system calls a program makes on one file in a row on a loaded
  // machine (tar's times, chown and chmod were several milliseconds apart at times), far shorter
  // than the kernel keeps attributes by default.
  static constexpr std::chrono::milliseconds kStatusReuse{20};
  mutable std::mutex lastStatusLock;
  std::optional<LastStatus> lastStatus;  // guarded by lastStatusLock

  // The root's file number from its last status, or kNoRootFileId while none has told it.
  static constexpr uint64_t kNoRootFileId = UINT64_MAX;
  std::atomic<uint64_t> rootFileId{kNoRootFileId};

  // The attribute namespaces the helper answered ENOTSUP for ("security."), answered so without
  // a request from then on. refusedNamespacesLock is held only while the set is read or changed,
  // never across a request, and never together with another lock.
  std::mutex refusedNamespacesLock;
  std::set<std::string> refusedNamespaces;  // guarded by refusedNamespacesLock
};

// The volume's logger (category "Volume"), created on first use.
const fskit::Logger& volumeLog();

}  // namespace vantu
