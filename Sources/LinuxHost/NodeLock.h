// A node's reader/writer lock: held shared by the operations that use the node's item for I/O
// and exclusively by a rename of the node, so that they see the item either before the rename or
// after it. Any FUSE worker thread may take it; a thread takes one node's lock at most once.
#pragma once

#include <pthread.h>

namespace vantu::host {

class NodeLock {
 public:
  // Writers first: readers that keep the lock busy between them (three threads reading one open
  // file) would otherwise hold a rename off for as long as they read. A thread that took the
  // lock shared and asked for it again while a rename waits would wait forever, hence the rule
  // above.
  NodeLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~NodeLock() { pthread_rwlock_destroy(&lock_); }
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;

  // The standard library's lockable names, for std::unique_lock and std::shared_lock.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace vantu::host
