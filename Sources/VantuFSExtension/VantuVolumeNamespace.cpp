// Namespace changes: create, remove and rename; symbolic links when the helper offers "symlink",
// hard links when it offers "link".
// Recorded handles of an item are released before its path is removed or moved.
#include <exception>

#include "VantuFSExtension/VantuHiddenNames.h"
#include "VantuFSExtension/VantuRenameAside.h"
#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {

using platform::darwin::kEEXIST;
using platform::darwin::kEINVAL;
using platform::darwin::kEISDIR;
using platform::darwin::kENOENT;
using platform::darwin::kENOTDIR;
using platform::darwin::kENOTEMPTY;
using platform::darwin::kENOTSUP;

namespace {

// A name a new or moved item may take: text, not empty, not "." or "..".
std::string requireNewName(const fskit::FSFileName& name) {
  std::string text = volume::requireNameText(name);
  if (text == "." || text == "..") volume::fail(kEINVAL);
  return text;
}

// How a helper whose rename does not replace says that the new path is taken: EEXIST, ENOTEMPTY
// for a directory in the way, or EISDIR and ENOTDIR when the two differ in kind.
bool refusedForTheItemInTheWay(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::ErrorObject& object) {
    if (!object.isPOSIX()) return false;
    const int64_t code = object.code();
    return code == kEEXIST || code == kENOTEMPTY || code == kEISDIR || code == kENOTDIR;
  } catch (...) {
    return false;
  }
}

// The base protocol's open creates a file only by emptying whatever has the name: the name is
// looked up first, so that a file made behind the mount since the kernel looked is never emptied
// (EEXIST, as creating a name that is taken fails).
void refuseTakenName(HelperClient& helper, const std::string& path) {
  try {
    helper.getattr(path);
  } catch (const platform::ErrorObject& error) {
    if (error.isPOSIX() && error.code() == kENOENT) return;
    throw;
  }
  volume::fail(kEEXIST);
}

}  // namespace

void VantuVolume::createItem(const fskit::FSFileName& name, fskit::FSItemType type,
                             const fskit::FSItemPtr& directory,
                             fskit::FSItemSetAttributesRequest& attributes,
                             fskit::ItemAndNameReply reply) {
  fskit::FSItemPtr created;
  std::optional<fskit::FSFileName> createdName;
  fskit::MaybeError error = volume::attempt([&] {
    const VantuItem& directoryItem = volume::requireDirectory(directory, kENOTDIR);
    const std::string path = joinPath(directoryItem.path, requireNewName(name));
    std::optional<int64_t> createdHandle;
    std::optional<VantuFileStat> record;
    // A helper that offers "mode" creates with the permissions asked for, so that none are set
    // after the creation; the base protocol creates with the helper's own.
    std::optional<uint32_t> mode;
    if (extensions.mode && attributes.isValid(fskit::FSItemAttribute::mode)) {
      mode = *attributes.mode & 07777;
    }
    switch (type) {
      case fskit::FSItemType::file: {
        // A name that is taken is refused, never emptied: in one request by a helper that
        // creates exclusively, else by looking first.
        HelperClient& helper = requireClient();
        if (!extensions.exclusive) refuseTakenName(helper, path);
        HelperClient::OpenedFile opened = helper.openFile(
            path,
            extensions.exclusive ? std::vector<std::string>{"write", "create", "exclusive"}
                                 : std::vector<std::string>{"write", "create", "truncate"},
            mode, creationCaller(attributes));
        createdHandle = opened.handle;
        // An "open-record" helper answers with the new file's record: no getattr follows. A
        // record of some other path is not this file's, and the getattr is asked after all.
        if (extensions.openRecord && opened.record && opened.record->path == path) {
          record = std::move(opened.record);
        }
        break;
      }
      case fskit::FSItemType::directory: {
        // A "setattr" helper may answer with the new directory's record, as "open-record" does
        // for a file.
        std::optional<VantuFileStat> made =
            requireClient().mkdir(path, mode, creationCaller(attributes));
        if (made && made->path == path) record = std::move(made);
        break;
      }
      default:
        volume::fail(kENOTSUP);
    }
    if (mode) attributes.consume(fskit::FSItemAttribute::mode);
    if (creationCaller(attributes)) {
      attributes.consume(fskit::FSItemAttribute::uid);
      attributes.consume(fskit::FSItemAttribute::gid);
    }
    try {
      VantuFileStat stat = offered(record ? *std::move(record) : client->getattr(path));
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

// A link has no permissions of its own on Linux, so of the attributes asked for only the owner
// is used (with "owner").
void VantuVolume::createSymbolicLink(const fskit::FSFileName& name,
                                     const fskit::FSItemPtr& directory,
                                     const fskit::FSItemSetAttributesRequest& attributes,
                                     const fskit::FSFileName& linkContents,
                                     fskit::ItemAndNameReply reply) {
  fskit::FSItemPtr created;
  std::optional<fskit::FSFileName> createdName;
  fskit::MaybeError error = volume::attempt([&] {
    if (!extensions.symlink) volume::fail(kENOTSUP);
    const VantuItem& directoryItem = volume::requireDirectory(directory, kENOTDIR);
    const std::string path = joinPath(directoryItem.path, requireNewName(name));
    // The target travels as JSON text; a target that is not UTF-8 could not arrive unchanged.
    requireClient().symlink(path, volume::requireNameText(linkContents),
                            creationCaller(attributes));
    VantuFileStat stat = offered(client->getattr(path));
    createdName = fskit::FSFileName(std::move(stat.name));
    created = std::make_shared<VantuItem>(stat);
  });
  if (error) return reply(nullptr, std::nullopt, std::move(error));
  reply(std::move(created), std::move(createdName), std::nullopt);
}

// A new name of the item's file in the directory, through a helper that offers "link".
// The user who makes the link goes with it as with every creation; the file keeps its owner.
void VantuVolume::createLink(const fskit::FSItemPtr& item, const fskit::FSFileName& name,
                             const fskit::FSItemPtr& directory,
                             const fskit::FSItemSetAttributesRequest& attributes,
                             fskit::NameReply reply) {
  std::optional<fskit::FSFileName> linkName;
  fskit::MaybeError error = volume::attempt([&] {
    if (!extensions.link) volume::fail(kENOTSUP);
    const VantuItem& target = volume::requireVantuItem(item, kEINVAL);
    const VantuItem& directoryItem = volume::requireDirectory(directory, kENOTDIR);
    std::string text = requireNewName(name);
    requireClient().link(joinPath(directoryItem.path, text), target.path,
                         creationCaller(attributes));
    linkName = fskit::FSFileName(std::move(text));
  });
  if (error) return reply(std::nullopt, std::move(error));
  reply(std::move(linkName), std::nullopt);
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
    // An over-item at the moved item's own path (a change of letter case on a case-insensitive
    // helper) is the moved item itself: it is never moved aside, or the file would be lost.
    const VantuItem* replaced = volume::asVantuItem(overItem);
    if (replaced != nullptr && replaced->path == moved.path) replaced = nullptr;
    if (replaced != nullptr) {
      releaseReadHandle(*replaced);
      releaseWriteHandle(*replaced);
    }
    const std::string newPath = joinPath(destination.path, text);
    HelperClient& helper = requireClient();
    try {
      // The helper replaces what is in the way, as rename(2) does, so the over-item is never
      // gone unless the moved item took its place.
      helper.rename(moved.path, newPath);
    } catch (...) {
      const std::exception_ptr refusal = std::current_exception();
      if (replaced == nullptr || !refusedForTheItemInTheWay(refusal)) throw;
      volume::renameOverAside(helper, moved.path, newPath, replaced->isDirectory, refusal,
                              "rename");
    }
    newName = fskit::FSFileName(std::move(text));
  });
  if (error) return reply(std::nullopt, std::move(error));
  reply(std::move(newName), std::nullopt);
}

}  // namespace vantu
