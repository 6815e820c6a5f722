/*
 * Turns calls on a loaded volume, which answers through replies, into plain C++ calls that return
 * a value or throw. The constructor finds the volume's operation interfaces once, and the methods
 * pass their arguments through them with resultOf. Replies that should carry a value go through
 * small checks first, so a missing item, value or plausible byte count surfaces as an EIO error
 * object, the same kind of exception linuxErrno translates. mountAndActivate comes first, because
 * it yields the root item from which lookups start.
 */
#include "LinuxHost/MountedVolume.h"

#include <utility>

#include "FSKit/FSSingleReply.h"
#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"

namespace vantu::host {
namespace {

using fskit::resultOf;
using Operations = fskit::FSVolumeOperations;
using OpenClose = fskit::FSVolumeOpenCloseOperations;
using ReadWrite = fskit::FSVolumeReadWriteOperations;
using Xattrs = fskit::FSVolumeXattrOperations;

// A creation's attributes naming who it is for: the caller's user and group, when known.
fskit::FSItemSetAttributesRequest callerAttributes(std::optional<MountedVolume::Caller> caller) {
  // With no caller known, uid and gid stay unset in the request instead of naming user 0.
  fskit::FSItemSetAttributesRequest attributes;
  if (caller) {
    attributes.uid = caller->uid;
    attributes.gid = caller->gid;
  }
  return attributes;
}

// A reply that carried neither a result nor an error breaks the volume's contract.
[[noreturn]] void throwMissingResult() {
  // The code is the Darwin number, as in the volume's own errors, so that linuxErrno can translate
  // it like them.
  throw platform::ErrorObject::posix(platform::darwin::kEIO, "the volume replied without a result");
}

// Tells an absent value from an empty one: an empty vector or string inside the optional is a
// valid result and passes.
template <class Value>
Value present(std::optional<Value> value) {
  if (!value) throwMissingResult();
  return *std::move(value);
}

// An item-and-name reply; the name defaults to the one asked for when the volume replied none.
MountedVolume::NamedItem named(
    std::tuple<fskit::FSItemPtr, std::optional<fskit::FSFileName>> replied,
    const fskit::FSFileName& askedName) {
  // The references bind to the by-value parameter, so item and name can be moved out below without
  // touching anything of the caller's.
  auto& [item, name] = replied;
  if (!item) throwMissingResult();
  return MountedVolume::NamedItem{std::move(item), name ? *std::move(name) : askedName};
}

// A byte count the volume replied for a buffer of `limit` bytes.
size_t countWithin(int64_t count, size_t limit) {
  // A short count is valid and passes. With a limit of 4096, replies of 0 and 4096 are returned,
  // while -1 and 4097 throw EIO, so callers may advance by the count without leaving their buffer.
  if (count < 0 || static_cast<uint64_t>(count) > limit) throwMissingResult();
  return static_cast<size_t>(count);
}

}  // namespace

// The interface pointers are views of the object volume_ owns and live as long as it does. They
// are taken from the member because the parameter has already been moved from.
MountedVolume::MountedVolume(std::shared_ptr<fskit::FSVolume> volume)
    : volume_(std::move(volume)),
      operations_(dynamic_cast<fskit::FSVolumeOperations*>(volume_.get())),
      openClose_(dynamic_cast<fskit::FSVolumeOpenCloseOperations*>(volume_.get())),
      readWrite_(dynamic_cast<fskit::FSVolumeReadWriteOperations*>(volume_.get())),
      xattrs_(dynamic_cast<fskit::FSVolumeXattrOperations*>(volume_.get())) {
  // Extended attributes are left out of this check: a volume without them still mounts, and
  // offersXattrs then answers false.
  if (!operations_ || !openClose_ || !readWrite_) {
    throw platform::ErrorObject::posix(platform::darwin::kEINVAL,
                                       "the loaded volume does not offer the volume operations");
  }
}

fskit::FSItemPtr MountedVolume::mountAndActivate() {
  resultOf(*operations_, &Operations::mount, fskit::FSTaskOptions{});
  // Activation follows a successful mount: an error from the mount leaves the function by
  // exception before this line.
  fskit::FSItemPtr root = resultOf(*operations_, &Operations::activate, fskit::FSTaskOptions{});
  if (!root) throwMissingResult();
  return root;
}

void MountedVolume::unmount() { resultOf(*operations_, &Operations::unmount); }

void MountedVolume::forceDeactivate() {
  // The stop goes on whatever the reply says: its error, if any, is dropped.
  fskit::replyOf(*operations_, &Operations::deactivate,
                 fskit::FSDeactivateOptions{fskit::FSDeactivateOptions::force});
}

fskit::FSItemAttributes MountedVolume::attributes(const fskit::FSItemPtr& item) {
  return present(resultOf(*operations_, &Operations::getAttributes,
                          fskit::FSItemGetAttributesRequest{}, item));
}

// The request is taken by mutable reference because the volume marks in it which attributes it
// consumed, which the caller can ask afterwards, as create does with wasConsumed.
fskit::FSItemAttributes MountedVolume::setAttributes(fskit::FSItemSetAttributesRequest& request,
                                                     const fskit::FSItemPtr& item) {
  return present(resultOf(*operations_, &Operations::setAttributes, request, item));
}

// The returned name is the volume's own when it replies one, so it may differ from the name asked
// for.
MountedVolume::NamedItem MountedVolume::lookup(const fskit::FSFileName& name,
                                               const fskit::FSItemPtr& directory) {
  return named(resultOf(*operations_, &Operations::lookupItem, name, directory), name);
}

void MountedVolume::reclaim(const fskit::FSItemPtr& item) {
  resultOf(*operations_, &Operations::reclaimItem, item);
}

std::string MountedVolume::readSymbolicLink(const fskit::FSItemPtr& item) {
  return present(resultOf(*operations_, &Operations::readSymbolicLink, item)).data();
}

void MountedVolume::enumerate(const fskit::FSItemPtr& directory,
                              fskit::FSDirectoryEntryPacker& packer) {
  // Passing this request, rather than a null pointer, asks for attributes along with the entries.
  // Listing starts at the initial cookie, so a second call begins again from the top; the entries
  // reach the caller through the packer.
  const fskit::FSItemGetAttributesRequest withAttributes;
  resultOf(*operations_, &Operations::enumerateDirectory, directory,
           fskit::FSDirectoryCookieInitial, fskit::FSDirectoryVerifierInitial, &withAttributes,
           packer);
}

MountedVolume::NamedItem MountedVolume::create(const fskit::FSFileName& name,
                                               fskit::FSItemType type,
                                               const fskit::FSItemPtr& directory,
                                               mode_t permissions, std::optional<Caller> caller) {
  fskit::FSItemSetAttributesRequest attributes = callerAttributes(caller);
  // Keeps the permission, set-id and sticky bits and drops the file type, which travels separately
  // as `type`: 0100644 becomes 0644.
  attributes.mode = permissions & 07777;
  NamedItem created = named(
      resultOf(*operations_, &Operations::createItem, name, type, directory, attributes), name);
  // Must be read after the call, from the same request object the volume was given. False tells
  // the caller that the mode was not taken up by the creation.
  created.permissionsApplied = attributes.wasConsumed(fskit::FSItemAttribute::mode);
  return created;
}

MountedVolume::NamedItem MountedVolume::createSymbolicLink(const fskit::FSFileName& name,
                                                           const fskit::FSItemPtr& directory,
                                                           const fskit::FSFileName& contents,
                                                           std::optional<Caller> caller) {
  // No mode is put in the request, and permissionsApplied is left at its default here, unlike in
  // create.
  return named(resultOf(*operations_, &Operations::createSymbolicLink, name, directory,
                        callerAttributes(caller), contents),
               name);
}

void MountedVolume::createLink(const fskit::FSItemPtr& item, const fskit::FSFileName& name,
                               const fskit::FSItemPtr& directory, std::optional<Caller> caller) {
  resultOf(*operations_, &Operations::createLink, item, name, directory, callerAttributes(caller));
}

void MountedVolume::remove(const fskit::FSItemPtr& item, const fskit::FSFileName& name,
                           const fskit::FSItemPtr& directory) {
  resultOf(*operations_, &Operations::removeItem, item, name, directory);
}

// The source is given as directory then name, the destination as name then directory. Both pairs
// have the same types, so the compiler does not notice a swap.
void MountedVolume::rename(const fskit::FSItemPtr& item, const fskit::FSItemPtr& sourceDirectory,
                           const fskit::FSFileName& sourceName,
                           const fskit::FSFileName& destinationName,
                           const fskit::FSItemPtr& destinationDirectory,
                           const fskit::FSItemPtr& overItem) {
  resultOf(*operations_, &Operations::renameItem, item, sourceDirectory, sourceName,
           destinationName, destinationDirectory, overItem);
}

void MountedVolume::open(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes modes) {
  resultOf(*openClose_, &OpenClose::openItem, item, modes);
}

// `keepingModes` names the modes that stay open, not the ones being given up.
void MountedVolume::close(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes keepingModes) {
  resultOf(*openClose_, &OpenClose::closeItem, item, keepingModes);
}

size_t MountedVolume::read(const fskit::FSItemPtr& item, int64_t offset, std::span<uint8_t> into) {
  // The buffer is made over the caller's memory, so the bytes arrive in `into` and the reply
  // itself carries just their count.
  fskit::FSMutableFileDataBuffer buffer(into.data(), into.size());
  const int64_t length = static_cast<int64_t>(into.size());
  return countWithin(resultOf(*readWrite_, &ReadWrite::read, item, offset, length, buffer),
                     into.size());
}

// May write less than asked, and a count of 0 is returned, not thrown; continuing is up to the
// caller. GatheredWrites::sendLocked does so: if 4096 of 10240 bytes are taken, it calls again
// with the other 6144 at an offset 4096 higher, and treats 0 as EIO.
size_t MountedVolume::write(const fskit::FSItemPtr& item, int64_t offset,
                            std::span<const uint8_t> contents) {
  return countWithin(resultOf(*readWrite_, &ReadWrite::write, contents, item, offset),
                     contents.size());
}

void MountedVolume::synchronize(const fskit::FSItemPtr& item) {
  resultOf(*readWrite_, &ReadWrite::synchronizeItem, item);
}

// The volume is asked again on each call, so the answer is not fixed at construction.
bool MountedVolume::offersXattrs() const {
  return xattrs_ != nullptr && !xattrs_->xattrOperationsInhibited();
}

// Callers need a true answer from offersXattrs first, here and in setXattr and listXattrs: xattrs_
// is null for a volume without the interface, and it is dereferenced unchecked.
std::vector<uint8_t> MountedVolume::getXattr(const fskit::FSFileName& name,
                                             const fskit::FSItemPtr& item) {
  return present(resultOf(*xattrs_, &Xattrs::getXattr, name, item));
}

void MountedVolume::setXattr(const fskit::FSFileName& name, std::span<const uint8_t> value,
                             const fskit::FSItemPtr& item, fskit::FSSetXattrPolicy policy) {
  resultOf(*xattrs_, &Xattrs::setXattr, name, value, item, policy);
}

std::vector<fskit::FSFileName> MountedVolume::listXattrs(const fskit::FSItemPtr& item) {
  // An item without extended attributes yields an empty list; a reply lacking the list altogether
  // throws EIO.
  return present(resultOf(*xattrs_, &Xattrs::listXattrs, item));
}

}  // namespace vantu::host
