// The extension's entry: each read of fileSystem yields a new VantuUnaryFileSystem.
#pragma once

#include <memory>

#include "FSKit/FSUnaryFileSystem.h"

namespace vantu {

// The log subsystem of every logger of the extension.
inline constexpr const char* kExtensionLogSubsystem = "org.vantufs.VantuFSExtension";

struct VantuFSExtension : fskit::UnaryFileSystemExtension {
  std::shared_ptr<fskit::FSUnaryFileSystemOperations> fileSystem() const override;
};

}  // namespace vantu
