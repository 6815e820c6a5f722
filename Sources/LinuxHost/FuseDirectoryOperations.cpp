// Directories: open streams of a listing, their reads (with and without entries' nodes), and
// their release.
#include <memory>

#include "LinuxHost/DirectoryReply.h"
#include "LinuxHost/DirectoryStream.h"
#include "LinuxHost/FuseOperations.h"
#include "LinuxHost/FuseRequest.h"

namespace vantu::host::operations {
namespace {

// Serves one kernel read of a directory stream from its snapshot (see fillDirectoryReply).
void readDirectory(fuse_req_t request, fuse_ino_t id, size_t size, off_t offset,
                   fuse_file_info* file, bool plus) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    const fskit::FSItemPtr directory = itemOf(fs, id);
    DirectoryStream& stream = *reinterpret_cast<DirectoryStream*>(file->fh);
    const DirectoryStream::Slice slice =
        stream.read(static_cast<uint64_t>(offset < 0 ? 0 : offset), [&] {
          SnapshotPacker packer;
          fs.volume().enumerate(directory, packer);
          if (!packer.hiddenNames().empty()) {
            fs.leftHiddenNames().report(fs.nodes(), fs.volume(), id, directory,
                                        packer.hiddenNames());
          }
          return packer.take();
        });
    const DirectoryReply reply = fillDirectoryReply(
        fs.nodes(), id, slice, size, plus,
        EntryTimeouts{fs.timeouts().attributes, fs.timeouts().entries}, fs.ioSize());
    if (fuse_reply_buf(request, reply.bytes.data(), reply.bytes.size()) != 0) {
      for (NodeID node : reply.counted) forgetNode(fs, node, 1);
    }
  });
}

}  // namespace

void opendir(fuse_req_t request, fuse_ino_t id, fuse_file_info* file) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    itemOf(fs, id);  // a removed directory cannot be listed
    // A listing may show names made behind the mount, which its lookups must then find too.
    fs.freshDirectories().forget(id);
    auto stream = std::make_unique<DirectoryStream>();
    file->fh = reinterpret_cast<uint64_t>(stream.get());
    if (fuse_reply_open(request, file) == 0) stream.release();
  });
}

void readdir(fuse_req_t request, fuse_ino_t id, size_t size, off_t offset, fuse_file_info* file) {
  readDirectory(request, id, size, offset, file, false);
}

void readdirplus(fuse_req_t request, fuse_ino_t id, size_t size, off_t offset,
                 fuse_file_info* file) {
  readDirectory(request, id, size, offset, file, true);
}

void releasedir(fuse_req_t request, fuse_ino_t /*id*/, fuse_file_info* file) {
  delete reinterpret_cast<DirectoryStream*>(file->fh);
  fuse_reply_err(request, 0);
}

// Nothing of a directory is held back here: each create, removal and rename was the helper's
// before its call returned, and the protocol has no request that makes a directory durable. So
// there is nothing to send (flushing the volume's open files, as this once did, is no part of a
// directory's fsync).
void fsyncdir(fuse_req_t request, fuse_ino_t /*id*/, int /*dataOnly*/, fuse_file_info* /*file*/) {
  fuse_reply_err(request, 0);
}

}  // namespace vantu::host::operations
