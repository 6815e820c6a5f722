// getAttributes and setAttributes.
#include <limits>

#include "VantuFSExtension/VantuAttributes.h"
#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {

using platform::darwin::kEFBIG;
using platform::darwin::kEINVAL;

fskit::FSItemAttributes VantuVolume::attributesOf(const VantuFileStat& stat) const {
  fskit::FSItemAttributes attributes =
      VantuAttributes::attributes(stat.path, stat.isDirectory, stat.size, stat.modifiedAt,
                                  offeredMode(stat.mode), offeredLink(stat.isSymbolicLink));
  VantuAttributes::applyStoreFacts(attributes, offeredFacts(stat));
  return attributes;
}

void VantuVolume::keepOfferedFacts(VantuFileStat& stat) const {
  const VantuStoreFacts facts = offeredFacts(stat);
  stat.links = facts.links;
  stat.fileId = facts.fileId;
  stat.allocatedBytes = facts.allocatedBytes;
}

std::optional<uint32_t> VantuVolume::offeredMode(std::optional<uint32_t> recordMode) const {
  return extensions.mode ? recordMode : std::nullopt;
}

VantuFileStat VantuVolume::currentStatus(HelperClient& helper, const std::string& path) {
  const int64_t before = helper.requestsNumbered();
  // With requests in flight at once, one sent before this getattr may still change the file after
  // the helper took its status: such a status is not kept.
  const bool othersInFlight = helper.requestsUnanswered() != 0;
  {
    std::lock_guard lock(lastStatusLock);
    if (lastStatus && lastStatus->numbered == before && lastStatus->path == path &&
        std::chrono::steady_clock::now() - lastStatus->fetched < kStatusReuse) {
      return lastStatus->stat;
    }
  }
  VantuFileStat stat = helper.getattr(path);
  // Kept only when this was the one request sent meanwhile: another one's change may have
  // come after the status was taken.
  const int64_t after = helper.requestsNumbered();
  if (after == before + 1 && !othersInFlight) {
    std::lock_guard lock(lastStatusLock);
    lastStatus = LastStatus{path, stat, after, std::chrono::steady_clock::now()};
  }
  return stat;
}

void VantuVolume::getAttributes(const fskit::FSItemGetAttributesRequest&,
                                const fskit::FSItemPtr& item, fskit::AttributesReply reply) {
  std::optional<fskit::FSItemAttributes> result;
  fskit::MaybeError error = volume::attempt([&] {
    const VantuItem& vantuItem = volume::requireVantuItem(item, kEINVAL);
    if (!client || vantuItem.path == "/") {
      result = vantuItem.snapshotAttributes();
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
      resizeFile(vantuItem, static_cast<int64_t>(*request.size));
      request.consume(fskit::FSItemAttribute::size);
    }
    if (request.isValid(fskit::FSItemAttribute::mode)) {
      helper.chmod(vantuItem.path, *request.mode & 07777);
      request.consume(fskit::FSItemAttribute::mode);
    }
    if (request.isValid(fskit::FSItemAttribute::modifyTime)) {
      helper.utimes(vantuItem.path, VantuAttributes::dateFor(*request.modifyTime));
      request.consume(fskit::FSItemAttribute::modifyTime);
    }
    result = attributesOf(currentStatus(helper, vantuItem.path));
  });
  if (error) return reply(std::nullopt, std::move(error));
  reply(std::move(result), std::nullopt);
}

}  // namespace vantu
