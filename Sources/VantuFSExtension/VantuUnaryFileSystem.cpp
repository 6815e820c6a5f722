#include "VantuFSExtension/VantuUnaryFileSystem.h"

#include <system_error>
#include <thread>
#include <utility>

#include "FSKit/FSFileName.h"
#include "FSKit/Logger.h"
#include "Platform/DarwinErrno.h"
#include "VantuFSAdapter/ErrorConversion.h"
#include "VantuFSAdapter/ExchangeTrace.h"
#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSAdapter/ResultParsing.h"
#include "VantuFSExtension/VantuFSExtension.h"
#include "VantuFSExtension/VantuLoadOptions.h"
#include "VantuFSExtension/VantuMountConfig.h"
#include "VantuFSExtension/VantuVolume.h"

namespace vantu {
namespace {

constexpr const char* kVolumeName = "Vantu";

// Security-scoped access held for the rest of a load: stopped when the load's scope ends, which
// is after its reply, on every path that started it.
class ScopedResourceAccess {
 public:
  explicit ScopedResourceAccess(fskit::FSPathURLResource& resource)
      : resource_(resource), started_(resource.startAccessingSecurityScopedResource()) {}
  ~ScopedResourceAccess() {
    if (started_) resource_.stopAccessingSecurityScopedResource();
  }
  ScopedResourceAccess(const ScopedResourceAccess&) = delete;
  ScopedResourceAccess& operator=(const ScopedResourceAccess&) = delete;

 private:
  fskit::FSPathURLResource& resource_;
  const bool started_;
};

// What the client reports about its helper goes to the volume's log, from the first ping on;
// what the helper itself writes to its standard error goes to the log as the helper's.
HelperDiagnostics volumeDiagnostics() {
  return {[](std::string_view message) { volumeLog().info("%{public}s", {message}); },
          [](std::string_view message) { volumeLog().error("%{public}s", {message}); },
          [](std::string_view line) { helperLog().info("%{public}s", {line}); }};
}

// A helper that offers nothing logs nothing more than before: it speaks the base protocol.
void logExtensions(const HelperExtensions& extensions) {
  std::string list;
  for (const std::string& name : extensions.names()) list += (list.empty() ? "" : ", ") + name;
  if (!list.empty()) fileSystemLog().info("helper offers extensions: %{public}s", {list});
}

// Reads the configuration, starts the helper and proves it answers within the ping's time limit;
// only then makes the volume, which takes over the client. When the ping fails the helper is
// stopped (input closed, then SIGTERM and SIGKILL if it stays): a helper that never answered may
// never exit on its own either, and a failed load must leave nothing running.
std::shared_ptr<VantuVolume> loadVolume(const std::string& directory,
                                        const VantuLoadOptions& options) {
  const VantuMountConfig config = VantuMountConfig::read(directory);
  fileSystemLog().info("loaded mount config driveId=%{public}s helperPath=%{public}s",
                       {config.driveId, config.helperPath});
  auto client = std::make_shared<HelperClient>(config.helperPath, config.helperEnvironment());
  client->setLimits(options.limits());
  client->setDiagnostics(volumeDiagnostics());
  if (!options.traceFile.empty()) {
    client->setTrace(ExchangeTrace::open(options.traceFile, volumeDiagnostics()));
  }
  client->start();
  std::optional<JSONValue> pingResult;
  try {
    pingResult = client->ping(options.pingTimeout);
  } catch (...) {
    client->stop();
    throw;
  }
  fileSystemLog().info("helper started and ping succeeded");
  const HelperExtensions extensions = results::extensions(pingResult);
  logExtensions(extensions);
  return std::make_shared<VantuVolume>(fskit::FSVolumeIdentifier{fskit::UUID()},
                                       fskit::FSFileName::fromString(kVolumeName),
                                       std::move(client), extensions);
}

}  // namespace

const fskit::Logger& fileSystemLog() {
  // Never destroyed: a detached unload thread may still log while the process exits.
  static const fskit::Logger* const log = new fskit::Logger(kExtensionLogSubsystem, "FileSystem");
  return *log;
}

const fskit::Logger& helperLog() {
  static const fskit::Logger* const log = new fskit::Logger(kExtensionLogSubsystem, "Helper");
  return *log;
}

VantuUnaryFileSystem::VantuUnaryFileSystem() : containerID_{fskit::UUID()} {}

void VantuUnaryFileSystem::probeResource(
    const std::shared_ptr<fskit::FSResource>& resource,
    std::function<void(std::optional<fskit::FSProbeResult>, fskit::MaybeError)> reply) {
  fileSystemLog().info("probeResource: %s", {resource ? resource->description() : "(none)"});
  reply(fskit::FSProbeResult::usable(kVolumeName, containerID_), std::nullopt);
}

void VantuUnaryFileSystem::loadResource(
    const std::shared_ptr<fskit::FSResource>& resource, const fskit::FSTaskOptions& options,
    std::function<void(std::shared_ptr<fskit::FSVolume>, fskit::MaybeError)> reply) {
  fileSystemLog().info("loadResource: %s", {resource ? resource->description() : "(none)"});
  const auto directory = std::dynamic_pointer_cast<fskit::FSPathURLResource>(resource);
  if (!directory) {
    reply(nullptr, posixError(platform::darwin::kEINVAL,
                              "VantuFS requires an FSPathURLResource source directory"));
    return;
  }

  const ScopedResourceAccess access(*directory);
  std::shared_ptr<fskit::FSVolume> volume;
  fskit::MaybeError error;
  try {
    volume = loadVolume(directory->url(), VantuLoadOptions::of(options));
  } catch (const std::exception& thrown) {
    fileSystemLog().error("loadResource failed: %{public}s", {thrown.what()});
    error = currentErrorObject();
  } catch (...) {
    error = currentErrorObject();
    fileSystemLog().error("loadResource failed: %{public}s", {error->what()});
  }
  reply(std::move(volume), std::move(error));
}

void VantuUnaryFileSystem::unloadResource(const std::shared_ptr<fskit::FSResource>& /*resource*/,
                                          const fskit::FSTaskOptions& /*options*/,
                                          fskit::ErrorReply reply) {
  // Shared so that the reply survives a thread that cannot be created.
  auto pendingReply = std::make_shared<fskit::ErrorReply>(std::move(reply));
  auto unload = [pendingReply] {
    fileSystemLog().info("unloadResource");
    (*pendingReply)(std::nullopt);
  };
  try {
    // Detached: the task holds nothing of this object, and the reply is its only outcome.
    std::thread(unload).detach();
  } catch (const std::system_error&) {
    unload();
  }
}

platform::ErrorObject VantuUnaryFileSystem::posixError(int32_t code, std::string description) {
  return platform::ErrorObject::posix(code, std::move(description));
}

}  // namespace vantu
