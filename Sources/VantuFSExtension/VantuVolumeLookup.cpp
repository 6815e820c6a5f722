// Name resolution: lookup, reclaim and symbolic links (which the volume has only when the helper
// offers "symlink").
#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {

using platform::darwin::kEINVAL;
using platform::darwin::kENOENT;
using platform::darwin::kENOTDIR;

void VantuVolume::lookupItem(const fskit::FSFileName& name, const fskit::FSItemPtr& directory,
                             fskit::ItemAndNameReply reply) {
  fskit::FSItemPtr found;
  std::optional<fskit::FSFileName> foundName;
  fskit::MaybeError absent;
  fskit::MaybeError error = volume::attempt([&] {
    const VantuItem& directoryItem = volume::requireDirectory(directory, kENOTDIR);
    std::string text = volume::requireNameText(name);
    if (text == ".") {
      found = directory;
      foundName = fskit::FSFileName::fromString(".");
      return;
    }
    if (text == "..") {
      std::string parent = VantuItem::parentPath(directoryItem.path);
      const fskit::FSItemIdentifier identifier = VantuItem::identifierForPath(parent);
      found = std::make_shared<VantuItem>(std::move(parent), identifier, true, 0, std::nullopt);
      foundName = fskit::FSFileName::fromString("..");
      return;
    }
    if (!client) volume::fail(kENOENT);
    // A missing name, the most frequent answer, is replied without a throw.
    platform::ErrorObject missing = platform::ErrorObject::posix(kENOENT);
    std::optional<VantuFileStat> present =
        client->getattrIfPresent(joinPath(directoryItem.path, text), missing);
    if (!present) {
      absent = std::move(missing);
      return;
    }
    VantuFileStat stat = *std::move(present);
    // The helper's spelling of the name, which may differ from the one asked for in case.
    foundName = fskit::FSFileName(std::move(stat.name));
    found = std::make_shared<VantuItem>(offered(std::move(stat)));
  });
  if (!error) error = std::move(absent);
  if (error) return reply(nullptr, std::nullopt, std::move(error));
  reply(std::move(found), std::move(foundName), std::nullopt);
}

void VantuVolume::reclaimItem(const fskit::FSItemPtr&, fskit::ErrorReply reply) {
  // Items hold nothing the volume must free; their handles go with close, remove or rename.
  reply(std::nullopt);
}

void VantuVolume::readSymbolicLink(const fskit::FSItemPtr& item, fskit::NameReply reply) {
  std::optional<fskit::FSFileName> target;
  fskit::MaybeError error = volume::attempt([&] {
    const VantuItem& link = volume::requireVantuItem(item, kEINVAL);
    // Without the extension nothing is a link. With it the helper has the last word (the item
    // may be older than a link now at its path): only a directory is known not to be one.
    if (!extensions.symlink || link.isDirectory) volume::fail(kEINVAL);
    target = fskit::FSFileName(requireClient().readlink(link.path));
  });
  if (error) return reply(std::nullopt, std::move(error));
  reply(std::move(target), std::nullopt);
}

}  // namespace vantu
