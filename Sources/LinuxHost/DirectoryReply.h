// One kernel read of a directory stream, filled from the stream's snapshot: the entries that fit
// the kernel's buffer and, for readdirplus, the nodes they carry, each counted as one lookup in
// the node table. Free of the FUSE session (it only formats entries); any worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "LinuxHost/DirectoryStream.h"
#include "LinuxHost/NodeTable.h"

namespace vantu::host {

struct EntryTimeouts {
  double attributes;
  double entries;
};

struct DirectoryReply {
  std::vector<char> bytes;      // the reply, bytes.size() bytes long
  std::vector<NodeID> counted;  // one lookup each, to give back when the kernel does not take it
};

// The entries of `slice` from its first on, as many as fit `size` bytes. With `plus`, every
// entry but "." and ".." goes with a node of the directory `directory` (one made without an item
// where the table has none yet) and the snapshot's attributes; an entry that does not fit is
// neither sent nor counted, as the kernel counts exactly the entries it receives.
DirectoryReply fillDirectoryReply(NodeTable& nodes, NodeID directory,
                                  const DirectoryStream::Slice& slice, size_t size, bool plus,
                                  EntryTimeouts timeouts, uint32_t ioSize);

}  // namespace vantu::host
