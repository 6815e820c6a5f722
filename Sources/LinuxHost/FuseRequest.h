// What every FUSE operation shares: the file system a request belongs to, the one conversion of
// whatever an operation's body throws into its one error reply, and the counted entry reply.
// Included by the operation files only; any worker thread.
#pragma once

#include <fuse_lowlevel.h>

#include <cstring>
#include <span>
#include <string>

#include "FSKit/FSFileName.h"
#include "FSKit/FSItemAttributes.h"
#include "LinuxHost/AttributeConversion.h"
#include "LinuxHost/FuseFileSystem.h"
#include "LinuxHost/HostError.h"
#include "LinuxHost/LinuxErrno.h"
#include "LinuxHost/NodeItems.h"

namespace vantu::host {

inline FuseFileSystem& fileSystem(fuse_req_t request) {
  return *static_cast<FuseFileSystem*>(fuse_req_userdata(request));
}

// Runs an operation's body; whatever it throws is the operation's one error reply: the host's
// own refusals carry their Linux errno, everything else goes through linuxErrno. A body replies
// only as its last step, so nothing can throw after a reply.
template <class Body>
void guarded(fuse_req_t request, Body&& body) {
  try {
    body();
  } catch (const HostError& refusal) {
    fuse_reply_err(request, refusal.number);
  } catch (...) {
    fuse_reply_err(request, linuxErrno(std::current_exception()));
  }
}

// The user and group the request was made by, for the volume to create what they make as theirs.
inline MountedVolume::Caller callerOf(fuse_req_t request) {
  const fuse_ctx* context = fuse_req_ctx(request);
  return MountedVolume::Caller{static_cast<uint32_t>(context->uid),
                               static_cast<uint32_t>(context->gid)};
}

inline fskit::FSFileName fileName(const char* name) { return fskit::FSFileName(std::string(name)); }

// The node's item (see itemOf), for the request's file system.
inline fskit::FSItemPtr itemOf(FuseFileSystem& fs, fuse_ino_t id) {
  return itemOf(fs.nodes(), fs.volume(), id);
}

// Drops the kernel's lookups of a node; a node that leaves the table is reclaimed by the volume.
void forgetNode(FuseFileSystem& fs, fuse_ino_t id, uint64_t count);
// The same for the kernel's batch of forgets, under one hold of the node table's lock.
void forgetNodes(FuseFileSystem& fs, std::span<const fuse_forget_data> forgets);

// Counts the entry, then replies it; a reply the kernel did not take is not counted. The name
// may exist in its directory from now on; `madeDirectory`: it is a directory this mount has just
// made, empty (see FreshDirectories).
void replyEntry(fuse_req_t request, FuseFileSystem& fs, fuse_ino_t parent, const char* name,
                fskit::FSItemPtr item, const fskit::FSItemAttributes& attributes,
                bool madeDirectory = false);
// The entry reply's fields for a node and its attributes.
void fillEntry(FuseFileSystem& fs, const NodeTable::Entry& node,
               const fskit::FSItemAttributes& attributes, fuse_entry_param& entry);

// Records what the kernel is told of a node: its mode (see NodeTable::noteShownMode), and the
// file number and link count of a file (see NodeTable::noteFileNumber; directories have no other
// names).
void noteShownAttributes(FuseFileSystem& fs, fuse_ino_t id,
                         const fskit::FSItemAttributes& attributes);
// The kernel keeps one inode, with its own page cache and attributes, for each name: after a
// change through one name of a file with several, the caches of the other names the kernel holds
// are dropped, their contents too when `contents` (the bytes changed), so that the change shows
// through every name at once, as on a local disk. Called with no lock held, before the reply.
void invalidateOtherNames(FuseFileSystem& fs, fuse_ino_t id, bool contents);
// Drops the kernel's cached attributes of one node.
void invalidateAttributes(FuseFileSystem& fs, fuse_ino_t id);
// The attributes the kernel is told for a node: a file that lives on under a hidden name after
// its last name was removed has no name left that counts (nlink 0, as fstat shows on a local disk).
fskit::FSItemAttributes shownAttributes(FuseFileSystem& fs, fuse_ino_t id,
                                        fskit::FSItemAttributes attributes);

}  // namespace vantu::host
