// Extended attributes, when the helper offers "xattr": each operation is one helper request on
// the item's path. Without the extension the volume has none and says so
// (xattrOperationsInhibited); an operation called all the same fails with ENOTSUP.
//
// A namespace the helper answered ENOTSUP for ("security." of a helper that serves "user." only)
// is answered ENOTSUP from then on without a request: the kernel asks for "security.capability"
// before every write to a file, which would otherwise cost each write a second request.
#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {

using platform::darwin::kEINVAL;
using platform::darwin::kENOTSUP;

namespace {

HelperClient::XattrSetMode setModeOf(fskit::FSSetXattrPolicy policy) {
  switch (policy) {
    case fskit::FSSetXattrPolicy::mustCreate:
      return HelperClient::XattrSetMode::create;
    case fskit::FSSetXattrPolicy::mustReplace:
      return HelperClient::XattrSetMode::replace;
    default:
      return HelperClient::XattrSetMode::createOrReplace;
  }
}

// The namespace of an attribute name: up to and including its first dot (the whole name when it
// has none).
std::string namespaceOf(const std::string& name) {
  const size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(0, dot + 1);
}

bool isNotSupported(const fskit::MaybeError& error) {
  return error && error->isPOSIX() && error->code() == kENOTSUP;
}

}  // namespace

template <class Request>
fskit::MaybeError VantuVolume::withinServedNamespace(const fskit::FSFileName& name,
                                                     Request&& request) {
  std::string space;
  fskit::MaybeError error = volume::attempt([&] {
    space = namespaceOf(volume::requireNameText(name));
    {
      const std::lock_guard lock(refusedNamespacesLock);
      if (refusedNamespaces.contains(space)) volume::fail(kENOTSUP);
    }
    request();
  });
  if (isNotSupported(error) && !space.empty()) {
    const std::lock_guard lock(refusedNamespacesLock);
    refusedNamespaces.insert(space);
  }
  return error;
}

const VantuItem& VantuVolume::attributeItem(const fskit::FSItemPtr& item) const {
  const VantuItem& vantuItem = volume::requireVantuItem(item, kEINVAL);
  if (!extensions.xattr) volume::fail(kENOTSUP);
  return vantuItem;
}

void VantuVolume::getXattr(const fskit::FSFileName& name, const fskit::FSItemPtr& item,
                           fskit::DataReply reply) {
  std::optional<std::vector<uint8_t>> value;
  fskit::MaybeError error = withinServedNamespace(name, [&] {
    const VantuItem& owner = attributeItem(item);
    value = requireClient().getxattr(owner.path, volume::requireNameText(name));
  });
  if (error) return reply(std::nullopt, std::move(error));
  reply(std::move(value), std::nullopt);
}

void VantuVolume::setXattr(const fskit::FSFileName& name, std::span<const uint8_t> value,
                           const fskit::FSItemPtr& item, fskit::FSSetXattrPolicy policy,
                           fskit::ErrorReply reply) {
  reply(withinServedNamespace(name, [&] {
    const VantuItem& owner = attributeItem(item);
    std::string text = volume::requireNameText(name);
    if (policy == fskit::FSSetXattrPolicy::remove) {
      requireClient().removexattr(owner.path, text);
    } else {
      requireClient().setxattr(owner.path, text, value, setModeOf(policy));
    }
  }));
}

void VantuVolume::listXattrs(const fskit::FSItemPtr& item, fskit::NamesReply reply) {
  std::optional<std::vector<fskit::FSFileName>> names;
  fskit::MaybeError error = volume::attempt([&] {
    const VantuItem& owner = attributeItem(item);
    std::vector<std::string> listed = requireClient().listxattr(owner.path);
    names.emplace();
    names->reserve(listed.size());
    for (std::string& one : listed) names->emplace_back(std::move(one));
  });
  if (error) return reply(std::nullopt, std::move(error));
  reply(std::move(names), std::nullopt);
}

}  // namespace vantu
