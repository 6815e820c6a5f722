// Plays the platform's part around the file system object: takes it from the extension's entry,
// probes and loads the resource directory into a volume, and unloads it at the end. Used by the
// main thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "FSKit/FSResource.h"
#include "FSKit/FSUnaryFileSystem.h"
#include "FSKit/FSVolume.h"
#include "VantuFSExtension/VantuLoadOptions.h"

namespace vantu::host {

class ResourceLoader {
 public:
  // `directory` is the resource directory's absolute path.
  explicit ResourceLoader(std::string directory);

  // Probe, then load with `options`, which the task options carry to the load as they are,
  // typed. Throws the error object the file system replied with.
  std::shared_ptr<fskit::FSVolume> load(VantuLoadOptions options = {});
  // Unloads the resource and waits for the reply, which may come from another thread, for at
  // most `patience`. Returns false when no reply came in time.
  bool unload(std::chrono::milliseconds patience = std::chrono::seconds(30));

 private:
  std::shared_ptr<fskit::FSUnaryFileSystemOperations> fileSystem_;
  std::shared_ptr<fskit::FSPathURLResource> resource_;
};

}  // namespace vantu::host
