// What the host decides when a program creates a name: the item type a mknod asks for, the
// permissions set right after a creation, and create(2)'s create-or-open of a name that may have
// appeared since the kernel looked it up. Plain functions over the mounted volume, free of FUSE;
// any worker thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "FSKit/FSItem.h"
#include "FSKit/FSItemAttributes.h"
#include "FSKit/FSItemType.h"
#include "LinuxHost/MountedVolume.h"

namespace vantu::host {

// The permissions the volume gives what it creates.
inline constexpr mode_t kCreatedFilePermissions = 0644;
inline constexpr mode_t kCreatedDirectoryPermissions = 0755;

// The item type of a mknod mode's file type bits; unknown for bits the volume has no type for.
fskit::FSItemType itemTypeOf(mode_t mode);

// The attributes of an item just created with `created` permissions, where the program asked for
// `requested` (mode & ~umask): a program that asks for others (umask 077, mkdir -m 700, open
// with 0600) gets them set right away, so that what it means to keep private is not left
// readable by others in the served directory.
// A volume that created the item with the requested permissions already needs no change.
fskit::FSItemAttributes attributesOfCreated(MountedVolume& volume,
                                            const MountedVolume::NamedItem& created,
                                            mode_t requested, mode_t createdPermissions);

struct CreatedFile {
  fskit::FSItemPtr item;
  fskit::FSItemAttributes attributes;
};

// The file `name` in `directory` for a create(2) with open flags `flags` and mode `requested`.
// The kernel asks to create a name it believes absent, but another client of the helper's tree
// may have made it since: the volume refuses to create over it (EEXIST), and the existing file is
// then opened instead (EEXIST with O_EXCL, emptied only with O_TRUNC). A new file keeps the
// handle its creation opened until it is opened or closed; it is closed again here when the
// creation fails half-way.
CreatedFile createOrOpenFile(MountedVolume& volume, const std::string& name,
                             const fskit::FSItemPtr& directory, int flags, mode_t requested,
                             std::optional<MountedVolume::Caller> caller = std::nullopt);

// Empties a file; the attributes it has then.
fskit::FSItemAttributes truncateToZero(MountedVolume& volume, const fskit::FSItemPtr& item);

}  // namespace vantu::host
