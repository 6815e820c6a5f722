/*
 * Drives the file system object through probe, load and unload of one resource, turning its reply
 * callbacks into return values and exceptions. Probe and load read their reply as soon as the call
 * returns, while unload waits for its own with a time limit.
 */
#include "LinuxHost/ResourceLoader.h"

#include <future>
#include <optional>
#include <utility>

#include "FSKit/FSProbeResult.h"
#include "FSKit/FSTaskOptions.h"
#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"
#include "VantuFSExtension/VantuFSExtension.h"

namespace vantu::host {

ResourceLoader::ResourceLoader(std::string directory)
    : fileSystem_(VantuFSExtension{}.fileSystem()),
      resource_(std::make_shared<fskit::FSPathURLResource>(std::move(directory))) {}

std::shared_ptr<fskit::FSVolume> ResourceLoader::load(VantuLoadOptions options) {
  std::optional<fskit::FSProbeResult> probed;
  fskit::MaybeError probeError;
  // The lambda writes to locals of this frame, so the reply has to come before probeResource
  // returns; the load below relies on the same.
  fileSystem_->probeResource(
      resource_, [&](std::optional<fskit::FSProbeResult> result, fskit::MaybeError error) {
        probed = std::move(result);
        probeError = std::move(error);
      });
  if (probeError) throw *probeError;
  // A probe that replied with neither a result nor an error also ends here, as EINVAL.
  if (!probed || (probed->result() != fskit::FSProbeResult::Result::usable &&
                  probed->result() != fskit::FSProbeResult::Result::usableButLimited)) {
    throw platform::ErrorObject::posix(platform::darwin::kEINVAL,
                                       "the file system does not recognise the resource");
  }

  std::shared_ptr<fskit::FSVolume> volume;
  fskit::MaybeError loadError;
  fskit::FSTaskOptions taskOptions;
  taskOptions.parsedOptions = std::move(options);
  fileSystem_->loadResource(resource_, taskOptions,
                            [&](std::shared_ptr<fskit::FSVolume> loaded, fskit::MaybeError error) {
                              volume = std::move(loaded);
                              loadError = std::move(error);
                            });
  if (loadError) throw *loadError;
  if (!volume) {
    throw platform::ErrorObject::posix(platform::darwin::kEIO, "loading produced no volume");
  }
  return volume;
}

bool ResourceLoader::unload(std::chrono::milliseconds patience) {
  // Shared with the callback, so that a reply after the wait has timed out still finds a live
  // promise.
  auto replied = std::make_shared<std::promise<void>>();
  std::future<void> done = replied->get_future();
  fileSystem_->unloadResource(resource_, fskit::FSTaskOptions{},
                              [replied](fskit::MaybeError) { replied->set_value(); });
  // An error in the reply is dropped: true means only that a reply came.
  return done.wait_for(patience) == std::future_status::ready;
}

}  // namespace vantu::host
