#include "Tests/VantuFSExtension/VolumeHarness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "FSKit/FSSingleReply.h"
#include "VantuFSAdapter/ResultParsing.h"

extern char** environ;

namespace vantu::testing {
namespace {

using fskit::replyOf;
using Operations = fskit::FSVolumeOperations;
using OpenClose = fskit::FSVolumeOpenCloseOperations;
using ReadWrite = fskit::FSVolumeReadWriteOperations;

// The error a reply carried, whatever else it carried.
template <class Replied>
fskit::MaybeError errorOf(Replied replied) {
  return std::get<fskit::MaybeError>(std::move(replied));
}

}  // namespace

std::shared_ptr<VantuVolume> makeVolume(std::shared_ptr<HelperClient> client,
                                        HelperExtensions offered) {
  fskit::FSVolumeIdentifier volumeID{fskit::UUID()};
  if (!client) return std::make_shared<VantuVolume>(volumeID, fskit::FSFileName("vantu"));
  return std::make_shared<VantuVolume>(volumeID, fskit::FSFileName("vantu"), std::move(client),
                                       offered);
}

LogCapture::LogCapture() : sink_(std::make_shared<fskit::MemoryLogSink>()) {
  previous_ = fskit::setLogSink(sink_);
}

LogCapture::~LogCapture() { fskit::setLogSink(previous_); }

std::vector<std::string> LogCapture::volumeMessages() const { return sink_->messages("Volume"); }

bool RecordingPacker::packEntry(const fskit::FSFileName& name, fskit::FSItemType itemType,
                                fskit::FSItemIdentifier itemID, fskit::FSDirectoryCookie nextCookie,
                                const fskit::FSItemAttributes* attributes) {
  if (entries.size() >= capacity_) return false;
  entries.push_back({name.data(), itemType, itemID, nextCookie,
                     attributes ? std::optional(*attributes) : std::nullopt});
  return true;
}

VolumeDriver::VolumeDriver(std::shared_ptr<VantuVolume> volume) : volume_(std::move(volume)) {}

fskit::FSItemPtr VolumeDriver::root() {
  auto [root, error] = replyOf(operations(), &Operations::activate, fskit::FSTaskOptions{});
  EXPECT_FALSE(error) << describe(error);
  return root;
}

ItemAndName VolumeDriver::lookup(const fskit::FSItemPtr& directory, const std::string& name) {
  return lookup(directory, fskit::FSFileName::fromString(name));
}

ItemAndName VolumeDriver::lookup(const fskit::FSItemPtr& directory, const fskit::FSFileName& name) {
  return std::make_from_tuple<ItemAndName>(
      replyOf(operations(), &Operations::lookupItem, name, directory));
}

AttributesResult VolumeDriver::getAttributes(const fskit::FSItemPtr& item) {
  return std::make_from_tuple<AttributesResult>(
      replyOf(operations(), &Operations::getAttributes, fskit::FSItemGetAttributesRequest{}, item));
}

AttributesResult VolumeDriver::setAttributes(fskit::FSItemSetAttributesRequest& request,
                                             const fskit::FSItemPtr& item) {
  return std::make_from_tuple<AttributesResult>(
      replyOf(operations(), &Operations::setAttributes, request, item));
}

fskit::MaybeError VolumeDriver::open(const fskit::FSItemPtr& item, uint32_t modes) {
  return errorOf(replyOf(openClose(), &OpenClose::openItem, item, fskit::FSVolumeOpenModes{modes}));
}

fskit::MaybeError VolumeDriver::close(const fskit::FSItemPtr& item, uint32_t keepingModes) {
  return errorOf(
      replyOf(openClose(), &OpenClose::closeItem, item, fskit::FSVolumeOpenModes{keepingModes}));
}

ReadResult VolumeDriver::read(const fskit::FSItemPtr& item, int64_t offset, int64_t length,
                              size_t bufferLength) {
  std::vector<uint8_t> storage(bufferLength, 0xEE);
  fskit::FSMutableFileDataBuffer buffer(storage.data(), storage.size());
  ReadResult result;
  std::tie(result.count, result.error) =
      replyOf(readWrite(), &ReadWrite::read, item, offset, length, buffer);
  if (result.count > 0 && static_cast<size_t>(result.count) <= storage.size()) {
    result.bytes.assign(storage.begin(), storage.begin() + result.count);
  }
  return result;
}

CountResult VolumeDriver::write(const fskit::FSItemPtr& item, int64_t offset,
                                const std::string& bytes) {
  const std::span<const uint8_t> contents(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size());
  return std::make_from_tuple<CountResult>(
      replyOf(readWrite(), &ReadWrite::write, contents, item, offset));
}

fskit::MaybeError VolumeDriver::synchronize(const fskit::FSItemPtr& item) {
  return errorOf(replyOf(readWrite(), &ReadWrite::synchronizeItem, item));
}

ListingResult VolumeDriver::enumerate(const fskit::FSItemPtr& directory,
                                      fskit::FSDirectoryCookie cookie, bool withAttributes,
                                      size_t capacity, fskit::FSDirectoryVerifier verifier) {
  RecordingPacker packer(capacity);
  const fskit::FSItemGetAttributesRequest request;
  ListingResult result;
  std::tie(result.verifier, result.error) =
      replyOf(operations(), &Operations::enumerateDirectory, directory, cookie, verifier,
              withAttributes ? &request : nullptr, packer);
  result.entries = std::move(packer.entries);
  return result;
}

ItemAndName VolumeDriver::create(const fskit::FSItemPtr& directory, const std::string& name,
                                 fskit::FSItemType type) {
  fskit::FSItemSetAttributesRequest attributes;
  attributes.mode = 0600;
  return std::make_from_tuple<ItemAndName>(replyOf(operations(), &Operations::createItem,
                                                   fskit::FSFileName::fromString(name), type,
                                                   directory, attributes));
}

ItemAndName VolumeDriver::createSymbolicLink(const fskit::FSItemPtr& directory,
                                             const fskit::FSFileName& name,
                                             const fskit::FSFileName& target) {
  return std::make_from_tuple<ItemAndName>(replyOf(operations(), &Operations::createSymbolicLink,
                                                   name, directory,
                                                   fskit::FSItemSetAttributesRequest{}, target));
}

ItemAndName VolumeDriver::createSymbolicLink(const fskit::FSItemPtr& directory,
                                             const std::string& name, const std::string& target) {
  return createSymbolicLink(directory, fskit::FSFileName::fromString(name),
                            fskit::FSFileName::fromString(target));
}

NameResult VolumeDriver::readSymbolicLink(const fskit::FSItemPtr& item) {
  return std::make_from_tuple<NameResult>(
      replyOf(operations(), &Operations::readSymbolicLink, item));
}

NameResult VolumeDriver::link(const fskit::FSItemPtr& item, const std::string& name,
                              const fskit::FSItemPtr& directory,
                              const fskit::FSItemSetAttributesRequest& caller) {
  return std::make_from_tuple<NameResult>(replyOf(operations(), &Operations::createLink, item,
                                                  fskit::FSFileName::fromString(name), directory,
                                                  caller));
}

fskit::MaybeError VolumeDriver::remove(const fskit::FSItemPtr& item,
                                       const fskit::FSItemPtr& directory) {
  return errorOf(replyOf(operations(), &Operations::removeItem, item,
                         fskit::FSFileName::fromString("ignored"), directory));
}

NameResult VolumeDriver::rename(const fskit::FSItemPtr& item,
                                const fskit::FSItemPtr& destinationDirectory,
                                const std::string& destinationName,
                                const fskit::FSItemPtr& overItem) {
  return std::make_from_tuple<NameResult>(
      replyOf(operations(), &Operations::renameItem, item, fskit::FSItemPtr{},
              fskit::FSFileName::fromString("ignored"),
              fskit::FSFileName::fromString(destinationName), destinationDirectory, overItem));
}

fskit::MaybeError VolumeDriver::mount() {
  return errorOf(replyOf(operations(), &Operations::mount, fskit::FSTaskOptions{}));
}

fskit::MaybeError VolumeDriver::synchronize() {
  return errorOf(replyOf(operations(), &Operations::synchronize, fskit::FSSyncFlags::wait));
}

fskit::MaybeError VolumeDriver::deactivate() {
  return errorOf(replyOf(operations(), &Operations::deactivate, fskit::FSDeactivateOptions{}));
}

void VolumeDriver::unmount() { replyOf(operations(), &Operations::unmount); }

fskit::FSItemPtr VolumeDriver::fileItem(const std::string& path, int64_t size) {
  return std::make_shared<VantuItem>(path, VantuItem::identifierForPath(path), false, size,
                                     std::nullopt);
}

fskit::FSItemPtr VolumeDriver::directoryItem(const std::string& path) {
  return std::make_shared<VantuItem>(path, VantuItem::identifierForPath(path), true, 0,
                                     std::nullopt);
}

std::filesystem::path NodeHelperDirectory::helperScript() {
  return std::filesystem::path(VANTUFS_SOURCE_DIR) / "helpers" / "directory-helper.js";
}

NodeHelperDirectory::NodeHelperDirectory(std::filesystem::path script,
                                         std::optional<std::string> extensions) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantu-volume-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  // The helper's own state lies beside the served tree, never in it.
  home_ = root_.string() + "-home";
  std::filesystem::create_directory(home_);
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  environment["VANTU_DRIVE_ID"] = "volume-tests";
  environment["VANTU_HOME"] = home_.string();
  environment["VANTU_REPO_ROOT"] = root_.string();
  environment.erase("VANTU_HELPER_EXTENSIONS");
  if (extensions) environment["VANTU_HELPER_EXTENSIONS"] = *extensions;
  client_ = std::make_shared<HelperClient>(script.string(), environment);
  client_->start();
  offered_ = results::extensions(client_->ping());
}

NodeHelperDirectory::~NodeHelperDirectory() {
  try {
    client_->stop();
  } catch (...) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
  std::filesystem::remove_all(home_, ignored);
}

std::filesystem::path NodeHelperDirectory::local(const std::string& helperPath) const {
  return root_ / std::filesystem::path(helperPath).relative_path();
}

void NodeHelperDirectory::writeFile(const std::string& helperPath, const std::string& bytes) const {
  std::ofstream out(local(helperPath), std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string NodeHelperDirectory::readFile(const std::string& helperPath) const {
  std::ifstream in(local(helperPath), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string describe(const fskit::MaybeError& error) {
  if (!error) return "no error";
  return error->domain() + " " + std::to_string(error->code()) + " (" + error->what() + ")";
}

}  // namespace vantu::testing
