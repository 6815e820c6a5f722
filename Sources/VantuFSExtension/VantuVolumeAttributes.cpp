// getAttributes and setAttributes.
#include <limits>

#include "VantuFSExtension/VantuAttributes.h"
#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {

using platform::darwin::kEFBIG;
using platform::darwin::kEINVAL;

fskit::FSItemAttributes VantuVolume::attributesOf(const VantuFileStat& stat) const {
  fskit::FSItemAttributes attributes = VantuAttributes::attributes(
      stat.path, stat.isDirectory, stat.size, stat.modifiedAt, offeredMode(stat.mode),
      offeredLink(stat.isSymbolicLink), offeredOwnerAndTimes(stat.ownerAndTimes));
  VantuAttributes::applyStoreFacts(attributes, offeredFacts(stat));
  return attributes;
}

VantuOwnerAndTimes VantuVolume::offeredOwnerAndTimes(const VantuOwnerAndTimes& record) const {
  VantuOwnerAndTimes shown;
  if (extensions.owner) {
    shown.uid = record.uid;
    shown.gid = record.gid;
  }
  if (extensions.times) {
    shown.accessedAt = record.accessedAt;
    shown.changedAt = record.changedAt;
  }
  return shown;
}

VantuFileStat VantuVolume::offered(VantuFileStat stat) const {
  stat.mode = offeredMode(stat.mode);
  stat.isSymbolicLink = offeredLink(stat.isSymbolicLink);
  const VantuStoreFacts facts = offeredFacts(stat);
  stat.links = facts.links;
  stat.fileId = facts.fileId;
  stat.allocatedBytes = facts.allocatedBytes;
  stat.ownerAndTimes = offeredOwnerAndTimes(stat.ownerAndTimes);
  return stat;
}

std::optional<VantuCaller> VantuVolume::creationCaller(
    const fskit::FSItemSetAttributesRequest& attributes) const {
  if (!extensions.owner || !attributes.uid || !attributes.gid) return std::nullopt;
  return VantuCaller{*attributes.uid, *attributes.gid};
}

// The root's own status is asked for where the helper can say more of it than a directory's
// fixed attributes (its owner, its times); otherwise the root shows as it was made at activation.
bool VantuVolume::asksForRootStatus() const { return extensions.owner || extensions.times; }

VantuFileStat VantuVolume::rootStatus(HelperClient& helper) {
  VantuFileStat stat = currentStatus(helper, "/");
  const std::optional<uint64_t> fileId = offeredFacts(stat).fileId;
  rootFileId.store(fileId.value_or(fskit::kFSItemIdentifierRootDirectory));
  return stat;
}

fskit::FSItemIdentifier VantuVolume::rootNumber() {
  if (!extensions.link || !asksForRootStatus() || !client) {
    return fskit::kFSItemIdentifierRootDirectory;
  }
  if (const uint64_t known = rootFileId.load(); known != kNoRootFileId) return known;
  // A listing is never failed for it: the root then shows as made at activation.
  try {
    rootStatus(*client);
  } catch (...) {
    return fskit::kFSItemIdentifierRootDirectory;
  }
  return rootFileId.load();
}

std::optional<uint32_t> VantuVolume::offeredMode(std::optional<uint32_t> recordMode) const {
  return extensions.mode ? recordMode : std::nullopt;
}

std::optional<VantuFileStat> VantuVolume::recentStatus(const HelperClient& helper,
                                                       const std::string& path) const {
  const int64_t numbered = helper.requestsNumbered();
  std::lock_guard lock(lastStatusLock);
  if (lastStatus && lastStatus->numbered == numbered && lastStatus->path == path &&
      std::chrono::steady_clock::now() - lastStatus->fetched < kStatusReuse) {
    return lastStatus->stat;
  }
  return std::nullopt;
}

void VantuVolume::rememberStatus(const HelperClient& helper, const std::string& path,
                                 const VantuFileStat& stat, int64_t before, bool othersInFlight) {
  // Kept only when this was the one request sent meanwhile: another one's change may have
  // come after the status was taken.
  const int64_t after = helper.requestsNumbered();
  if (after != before + 1 || othersInFlight) return;
  std::lock_guard lock(lastStatusLock);
  lastStatus = LastStatus{path, stat, after, std::chrono::steady_clock::now()};
}

VantuFileStat VantuVolume::currentStatus(HelperClient& helper, const std::string& path) {
  if (std::optional<VantuFileStat> recent = recentStatus(helper, path)) return *std::move(recent);
  const int64_t before = helper.requestsNumbered();
  // With requests in flight at once, one sent before this getattr may still change the file after
  // the helper took its status: such a status is not kept.
  const bool othersInFlight = helper.requestsUnanswered() != 0;
  VantuFileStat stat = helper.getattr(path);
  rememberStatus(helper, path, stat, before, othersInFlight);
  return stat;
}

void VantuVolume::getAttributes(const fskit::FSItemGetAttributesRequest&,
                                const fskit::FSItemPtr& item, fskit::AttributesReply reply) {
  std::optional<fskit::FSItemAttributes> result;
  fskit::MaybeError error = volume::attempt([&] {
    const VantuItem& vantuItem = volume::requireVantuItem(item, kEINVAL);
    if (!client || (vantuItem.path == "/" && !asksForRootStatus())) {
      result = vantuItem.snapshotAttributes();
      return;
    }
    if (vantuItem.path == "/") {
      // The mount point stays reachable (for mountpoint(1), the unmount) when the helper cannot
      // say: it has exited or answers with an error. The root then shows as made at activation.
      try {
        result = attributesOf(rootStatus(*client));
      } catch (...) {
        result = vantuItem.snapshotAttributes();
      }
      return;
    }
    result = attributesOf(currentStatus(*client, vantuItem.path));
  });
  if (error) return reply(std::nullopt, std::move(error));
  reply(std::move(result), std::nullopt);
}

void VantuVolume::setAttributes(fskit::FSItemSetAttributesRequest& request,
                                const fskit::FSItemPtr& item, fskit::AttributesReply reply) {
  std::optional<fskit::FSItemAttributes> result;
  fskit::MaybeError error = volume::attempt([&] {
    const VantuItem& vantuItem = volume::requireVantuItem(item, kEINVAL);
    HelperClient& helper = requireClient();
    if (request.isValid(fskit::FSItemAttribute::size) && !vantuItem.isDirectory) {
      // A size the resize cannot express is too large for any file of this volume.
      if (*request.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        volume::fail(kEFBIG);
      }
    }
    if ((result = unchangedOwner(request, vantuItem, helper))) return;
    if (extensions.setattr) {
      result = setAttributesAtOnce(request, vantuItem, helper);
      return;
    }
    if (request.isValid(fskit::FSItemAttribute::size) && !vantuItem.isDirectory) {
      resizeFile(vantuItem, static_cast<int64_t>(*request.size));
      request.consume(fskit::FSItemAttribute::size);
    }
    // Before the mode: a change of owner clears the set-user-id and set-group-id bits, which a
    // mode set with it (tar, cp -p) means to keep.
    const bool ownerChange = request.isValid(fskit::FSItemAttribute::uid) ||
                             request.isValid(fskit::FSItemAttribute::gid);
    if (extensions.owner && ownerChange) {
      helper.chown(vantuItem.path, request.uid, request.gid);
      if (request.uid) request.consume(fskit::FSItemAttribute::uid);
      if (request.gid) request.consume(fskit::FSItemAttribute::gid);
    }
    if (request.isValid(fskit::FSItemAttribute::mode)) {
      helper.chmod(vantuItem.path, *request.mode & 07777);
      request.consume(fskit::FSItemAttribute::mode);
    }
    if (extensions.times && request.isValid(fskit::FSItemAttribute::accessTime)) {
      // Both times in one request, or the access time alone.
      std::optional<Date> mtime;
      if (request.modifyTime) mtime = VantuAttributes::dateFor(*request.modifyTime);
      helper.utimes(vantuItem.path, mtime, VantuAttributes::dateFor(*request.accessTime));
      request.consume(fskit::FSItemAttribute::accessTime);
      if (mtime) request.consume(fskit::FSItemAttribute::modifyTime);
    } else if (request.isValid(fskit::FSItemAttribute::modifyTime)) {
      helper.utimes(vantuItem.path, VantuAttributes::dateFor(*request.modifyTime));
      request.consume(fskit::FSItemAttribute::modifyTime);
    }
    result = attributesOf(vantuItem.path == "/" ? rootStatus(helper)
                                                : currentStatus(helper, vantuItem.path));
  });
  if (error) return reply(std::nullopt, std::move(error));
  reply(std::move(result), std::nullopt);
}

fskit::FSItemAttributes VantuVolume::setAttributesAtOnce(fskit::FSItemSetAttributesRequest& request,
                                                         const VantuItem& item,
                                                         HelperClient& helper) {
  HelperClient::AttributeChange change;
  bool changes = false;
  if (request.isValid(fskit::FSItemAttribute::size) && !item.isDirectory) {
    if (extensions.truncate) {
      // In place with the rest, once the handles this volume holds for the file are given back,
      // as for a resize of its own.
      releaseReadHandle(item);
      releaseWriteHandle(item);
      change.size = static_cast<int64_t>(*request.size);
      changes = true;
    } else {
      resizeFile(item, static_cast<int64_t>(*request.size));
    }
    request.consume(fskit::FSItemAttribute::size);
  }
  if (extensions.owner) {
    if (request.uid) change.uid = *request.uid;
    if (request.gid) change.gid = *request.gid;
    if (request.uid) request.consume(fskit::FSItemAttribute::uid);
    if (request.gid) request.consume(fskit::FSItemAttribute::gid);
    changes = changes || request.uid || request.gid;
  }
  if (request.isValid(fskit::FSItemAttribute::mode)) {
    change.mode = *request.mode & 07777;
    request.consume(fskit::FSItemAttribute::mode);
    changes = true;
  }
  if (extensions.times && request.isValid(fskit::FSItemAttribute::accessTime)) {
    change.atime = VantuAttributes::dateFor(*request.accessTime);
    request.consume(fskit::FSItemAttribute::accessTime);
    changes = true;
  }
  if (request.isValid(fskit::FSItemAttribute::modifyTime)) {
    change.mtime = VantuAttributes::dateFor(*request.modifyTime);
    request.consume(fskit::FSItemAttribute::modifyTime);
    changes = true;
  }
  if (!changes) return attributesOf(currentStatus(helper, item.path));
  const int64_t before = helper.requestsNumbered();
  const bool othersInFlight = helper.requestsUnanswered() != 0;
  const std::optional<VantuFileStat> record = helper.setattr(item.path, change);
  if (!record) return attributesOf(currentStatus(helper, item.path));
  rememberStatus(helper, item.path, *record, before, othersInFlight);
  return attributesOf(*record);
}

std::optional<fskit::FSItemAttributes> VantuVolume::unchangedOwner(
    fskit::FSItemSetAttributesRequest& request, const VantuItem& item,
    const HelperClient& helper) const {
  // Only a change of owner or group alone, sent to the helper: what the host does not send on
  // (without "owner") it answers itself.
  if (!extensions.owner || (!request.uid && !request.gid)) return std::nullopt;
  for (const fskit::FSItemAttribute other :
       {fskit::FSItemAttribute::size, fskit::FSItemAttribute::mode,
        fskit::FSItemAttribute::accessTime, fskit::FSItemAttribute::modifyTime}) {
    if (request.isValid(other)) return std::nullopt;
  }
  const std::optional<VantuFileStat> recent = recentStatus(helper, item.path);
  if (!recent || !recent->mode || (*recent->mode & 06000) != 0) return std::nullopt;
  const VantuOwnerAndTimes& owner = recent->ownerAndTimes;
  if (request.uid && owner.uid != *request.uid) return std::nullopt;
  if (request.gid && owner.gid != *request.gid) return std::nullopt;
  if (request.uid) request.consume(fskit::FSItemAttribute::uid);
  if (request.gid) request.consume(fskit::FSItemAttribute::gid);
  return attributesOf(*recent);
}

}  // namespace vantu
