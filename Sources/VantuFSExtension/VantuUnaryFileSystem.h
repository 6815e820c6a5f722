// The file system object for one resource directory: probes it, loads it (reads the mount
// configuration, starts and pings the helper, and yields a VantuVolume that owns the client) and
// unloads it. Holds nothing but its container identifier, so any thread may call it, several at
// once; probe and load reply before they return, unload replies from a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FSKit/FSIdentifiers.h"
#include "FSKit/FSUnaryFileSystem.h"
#include "Platform/ErrorObject.h"

namespace fskit {
class Logger;
}

namespace vantu {

class VantuUnaryFileSystem : public fskit::FSUnaryFileSystem,
                             public fskit::FSUnaryFileSystemOperations {
 public:
  VantuUnaryFileSystem();

  const fskit::FSContainerIdentifier& containerID() const { return containerID_; }

  void probeResource(
      const std::shared_ptr<fskit::FSResource>& resource,
      std::function<void(std::optional<fskit::FSProbeResult>, fskit::MaybeError)> reply) override;
  // `options` carries a VantuLoadOptions in its parsedOptions, or nothing for the defaults; its
  // strings are not read.
  void loadResource(
      const std::shared_ptr<fskit::FSResource>& resource, const fskit::FSTaskOptions& options,
      std::function<void(std::shared_ptr<fskit::FSVolume>, fskit::MaybeError)> reply) override;
  // Replies with no error from a detached thread; touches neither a volume nor a helper.
  void unloadResource(const std::shared_ptr<fskit::FSResource>& resource,
                      const fskit::FSTaskOptions& options, fskit::ErrorReply reply) override;

 private:
  static platform::ErrorObject posixError(int32_t code, std::string description);

  const fskit::FSContainerIdentifier containerID_;
};

// The file system object's logger (category "FileSystem"), created on first use.
const fskit::Logger& fileSystemLog();
// The "Helper" logger: the lines the helper writes to its standard error, one record each.
const fskit::Logger& helperLog();

}  // namespace vantu
