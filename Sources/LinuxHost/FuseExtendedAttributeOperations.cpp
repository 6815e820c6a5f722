// Extended attributes: getxattr, setxattr, listxattr and removexattr. The volume gives each whole
// value or list; the kernel's size probes (size 0) and too small buffers are answered here from
// it. A volume without extended attributes is answered ENOSYS, on which the kernel stops asking
// and tells every program "Operation not supported" itself.
#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "LinuxHost/ExtendedAttributes.h"
#include "LinuxHost/FuseOperations.h"
#include "LinuxHost/FuseRequest.h"
#include "LinuxHost/NodeGuard.h"

namespace vantu::host::operations {
namespace {

void requireXattrs(FuseFileSystem& fs) {
  if (!fs.volume().offersXattrs()) refuse(ENOSYS);
}

void replySized(fuse_req_t request, std::span<const uint8_t> bytes, size_t room, size_t most) {
  if (sizedAnswer(bytes.size(), room, most) == SizedAnswer::length) {
    fuse_reply_xattr(request, bytes.size());
  } else {
    fuse_reply_buf(request, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
}

}  // namespace

void getxattr(fuse_req_t request, fuse_ino_t id, const char* name, size_t size) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    requireXattrs(fs);
    std::vector<uint8_t> value;
    {
      const SharedNode held(fs.nodes(), id);
      value = fs.volume().getXattr(fileName(name), itemOf(fs, id));
    }
    replySized(request, value, size, kMostXattrValueBytes);
  });
}

void setxattr(fuse_req_t request, fuse_ino_t id, const char* name, const char* value, size_t size,
              int flags) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    requireXattrs(fs);
    if (size > kMostXattrValueBytes) refuse(E2BIG);
    if (bothSetFlags(flags)) {
      {
        // ENODATA when it is missing, passed on; EEXIST when it is there.
        const SharedNode held(fs.nodes(), id);
        fs.volume().getXattr(fileName(name), itemOf(fs, id));
      }
      refuse(EEXIST);
    }
    const fskit::FSSetXattrPolicy policy = setPolicy(flags);
    {
      const SharedNode held(fs.nodes(), id);
      fs.volume().setXattr(fileName(name), std::span(reinterpret_cast<const uint8_t*>(value), size),
                           itemOf(fs, id), policy);
    }
    fuse_reply_err(request, 0);
  });
}

void listxattr(fuse_req_t request, fuse_ino_t id, size_t size) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    requireXattrs(fs);
    std::string list;
    {
      const SharedNode held(fs.nodes(), id);
      list = nameList(fs.volume().listXattrs(itemOf(fs, id)));
    }
    replySized(request, std::span(reinterpret_cast<const uint8_t*>(list.data()), list.size()), size,
               kMostXattrListBytes);
  });
}

void removexattr(fuse_req_t request, fuse_ino_t id, const char* name) {
  guarded(request, [&] {
    FuseFileSystem& fs = fileSystem(request);
    requireXattrs(fs);
    {
      const SharedNode held(fs.nodes(), id);
      fs.volume().setXattr(fileName(name), {}, itemOf(fs, id), fskit::FSSetXattrPolicy::remove);
    }
    fuse_reply_err(request, 0);
  });
}

}  // namespace vantu::host::operations
