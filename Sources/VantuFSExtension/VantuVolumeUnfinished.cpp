// Temporary: operations not written yet answer ENOTSUP.
#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {
using namespace fskit;
namespace {
// Built anew for each reply and handed over as a value, not thrown: the caller learns of the
// refusal through its reply handler, called once before the operation returns.
platform::ErrorObject notYet() { return platform::ErrorObject::posix(platform::darwin::kENOTSUP); }
}  // namespace
void VantuVolume::getAttributes(const FSItemGetAttributesRequest&, const FSItemPtr&, AttributesReply reply) { reply(std::nullopt, notYet()); }
void VantuVolume::setAttributes(FSItemSetAttributesRequest&, const FSItemPtr&, AttributesReply reply) { reply(std::nullopt, notYet()); }
void VantuVolume::lookupItem(const FSFileName&, const FSItemPtr&, ItemAndNameReply reply) { reply(nullptr, std::nullopt, notYet()); }
// Unlike its neighbours this reports success, since it neither reads the item nor holds anything
// for it that would have to be given back.
void VantuVolume::reclaimItem(const FSItemPtr&, ErrorReply reply) { reply(std::nullopt); }
void VantuVolume::readSymbolicLink(const FSItemPtr&, NameReply reply) { reply(std::nullopt, notYet()); }
// The caller's verifier goes back unchanged beside the error, and the packer is never touched, so
// no entry comes with the refusal.
void VantuVolume::enumerateDirectory(const FSItemPtr&, FSDirectoryCookie, FSDirectoryVerifier verifier, const FSItemGetAttributesRequest*, FSDirectoryEntryPacker&, VerifierReply reply) { reply(verifier, notYet()); }
void VantuVolume::createItem(const FSFileName&, FSItemType, const FSItemPtr&, const FSItemSetAttributesRequest&, ItemAndNameReply reply) { reply(nullptr, std::nullopt, notYet()); }
void VantuVolume::createSymbolicLink(const FSFileName&, const FSItemPtr&, const FSItemSetAttributesRequest&, const FSFileName&, ItemAndNameReply reply) { reply(nullptr, std::nullopt, notYet()); }
void VantuVolume::createLink(const FSItemPtr&, const FSFileName&, const FSItemPtr&, NameReply reply) { reply(std::nullopt, notYet()); }
void VantuVolume::removeItem(const FSItemPtr&, const FSFileName&, const FSItemPtr&, ErrorReply reply) { reply(notYet()); }
void VantuVolume::renameItem(const FSItemPtr&, const FSItemPtr&, const FSFileName&, const FSFileName&, const FSItemPtr&, const FSItemPtr&, NameReply reply) { reply(std::nullopt, notYet()); }
void VantuVolume::openItem(const FSItemPtr&, FSVolumeOpenModes, ErrorReply reply) { reply(notYet()); }
void VantuVolume::closeItem(const FSItemPtr&, FSVolumeOpenModes, ErrorReply reply) { reply(notYet()); }
// The count is 0 together with the error and the buffer is left as it came, so no byte of it may
// be taken as read.
void VantuVolume::read(const FSItemPtr&, int64_t, int64_t, FSMutableFileDataBuffer&, CountReply reply) { reply(0, notYet()); }
void VantuVolume::write(std::span<const uint8_t>, const FSItemPtr&, int64_t, CountReply reply) { reply(0, notYet()); }
// There is no reply handler here, so the refusal has to be thrown. fail is [[noreturn]], which is
// why the body needs no return statement.
int64_t VantuVolume::openReadHandle(const VantuItem&) { volume::fail(platform::darwin::kENOTSUP); }
int64_t VantuVolume::openWriteHandle(const VantuItem&) { volume::fail(platform::darwin::kENOTSUP); }
// Empty because openReadHandle throws before yielding a handle, which leaves nothing to release;
// the write pair below works the same way.
void VantuVolume::releaseReadHandle(const VantuItem&) {}
void VantuVolume::releaseWriteHandle(const VantuItem&) {}
}  // namespace vantu
