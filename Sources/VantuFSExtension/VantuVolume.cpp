// The volume object: construction, path configuration, capabilities, the lifecycle
// calls and the volume-wide handle operations they rely on.
#include "VantuFSExtension/VantuVolume.h"

#include <exception>

#include "FSKit/Logger.h"
#include "VantuFSExtension/VantuFSExtension.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {
const fskit::Logger& volumeLog() {
  static const fskit::Logger logger(kExtensionLogSubsystem, "Volume");
  return logger;
}

namespace {

// The helper's descriptors, where its "shared-descriptors" offer holds (logged when it does not).
std::shared_ptr<const platform::ProcessDescriptors> acceptedDescriptors(
    const HelperExtensions& offered, const HelperClient* client) {
  if (!offered.sharedDescriptors || client == nullptr) return nullptr;
  std::string refusal;
  auto descriptors = client->sharedDescriptors(offered.processId, refusal);
  if (!descriptors) {
    volumeLog().error(
        "declined the helper's shared-descriptors offer: %{public}s; reads go "
        "through the helper",
        {refusal});
  }
  return descriptors;
}

HelperExtensions withoutRefusedOffers(HelperExtensions offered, bool descriptorsAccepted) {
  offered.sharedDescriptors = offered.sharedDescriptors && descriptorsAccepted;
  return offered;
}

}  // namespace

VantuVolume::VantuVolume(fskit::FSVolumeIdentifier volumeID, fskit::FSFileName volumeName,
                         std::shared_ptr<HelperClient> client, HelperExtensions extensions)
    : fskit::FSVolume(volumeID, std::move(volumeName)),
      rootItem(std::make_shared<VantuItem>("/", fskit::kFSItemIdentifierRootDirectory, true, 0,
                                           std::nullopt)),
      client(std::move(client)),
      helperDescriptors(acceptedDescriptors(extensions, this->client.get())),
      extensions(withoutRefusedOffers(extensions, helperDescriptors != nullptr)) {
  // Reads, writes and times then take the forms the helper offered; nothing else uses the
  // client yet.
  if (this->client) this->client->setExtensions(this->extensions);
  volumeLog().info("VantuVolume init");
}

VantuVolume::VantuVolume(fskit::FSVolumeIdentifier volumeID, fskit::FSFileName volumeName)
    : VantuVolume(volumeID, std::move(volumeName), nullptr) {}

fskit::FSVolumeSupportedCapabilities VantuVolume::supportedVolumeCapabilities() const {
  fskit::FSVolumeSupportedCapabilities capabilities;
  capabilities.supportsPersistentObjectIDs = true;
  capabilities.supportsFastStatFS = true;
  capabilities.supports64BitObjectIDs = true;
  capabilities.supports2TBFiles = true;
  capabilities.supportsSparseFiles = true;
  capabilities.doesNotSupportImmutableFiles = true;
  capabilities.doesNotSupportSettingFilePermissions = false;
  capabilities.supportsSymbolicLinks = extensions.symlink;
  capabilities.synchronizesAtClose = extensions.flushAtClose;
  capabilities.takesGatheredWrites = extensions.binaryData;
  capabilities.caseFormat = fskit::FSCaseFormat::insensitiveCasePreserving;
  return capabilities;
}

void VantuVolume::mount(const fskit::FSTaskOptions&, fskit::ErrorReply reply) {
  volumeLog().info("mount");
  reply(std::nullopt);
}

void VantuVolume::activate(const fskit::FSTaskOptions&, fskit::ItemReply reply) {
  volumeLog().info("activate");
  reply(rootItem, std::nullopt);
}

void VantuVolume::synchronize(fskit::FSSyncFlags, fskit::ErrorReply reply) {
  volumeLog().info("synchronize");
  reply(volume::attempt([&] {
    flushAllWriteHandles();
    // A cheap request that proves the helper still answers.
    if (client) client->statfs();
  }));
}

void VantuVolume::deactivate(const fskit::FSDeactivateOptions& options, fskit::ErrorReply reply) {
  volumeLog().info("deactivate");
  if (client && (options.rawValue & fskit::FSDeactivateOptions::force) != 0) {
    // Forced: a hung helper may hold the request lock, and the releases below would wait behind
    // it. Stopping first fails every exchange at once, the releases included.
    volume::attempt([&] { client->stop(); });
  }
  releaseAllHandles();
  if (client) {
    // Stopping cannot fail in a way the caller could act on; deactivation always succeeds.
    volume::attempt([&] { client->stop(); });
  }
  reply(std::nullopt);
}

void VantuVolume::unmount(std::function<void()> reply) {
  volumeLog().info("unmount");
  releaseAllHandles();
  if (client) volume::attempt([&] { client->stop(); });
  reply();
}

void VantuVolume::releaseAllHandles() {
  std::vector<OpenHandle> handles;
  {
    std::lock_guard lock(handlesLock);
    handles.reserve(readHandles.size() + writeHandles.size());
    for (auto& [identifier, entry] : readHandles) handles.push_back(std::move(entry));
    for (auto& [identifier, entry] : writeHandles) handles.push_back(std::move(entry));
    readHandles.clear();
    writeHandles.clear();
  }
  if (handles.empty() || !client) return;
  for (const OpenHandle& entry : handles) {
    try {
      releaseUnlessInUse(entry);
    } catch (...) {
      volumeLog().error("failed to release helper handle for %{public}s: %{public}s",
                        {entry.path, volume::describe(std::current_exception())});
    }
  }
}

void VantuVolume::flushAllWriteHandles() {
  std::vector<std::pair<fskit::FSItemIdentifier, int64_t>> handles;
  {
    std::lock_guard lock(handlesLock);
    handles.reserve(writeHandles.size());
    for (const auto& [identifier, entry] : writeHandles) {
      handles.emplace_back(identifier, entry.handle);
      // Each counts as in use until its flush is answered (or never sent), so that no release
      // overtakes the flush.
      ++handleUses[entry.handle];
    }
  }
  // The flushes not sent when one fails are no use either.
  size_t next = 0;
  struct FinishRest {
    VantuVolume& volume;
    const std::vector<std::pair<fskit::FSItemIdentifier, int64_t>>& handles;
    size_t& next;
    ~FinishRest() {
      for (; next < handles.size(); ++next) volume.finishUse(handles[next].second);
    }
  } finishRest{*this, handles, next};
  while (next < handles.size()) {
    const auto [identifier, handle] = handles[next++];
    try {
      requireClient().flush(handle);
    } catch (...) {
      finishUse(handle);
      // Another thread may have closed the file since the snapshot (its release waited for this
      // flush). Such a file's data goes with its release; only a failure of a handle that is
      // still recorded says something about the data.
      if (isRecorded(&VantuVolume::writeHandles, identifier, handle)) throw;
      continue;
    }
    finishUse(handle);
  }
}

bool VantuVolume::isRecorded(const HandleTable VantuVolume::*table,
                             fskit::FSItemIdentifier identifier, int64_t handle) const {
  std::lock_guard lock(handlesLock);
  const auto found = (this->*table).find(identifier);
  return found != (this->*table).end() && found->second.handle == handle;
}

VantuVolume::HandleCounts VantuVolume::recordedHandleCounts() const {
  std::lock_guard lock(handlesLock);
  return {readHandles.size(), writeHandles.size()};
}

HelperClient& VantuVolume::requireClient() const {
  if (!client) volume::fail(platform::darwin::kENXIO);
  return *client;
}

std::string VantuVolume::joinPath(const std::string& directoryPath, const std::string& name) {
  if (directoryPath == "/") return "/" + name;
  std::string path;
  path.reserve(directoryPath.size() + 1 + name.size());
  path += directoryPath;
  path += '/';
  path += name;
  return path;
}

}  // namespace vantu
