// The file system object that serves one resource: probe, load (which yields a volume) and
// unload. probeResource and loadResource reply before they return; unloadResource runs as a
// task of its own and replies from it, possibly on another thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "FSKit/FSProbeResult.h"
#include "FSKit/FSResource.h"
#include "FSKit/FSTaskOptions.h"
#include "FSKit/FSVolume.h"

namespace fskit {

class FSUnaryFileSystem {
 public:
  virtual ~FSUnaryFileSystem() = default;
};

class FSUnaryFileSystemOperations {
 public:
  virtual ~FSUnaryFileSystemOperations() = default;
  virtual void probeResource(
      const std::shared_ptr<FSResource>& resource,
      std::function<void(std::optional<FSProbeResult>, MaybeError)> reply) = 0;
  virtual void loadResource(const std::shared_ptr<FSResource>& resource,
                            const FSTaskOptions& options,
                            std::function<void(std::shared_ptr<FSVolume>, MaybeError)> reply) = 0;
  virtual void unloadResource(const std::shared_ptr<FSResource>& resource,
                              const FSTaskOptions& options, ErrorReply reply) = 0;
};

// The extension's entry: yields a new file system object each time it is asked.
class UnaryFileSystemExtension {
 public:
  virtual ~UnaryFileSystemExtension() = default;
  virtual std::shared_ptr<FSUnaryFileSystemOperations> fileSystem() const = 0;
};

}  // namespace fskit
