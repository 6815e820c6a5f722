/*
 * Carries out creations against the mounted volume and settles what the new item looks like to the
 * caller. createOrOpenFile tries the creation first and falls back to a lookup when the name is
 * already taken; a new file then passes through attributesOfCreated, an existing one may pass
 * through truncateToZero. Failures travel as exceptions.
 */
#include "LinuxHost/Creation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "FSKit/FSFileName.h"
#include "LinuxHost/HostError.h"
#include "LinuxHost/LinuxErrno.h"
#include "LinuxHost/NodeItems.h"
#include "Platform/ErrorObject.h"

namespace vantu::host {

// Only the type bits count; permissions are masked off. Directories and symbolic links have no
// case here and give unknown.
fskit::FSItemType itemTypeOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return fskit::FSItemType::file;
    case S_IFIFO:
      return fskit::FSItemType::fifo;
    case S_IFCHR:
      return fskit::FSItemType::charDevice;
    case S_IFBLK:
      return fskit::FSItemType::blockDevice;
    case S_IFSOCK:
      return fskit::FSItemType::socket;
    default:
      return fskit::FSItemType::unknown;
  }
}

fskit::FSItemAttributes attributesOfCreated(MountedVolume& volume,
                                            const MountedVolume::NamedItem& created,
                                            mode_t requested, mode_t createdPermissions) {
  // The mask keeps the set-user-id, set-group-id and sticky bits along with the permissions. For a
  // requested 0100600 it leaves 0600, which differs from 0644 and so leads to a change.
  const mode_t permissions = requested & 07777;
  if (created.permissionsApplied || permissions == createdPermissions) {
    return entryAttributes(volume, created.item);
  }
  fskit::FSItemSetAttributesRequest change;
  change.mode = permissions;
  return volume.setAttributes(change, created.item);
}

// Only the size is set in the request, and the attributes returned come from that same call, so no
// second query is needed.
fskit::FSItemAttributes truncateToZero(MountedVolume& volume, const fskit::FSItemPtr& item) {
  fskit::FSItemSetAttributesRequest request;
  request.size = 0;
  return volume.setAttributes(request, item);
}

CreatedFile createOrOpenFile(MountedVolume& volume, const std::string& name,
                             const fskit::FSItemPtr& directory, int flags, mode_t requested,
                             std::optional<MountedVolume::Caller> caller) {
  std::optional<MountedVolume::NamedItem> made;
  try {
    made = volume.create(fskit::FSFileName(name), fskit::FSItemType::file, directory, requested,
                         caller);
  } catch (const platform::ErrorObject& error) {
    // Past this line, an empty `made` means exactly one thing: the name exists and the caller
    // accepts an existing file.
    if (linuxErrno(error) != EEXIST || (flags & O_EXCL)) throw;
  }
  if (!made) {
    // The requested mode is not applied to a file that was already there. If the name has vanished
    // again, an error from the lookup goes to the caller.
    const fskit::FSItemPtr existing = volume.lookup(fskit::FSFileName(name), directory).item;
    if (flags & O_TRUNC) return CreatedFile{existing, truncateToZero(volume, existing)};
    return CreatedFile{existing, entryAttributes(volume, existing)};
  }
  const MountedVolume::NamedItem& created = *made;
  try {
    return CreatedFile{created.item,
                       attributesOfCreated(volume, created, requested, kCreatedFilePermissions)};
  } catch (...) {
    // The caller gets an exception instead of the item, so it could not close this handle itself.
    volume.close(created.item, fskit::FSVolumeOpenModes{});  // the handle the creation kept
    throw;
  }
}

}  // namespace vantu::host
