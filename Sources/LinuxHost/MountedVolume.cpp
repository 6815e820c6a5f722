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

// Collects an item-and-name reply, then hands it back as a NamedItem or throws its error.
class NamedItemOutcome {
 public:
  fskit::ItemAndNameReply handler() {
    return [this](fskit::FSItemPtr item, std::optional<fskit::FSFileName> name,
                  fskit::MaybeError error) {
      item_ = std::move(item);
      name_ = std::move(name);
      error_ = std::move(error);
    };
  }
  // The name defaults to the one asked for when the volume replied none.
  MountedVolume::NamedItem take(const fskit::FSFileName& askedName) {
    throwIf(error_);
    if (!item_) throwMissingResult();
    return MountedVolume::NamedItem{std::move(item_), name_ ? *std::move(name_) : askedName};
  }

 private:
  fskit::FSItemPtr item_;
  std::optional<fskit::FSFileName> name_;
  fskit::MaybeError error_;
};

// Collects an attributes reply, then hands back the attributes or throws its error.
class AttributesOutcome {
 public:
  fskit::AttributesReply handler() {
    return [this](std::optional<fskit::FSItemAttributes> attributes, fskit::MaybeError error) {
      attributes_ = std::move(attributes);
      error_ = std::move(error);
    };
  }
  fskit::FSItemAttributes take() {
    throwIf(error_);
    if (!attributes_) throwMissingResult();
    return *std::move(attributes_);
  }

 private:
  std::optional<fskit::FSItemAttributes> attributes_;
  fskit::MaybeError error_;
};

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

void MountedVolume::forceDeactivate() {
  operations_->deactivate(fskit::FSDeactivateOptions{fskit::FSDeactivateOptions::force},
                          [](fskit::MaybeError) {});
}

fskit::FSItemAttributes MountedVolume::attributes(const fskit::FSItemPtr& item) {
  AttributesOutcome reply;
  operations_->getAttributes(fskit::FSItemGetAttributesRequest{}, item, reply.handler());
  return reply.take();
}

fskit::FSItemAttributes MountedVolume::setAttributes(fskit::FSItemSetAttributesRequest& request,
                                                     const fskit::FSItemPtr& item) {
  AttributesOutcome reply;
  operations_->setAttributes(request, item, reply.handler());
  return reply.take();
}

MountedVolume::NamedItem MountedVolume::lookup(const fskit::FSFileName& name,
                                               const fskit::FSItemPtr& directory) {
  NamedItemOutcome reply;
  operations_->lookupItem(name, directory, reply.handler());
  return reply.take(name);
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
                                               const fskit::FSItemPtr& directory,
                                               mode_t permissions) {
  NamedItemOutcome reply;
  fskit::FSItemSetAttributesRequest attributes;
  attributes.mode = permissions & 07777;
  operations_->createItem(name, type, directory, attributes, reply.handler());
  NamedItem created = reply.take(name);
  created.permissionsApplied = attributes.wasConsumed(fskit::FSItemAttribute::mode);
  return created;
}

MountedVolume::NamedItem MountedVolume::createSymbolicLink(const fskit::FSFileName& name,
                                                           const fskit::FSItemPtr& directory,
                                                           const fskit::FSFileName& contents) {
  NamedItemOutcome reply;
  operations_->createSymbolicLink(name, directory, fskit::FSItemSetAttributesRequest{}, contents,
                                  reply.handler());
  return reply.take(name);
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
