// Namespace changes: create, remove and rename, and the link operations this volume refuses.
// Recorded handles of an item are released before its path is removed or moved.
#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {

using platform::darwin::kEINVAL;
using platform::darwin::kENOTDIR;
using platform::darwin::kENOTSUP;

namespace {

// A name a new or moved item may take: text, not empty, not "." or "..".
std::string requireNewName(const fskit::FSFileName& name) {
  std::string text = volume::requireNameText(name);
  if (text == "." || text == "..") volume::fail(kEINVAL);
  return text;
}

}  // namespace

void VantuVolume::createItem(const fskit::FSFileName& name, fskit::FSItemType type,
                             const fskit::FSItemPtr& directory,
                             const fskit::FSItemSetAttributesRequest&,
                             fskit::ItemAndNameReply reply) {
  fskit::FSItemPtr created;
  std::optional<fskit::FSFileName> createdName;
  fskit::MaybeError error = volume::attempt([&] {
    const VantuItem& directoryItem = volume::requireDirectory(directory, kENOTDIR);
    const std::string path = joinPath(directoryItem.path, requireNewName(name));
    std::optional<int64_t> createdHandle;
    switch (type) {
      case fskit::FSItemType::file:
        createdHandle = requireClient().open(path, {"write", "create", "truncate"});
        break;
      case fskit::FSItemType::directory:
        requireClient().mkdir(path);
        break;
      default:
        volume::fail(kENOTSUP);
    }
    try {
      VantuFileStat stat = client->getattr(path);
      createdName = fskit::FSFileName(std::move(stat.name));
      auto item = std::make_shared<VantuItem>(stat);
      // A new file is nearly always opened for writing next: its handle stays recorded as the
      // item's write handle, so that open costs no request. It goes at the file's close, or at
      // the close of an item that nobody opens (the host closes what it creates for mknod).
      if (createdHandle) recordCreatedHandle(*item, *createdHandle);
      created = std::move(item);
    } catch (...) {
      if (createdHandle) releaseCreatedHandle(*createdHandle);
      throw;
    }
  });
  if (error) return reply(nullptr, std::nullopt, std::move(error));
  reply(std::move(created), std::move(createdName), std::nullopt);
}

void VantuVolume::createSymbolicLink(const fskit::FSFileName&, const fskit::FSItemPtr&,
                                     const fskit::FSItemSetAttributesRequest&,
                                     const fskit::FSFileName&, fskit::ItemAndNameReply reply) {
  reply(nullptr, std::nullopt, platform::ErrorObject::posix(kENOTSUP));
}

void VantuVolume::createLink(const fskit::FSItemPtr&, const fskit::FSFileName&,
                             const fskit::FSItemPtr&, fskit::NameReply reply) {
  reply(std::nullopt, platform::ErrorObject::posix(kENOTSUP));
}

void VantuVolume::removeItem(const fskit::FSItemPtr& item, const fskit::FSFileName&,
                             const fskit::FSItemPtr&, fskit::ErrorReply reply) {
  reply(volume::attempt([&] {
    const VantuItem& vantuItem = volume::requireVantuItem(item, kEINVAL);
    releaseReadHandle(vantuItem);
    releaseWriteHandle(vantuItem);
    // The helper removes files and directories alike.
    requireClient().unlink(vantuItem.path);
  }));
}

void VantuVolume::renameItem(const fskit::FSItemPtr& item, const fskit::FSItemPtr&,
                             const fskit::FSFileName&, const fskit::FSFileName& destinationName,
                             const fskit::FSItemPtr& destinationDirectory,
                             const fskit::FSItemPtr& overItem, fskit::NameReply reply) {
  std::optional<fskit::FSFileName> newName;
  fskit::MaybeError error = volume::attempt([&] {
    const VantuItem& moved = volume::requireVantuItem(item, kEINVAL);
    const VantuItem& destination = volume::requireDirectory(destinationDirectory, kEINVAL);
    std::string text = requireNewName(destinationName);
    releaseReadHandle(moved);
    releaseWriteHandle(moved);
    // The helper's rename may not replace an existing item, so the item in the way goes first.
    // An over-item at the moved item's own path (a change of letter case on a case-insensitive
    // helper) is the moved item itself: unlinking it would lose the file.
    if (const VantuItem* replaced = volume::asVantuItem(overItem);
        replaced != nullptr && replaced->path != moved.path) {
      releaseReadHandle(*replaced);
      releaseWriteHandle(*replaced);
      requireClient().unlink(replaced->path);
    }
    requireClient().rename(moved.path, joinPath(destination.path, text));
    newName = fskit::FSFileName(std::move(text));
  });
  if (error) return reply(std::nullopt, std::move(error));
  reply(std::move(newName), std::nullopt);
}

}  // namespace vantu
