#include "LinuxHost/MountedVolume.h"

#include <utility>

#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"

namespace vantu::host {
namespace {

void throwIf(const fskit::MaybeError& error) {
  if (error) throw *error;
}

// A reply that carried neither a result nor an error breaks the volume's contract.
[[noreturn]] void throwMissingResult() {
  throw platform::ErrorObject::posix(platform::darwin::kEIO, "the volume replied without a result");
}

}  // namespace

MountedVolume::MountedVolume(std::shared_ptr<fskit::FSVolume> volume)
    : volume_(std::move(volume)),
      operations_(dynamic_cast<fskit::FSVolumeOperations*>(volume_.get())),
      openClose_(dynamic_cast<fskit::FSVolumeOpenCloseOperations*>(volume_.get())),
      readWrite_(dynamic_cast<fskit::FSVolumeReadWriteOperations*>(volume_.get())) {
  if (!operations_ || !openClose_ || !readWrite_) {
    throw platform::ErrorObject::posix(platform::darwin::kEINVAL,
                                       "the loaded volume does not offer the volume operations");
  }
}

fskit::FSItemPtr MountedVolume::mountAndActivate() {
  fskit::MaybeError mountError;
  operations_->mount(fskit::FSTaskOptions{}, [&](fskit::MaybeError error) { mountError = error; });
  throwIf(mountError);
  fskit::FSItemPtr root;
  fskit::MaybeError activateError;
  operations_->activate(fskit::FSTaskOptions{},
                        [&](fskit::FSItemPtr item, fskit::MaybeError error) {
                          root = std::move(item);
                          activateError = std::move(error);
                        });
  throwIf(activateError);
  if (!root) throwMissingResult();
  return root;
}

void MountedVolume::unmount() {
  operations_->unmount([] {});
}

fskit::FSItemAttributes MountedVolume::attributes(const fskit::FSItemPtr& item) {
  std::optional<fskit::FSItemAttributes> result;
  fskit::MaybeError failure;
  operations_->getAttributes(
      fskit::FSItemGetAttributesRequest{}, item,
      [&](std::optional<fskit::FSItemAttributes> attributes, fskit::MaybeError error) {
        result = std::move(attributes);
        failure = std::move(error);
      });
  throwIf(failure);
  if (!result) throwMissingResult();
  return *std::move(result);
}

fskit::FSItemAttributes MountedVolume::setAttributes(fskit::FSItemSetAttributesRequest& request,
                                                     const fskit::FSItemPtr& item) {
  std::optional<fskit::FSItemAttributes> result;
  fskit::MaybeError failure;
  operations_->setAttributes(
      request, item,
      [&](std::optional<fskit::FSItemAttributes> attributes, fskit::MaybeError error) {
        result = std::move(attributes);
        failure = std::move(error);
      });
  throwIf(failure);
  if (!result) throwMissingResult();
  return *std::move(result);
}

MountedVolume::NamedItem MountedVolume::lookup(const fskit::FSFileName& name,
                                               const fskit::FSItemPtr& directory) {
  fskit::FSItemPtr found;
  std::optional<fskit::FSFileName> foundName;
  fskit::MaybeError failure;
  operations_->lookupItem(name, directory,
                          [&](fskit::FSItemPtr item, std::optional<fskit::FSFileName> itemName,
                              fskit::MaybeError error) {
                            found = std::move(item);
                            foundName = std::move(itemName);
                            failure = std::move(error);
                          });
  throwIf(failure);
  if (!found) throwMissingResult();
  return NamedItem{std::move(found), foundName ? *std::move(foundName) : name};
}

void MountedVolume::reclaim(const fskit::FSItemPtr& item) {
  fskit::MaybeError failure;
  operations_->reclaimItem(item, [&](fskit::MaybeError error) { failure = std::move(error); });
  throwIf(failure);
}

std::string MountedVolume::readSymbolicLink(const fskit::FSItemPtr& item) {
  std::optional<fskit::FSFileName> target;
  fskit::MaybeError failure;
  operations_->readSymbolicLink(
      item, [&](std::optional<fskit::FSFileName> name, fskit::MaybeError error) {
        target = std::move(name);
        failure = std::move(error);
      });
  throwIf(failure);
  if (!target) throwMissingResult();
  return target->data();
}

void MountedVolume::enumerate(const fskit::FSItemPtr& directory,
                              fskit::FSDirectoryEntryPacker& packer) {
  const fskit::FSItemGetAttributesRequest withAttributes;
  fskit::MaybeError failure;
  operations_->enumerateDirectory(
      directory, fskit::FSDirectoryCookieInitial, fskit::FSDirectoryVerifierInitial,
      &withAttributes, packer,
      [&](fskit::FSDirectoryVerifier, fskit::MaybeError error) { failure = std::move(error); });
  throwIf(failure);
}

MountedVolume::NamedItem MountedVolume::create(const fskit::FSFileName& name,
                                               fskit::FSItemType type,
                                               const fskit::FSItemPtr& directory) {
  fskit::FSItemPtr created;
  std::optional<fskit::FSFileName> createdName;
  fskit::MaybeError failure;
  operations_->createItem(name, type, directory, fskit::FSItemSetAttributesRequest{},
                          [&](fskit::FSItemPtr item, std::optional<fskit::FSFileName> itemName,
                              fskit::MaybeError error) {
                            created = std::move(item);
                            createdName = std::move(itemName);
                            failure = std::move(error);
                          });
  throwIf(failure);
  if (!created) throwMissingResult();
  return NamedItem{std::move(created), createdName ? *std::move(createdName) : name};
}

MountedVolume::NamedItem MountedVolume::createSymbolicLink(const fskit::FSFileName& name,
                                                           const fskit::FSItemPtr& directory,
                                                           const fskit::FSFileName& contents) {
  fskit::FSItemPtr created;
  std::optional<fskit::FSFileName> createdName;
  fskit::MaybeError failure;
  operations_->createSymbolicLink(
      name, directory, fskit::FSItemSetAttributesRequest{}, contents,
      [&](fskit::FSItemPtr item, std::optional<fskit::FSFileName> itemName,
          fskit::MaybeError error) {
        created = std::move(item);
        createdName = std::move(itemName);
        failure = std::move(error);
      });
  throwIf(failure);
  if (!created) throwMissingResult();
  return NamedItem{std::move(created), createdName ? *std::move(createdName) : name};
}

void MountedVolume::createLink(const fskit::FSItemPtr& item, const fskit::FSFileName& name,
                               const fskit::FSItemPtr& directory) {
  fskit::MaybeError failure;
  operations_->createLink(item, name, directory,
                          [&](std::optional<fskit::FSFileName>, fskit::MaybeError error) {
                            failure = std::move(error);
                          });
  throwIf(failure);
}

void MountedVolume::remove(const fskit::FSItemPtr& item, const fskit::FSFileName& name,
                           const fskit::FSItemPtr& directory) {
  fskit::MaybeError failure;
  operations_->removeItem(item, name, directory,
                          [&](fskit::MaybeError error) { failure = std::move(error); });
  throwIf(failure);
}

void MountedVolume::rename(const fskit::FSItemPtr& item, const fskit::FSItemPtr& sourceDirectory,
                           const fskit::FSFileName& sourceName,
                           const fskit::FSFileName& destinationName,
                           const fskit::FSItemPtr& destinationDirectory,
                           const fskit::FSItemPtr& overItem) {
  fskit::MaybeError failure;
  operations_->renameItem(item, sourceDirectory, sourceName, destinationName, destinationDirectory,
                          overItem, [&](std::optional<fskit::FSFileName>, fskit::MaybeError error) {
                            failure = std::move(error);
                          });
  throwIf(failure);
}

void MountedVolume::synchronize() {
  fskit::MaybeError failure;
  operations_->synchronize(fskit::FSSyncFlags::wait,
                           [&](fskit::MaybeError error) { failure = std::move(error); });
  throwIf(failure);
}

void MountedVolume::open(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes modes) {
  fskit::MaybeError failure;
  openClose_->openItem(item, modes, [&](fskit::MaybeError error) { failure = std::move(error); });
  throwIf(failure);
}

void MountedVolume::close(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes keepingModes) {
  fskit::MaybeError failure;
  openClose_->closeItem(item, keepingModes,
                        [&](fskit::MaybeError error) { failure = std::move(error); });
  throwIf(failure);
}

size_t MountedVolume::read(const fskit::FSItemPtr& item, int64_t offset, std::span<uint8_t> into) {
  fskit::FSMutableFileDataBuffer buffer(into.data(), into.size());
  int64_t count = 0;
  fskit::MaybeError failure;
  readWrite_->read(item, offset, static_cast<int64_t>(into.size()), buffer,
                   [&](int64_t bytes, fskit::MaybeError error) {
                     count = bytes;
                     failure = std::move(error);
                   });
  throwIf(failure);
  if (count < 0 || static_cast<uint64_t>(count) > into.size()) throwMissingResult();
  return static_cast<size_t>(count);
}

size_t MountedVolume::write(const fskit::FSItemPtr& item, int64_t offset,
                            std::span<const uint8_t> contents) {
  int64_t count = 0;
  fskit::MaybeError failure;
  readWrite_->write(contents, item, offset, [&](int64_t bytes, fskit::MaybeError error) {
    count = bytes;
    failure = std::move(error);
  });
  throwIf(failure);
  if (count < 0 || static_cast<uint64_t>(count) > contents.size()) throwMissingResult();
  return static_cast<size_t>(count);
}

}  // namespace vantu::host
