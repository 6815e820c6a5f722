// The FUSE low-level operations, one small function each, grouped in files by concern and wired
// up in one table (FuseOperations.cpp). Each resolves its node ids, leaves the decisions to the
// plain functions over the node table and the volume (NodeItems, Creation, OpenFiles, Renaming,
// DirectoryReply), and replies exactly once as its last step, with no lock held. Called by the
// FUSE session's workers, any number at once.
#pragma once

#include <fuse_lowlevel.h>

namespace vantu::host::operations {

// Entries (FuseEntryOperations.cpp).
void lookup(fuse_req_t request, fuse_ino_t parent, const char* name);
void forget(fuse_req_t request, fuse_ino_t id, uint64_t count);
void forgetMulti(fuse_req_t request, size_t count, fuse_forget_data* forgets);
void mknod(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
void mkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode);
void symlink(fuse_req_t request, const char* target, fuse_ino_t parent, const char* name);
void link(fuse_req_t request, fuse_ino_t id, fuse_ino_t newParent, const char* newName);
void create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode,
            fuse_file_info* file);

// Files (FuseFileOperations.cpp).
void open(fuse_req_t request, fuse_ino_t id, fuse_file_info* file);
void read(fuse_req_t request, fuse_ino_t id, size_t size, off_t offset, fuse_file_info* file);
void write(fuse_req_t request, fuse_ino_t id, const char* bytes, size_t size, off_t offset,
           fuse_file_info* file);
void flush(fuse_req_t request, fuse_ino_t id, fuse_file_info* file);
void release(fuse_req_t request, fuse_ino_t id, fuse_file_info* file);
void fsync(fuse_req_t request, fuse_ino_t id, int dataOnly, fuse_file_info* file);

// The namespace (FuseNamespaceOperations.cpp): unlink and rmdir are one operation.
void removeName(fuse_req_t request, fuse_ino_t parent, const char* name);
void rename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
            const char* newName, unsigned int flags);

// Directories (FuseDirectoryOperations.cpp).
void opendir(fuse_req_t request, fuse_ino_t id, fuse_file_info* file);
void readdir(fuse_req_t request, fuse_ino_t id, size_t size, off_t offset, fuse_file_info* file);
void readdirplus(fuse_req_t request, fuse_ino_t id, size_t size, off_t offset,
                 fuse_file_info* file);
void releasedir(fuse_req_t request, fuse_ino_t id, fuse_file_info* file);
void fsyncdir(fuse_req_t request, fuse_ino_t id, int dataOnly, fuse_file_info* file);

// Attributes (FuseAttributeOperations.cpp).
void getattr(fuse_req_t request, fuse_ino_t id, fuse_file_info* file);
void setattr(fuse_req_t request, fuse_ino_t id, struct stat* wanted, int toSet,
             fuse_file_info* file);
void access(fuse_req_t request, fuse_ino_t id, int mask);
void readlink(fuse_req_t request, fuse_ino_t id);
void statfs(fuse_req_t request, fuse_ino_t id);

// Extended attributes (FuseExtendedAttributeOperations.cpp).
void getxattr(fuse_req_t request, fuse_ino_t id, const char* name, size_t size);
void setxattr(fuse_req_t request, fuse_ino_t id, const char* name, const char* value, size_t size,
              int flags);
void listxattr(fuse_req_t request, fuse_ino_t id, size_t size);
void removexattr(fuse_req_t request, fuse_ino_t id, const char* name);

}  // namespace vantu::host::operations
