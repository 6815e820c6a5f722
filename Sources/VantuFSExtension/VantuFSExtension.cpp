/*
 * Hands out a separate VantuUnaryFileSystem per call, so callers share no instance through it.
 */
#include "VantuFSExtension/VantuFSExtension.h"

#include "VantuFSExtension/VantuUnaryFileSystem.h"

namespace vantu {

std::shared_ptr<fskit::FSUnaryFileSystemOperations> VantuFSExtension::fileSystem() const {
  return std::make_shared<VantuUnaryFileSystem>();
}

}  // namespace vantu
