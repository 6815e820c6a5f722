/*
 * Formats a slice of a directory snapshot into the byte layout the kernel reads, stopping at the
 * first entry that does not fit. Each entry is first described as a stat; a plain listing writes
 * that directly, while readdirplus also registers a node for the entry in the node table. The ids
 * registered are returned beside the bytes, so that the caller can undo those lookups.
 */
#include "LinuxHost/DirectoryReply.h"

#include <fuse_lowlevel.h>

#include <cstring>
#include <string>

#include "LinuxHost/AttributeConversion.h"

namespace vantu::host {
namespace {

bool isDotOrDotDot(const std::string& name) { return name == "." || name == ".."; }

// The entry's status as the listing has it: the snapshot's attributes, or its type alone.
void describe(const DirectoryEntry& entry, uint32_t ioSize, struct stat& status) {
  if (entry.attributes) {
    fillStat(*entry.attributes, ioSize, status);
  } else {
    fskit::FSItemAttributes typeOnly;
    typeOnly.type = entry.type;
    status.st_mode = fileTypeBits(typeOnly);
  }
  // Set last, because the listing's item ID is to be the inode number in both branches, whatever
  // fillStat wrote.
  status.st_ino = entry.itemID;
}

}  // namespace

// libfuse formats entries without looking at the request (the parameter is there for the
// interface's sake), so none is passed: the reply is built apart from the session.
DirectoryReply fillDirectoryReply(NodeTable& nodes, NodeID directory,
                                  const DirectoryStream::Slice& slice, size_t size, bool plus,
                                  EntryTimeouts timeouts, uint32_t ioSize) {
  DirectoryReply reply;
  reply.bytes.resize(size);
  size_t used = 0;
  for (size_t position = slice.first; position < slice.snapshot->size(); ++position) {
    const DirectoryEntry& entry = (*slice.snapshot)[position];
    // The offset names the entry to resume at. With three entries, the last (position 2) carries
    // 3; a read from 3 starts past the end and returns no bytes, which tells the kernel the
    // listing is over.
    const off_t nextOffset = static_cast<off_t>(position + 1);
    char* const free = reply.bytes.data() + used;
    fuse_entry_param described;
    std::memset(&described, 0, sizeof described);
    describe(entry, ioSize, described.attr);
    if (!plus) {
      // libfuse returns the size needed and writes nothing when that exceeds the room left, so one
      // call both measures and writes.
      const size_t needed = fuse_add_direntry(nullptr, free, size - used, entry.name.c_str(),
                                              &described.attr, nextOffset);
      if (needed > size - used) break;
      used += needed;
      continue;
    }
    // Without a buffer this only measures. It must come before remember(), which counts a lookup
    // that an unsent entry must not have.
    const size_t needed =
        fuse_add_direntry_plus(nullptr, nullptr, 0, entry.name.c_str(), nullptr, 0);
    if (needed > size - used) break;
    // The two dot entries keep the zeroed node id, which tells the kernel that they carry no
    // lookup.
    if (!isDotOrDotDot(entry.name)) {
      const NodeTable::Entry node = nodes.remember(directory, entry.name, nullptr);
      described.ino = node.id;
      described.generation = node.generation;
      described.attr_timeout = timeouts.attributes;
      described.entry_timeout = timeouts.entries;
      reply.counted.push_back(node.id);
      // Without snapshot attributes the mode holds only type bits, so it is not noted as shown.
      if (entry.attributes) nodes.noteShownMode(node.id, described.attr.st_mode);
      if (!S_ISDIR(described.attr.st_mode) && entry.attributes) {
        nodes.noteFileNumber(node.id, described.attr.st_ino,
                             static_cast<uint32_t>(described.attr.st_nlink));
      }
    }
    fuse_add_direntry_plus(nullptr, free, size - used, entry.name.c_str(), &described, nextOffset);
    used += needed;
  }
  // Cuts the buffer from the kernel's full size to what was written.
  reply.bytes.resize(used);
  return reply;
}

}  // namespace vantu::host
