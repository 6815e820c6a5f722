/*
 * Lets tests call a volume's operations like plain functions and puts a real directory behind the
 * volume. A driver method passes a reply handler that captures local variables by reference, runs
 * the operation and returns what the handler stored, so the reply has to come before the operation
 * returns. The directory side creates a temporary folder, starts a helper script on it and pings
 * it; the resulting client and offered extensions are what makeVolume takes. Tests can reach the
 * same folder directly, to prepare files or to see what the volume wrote.
 */
#include "Tests/Extension/VolumeHarness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "VantuFSAdapter/ResultParsing.h"

// Has to stand at global scope: declared inside the namespace it would name a different variable,
// which nothing defines.
extern char** environ;

namespace vantu::testing {
namespace {

// Counts the calls of a reply handler; the driver checks for exactly one after each operation.
class ReplyCount {
 public:
  explicit ReplyCount(const char* operation) : operation_(operation) {}
  // Runs when the driver method returns, so an operation that has not replied by then fails with
  // "openItem replied 0 times", and a double reply with 2. The counter is declared before the
  // other locals of a driver method and is thus destroyed after them.
  ~ReplyCount() { EXPECT_EQ(calls, 1) << operation_ << " replied " << calls << " times"; }
  int calls = 0;

 private:
  // Kept as a bare pointer, so the text must outlive the counter; the string literals passed here
  // do.
  const char* operation_;
};

}  // namespace

// A null client gives a volume without a helper, and offered is then not used.
std::shared_ptr<VantuVolume> makeVolume(std::shared_ptr<HelperClient> client,
                                        HelperExtensions offered) {
  fskit::FSVolumeIdentifier volumeID{fskit::UUID()};
  if (!client) return std::make_shared<VantuVolume>(volumeID, fskit::FSFileName("vantu"));
  return std::make_shared<VantuVolume>(volumeID, fskit::FSFileName("vantu"), std::move(client),
                                       offered);
}

// Installs its own sink and remembers the one it replaced. Captures must therefore end in the
// reverse order of their creation, or an earlier one's sink would be put back after it has gone
// out of use.
LogCapture::LogCapture() : sink_(std::make_shared<fskit::MemoryLogSink>()) {
  previous_ = fskit::setLogSink(sink_);
}

LogCapture::~LogCapture() { fskit::setLogSink(previous_); }

std::vector<std::string> LogCapture::volumeMessages() const { return sink_->messages("Volume"); }

// Answers false once capacity_ entries are held, and the refused entry is not recorded. With a
// capacity of 2 the third call is refused; with 0 the first one is.
bool RecordingPacker::packEntry(const fskit::FSFileName& name, fskit::FSItemType itemType,
                                fskit::FSItemIdentifier itemID, fskit::FSDirectoryCookie nextCookie,
                                const fskit::FSItemAttributes* attributes) {
  if (entries.size() >= capacity_) return false;
  // The attributes are copied out of the pointer, which need not stay valid after the call. Null
  // becomes an empty optional, so a test can tell that none were passed.
  entries.push_back({name.data(), itemType, itemID, nextCookie,
                     attributes ? std::optional(*attributes) : std::nullopt});
  return true;
}

VolumeDriver::VolumeDriver(std::shared_ptr<VantuVolume> volume) : volume_(std::move(volume)) {}

// Activates the volume to obtain its root, so each call is another activation.
fskit::FSItemPtr VolumeDriver::root() {
  ReplyCount count("activate");
  fskit::FSItemPtr root;
  operations().activate({}, [&](fskit::FSItemPtr item, fskit::MaybeError error) {
    ++count.calls;
    // An activation error fails the test but does not stop it; the caller then gets whatever item
    // came with the reply, possibly null.
    EXPECT_FALSE(error) << describe(error);
    root = std::move(item);
  });
  return root;
}

ItemAndName VolumeDriver::lookup(const fskit::FSItemPtr& directory, const std::string& name) {
  return lookup(directory, fskit::FSFileName::fromString(name));
}

// Takes the name as the volume would receive it, which lets a test pass bytes that are not valid
// text; the string overload above ends here too.
ItemAndName VolumeDriver::lookup(const fskit::FSItemPtr& directory, const fskit::FSFileName& name) {
  ReplyCount count("lookupItem");
  ItemAndName result;
  operations().lookupItem(name, directory,
                          [&](fskit::FSItemPtr item, std::optional<fskit::FSFileName> foundName,
                              fskit::MaybeError error) {
                            ++count.calls;
                            result = {std::move(item), std::move(foundName), std::move(error)};
                          });
  return result;
}

AttributesResult VolumeDriver::getAttributes(const fskit::FSItemPtr& item) {
  ReplyCount count("getAttributes");
  AttributesResult result;
  operations().getAttributes(
      {}, item, [&](std::optional<fskit::FSItemAttributes> attributes, fskit::MaybeError error) {
        ++count.calls;
        result = {std::move(attributes), std::move(error)};
      });
  return result;
}

// The request is the caller's own object and not a copy, so whatever the operation changes in it
// can be examined by the test afterwards.
AttributesResult VolumeDriver::setAttributes(fskit::FSItemSetAttributesRequest& request,
                                             const fskit::FSItemPtr& item) {
  ReplyCount count("setAttributes");
  AttributesResult result;
  operations().setAttributes(
      request, item,
      [&](std::optional<fskit::FSItemAttributes> attributes, fskit::MaybeError error) {
        ++count.calls;
        result = {std::move(attributes), std::move(error)};
      });
  return result;
}

// The modes are raw flag bits, wrapped unchecked, so tests can also pass combinations that make
// little sense.
fskit::MaybeError VolumeDriver::open(const fskit::FSItemPtr& item, uint32_t modes) {
  ReplyCount count("openItem");
  fskit::MaybeError result;
  openClose().openItem(item, {modes}, [&](fskit::MaybeError error) {
    ++count.calls;
    result = std::move(error);
  });
  return result;
}

fskit::MaybeError VolumeDriver::close(const fskit::FSItemPtr& item, uint32_t keepingModes) {
  ReplyCount count("closeItem");
  fskit::MaybeError result;
  openClose().closeItem(item, {keepingModes}, [&](fskit::MaybeError error) {
    ++count.calls;
    result = std::move(error);
  });
  return result;
}

// length is what the volume is asked for and bufferLength what it has room for. They are separate
// so that a test can ask for more than the buffer holds.
ReadResult VolumeDriver::read(const fskit::FSItemPtr& item, int64_t offset, int64_t length,
                              size_t bufferLength) {
  ReplyCount count("read");
  // Filled with 0xEE rather than zeros, so bytes that were counted but never written stand out
  // from real zero bytes.
  std::vector<uint8_t> storage(bufferLength, 0xEE);
  fskit::FSMutableFileDataBuffer buffer(storage.data(), storage.size());
  ReadResult result;
  readWrite().read(item, offset, length, buffer, [&](int64_t byteCount, fskit::MaybeError error) {
    ++count.calls;
    result.count = byteCount;
    result.error = std::move(error);
  });
  // The bytes are copied only if the count fits the buffer. A reply of 5 for a 4-byte buffer
  // leaves bytes empty but keeps count at 5 for the test to see. Testing for above 0 first keeps a
  // negative count from turning into a huge size_t.
  if (result.count > 0 && static_cast<size_t>(result.count) <= storage.size()) {
    result.bytes.assign(storage.begin(), storage.begin() + result.count);
  }
  return result;
}

CountResult VolumeDriver::write(const fskit::FSItemPtr& item, int64_t offset,
                                const std::string& bytes) {
  ReplyCount count("write");
  CountResult result;
  // Views the caller's string without copying it, valid for the duration of the call. The length
  // comes from size(), so zero bytes inside the string are written too.
  const std::span<const uint8_t> contents(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size());
  readWrite().write(contents, item, offset, [&](int64_t byteCount, fskit::MaybeError error) {
    ++count.calls;
    result = {byteCount, std::move(error)};
  });
  return result;
}

ListingResult VolumeDriver::enumerate(const fskit::FSItemPtr& directory,
                                      fskit::FSDirectoryCookie cookie, bool withAttributes,
                                      size_t capacity, fskit::FSDirectoryVerifier verifier) {
  ReplyCount count("enumerateDirectory");
  RecordingPacker packer(capacity);
  const fskit::FSItemGetAttributesRequest request;
  ListingResult result;
  // Whether attributes are wanted is told by the pointer alone: null asks for none, while an empty
  // request asks for entries with attributes.
  operations().enumerateDirectory(directory, cookie, verifier, withAttributes ? &request : nullptr,
                                  packer,
                                  [&](fskit::FSDirectoryVerifier replied, fskit::MaybeError error) {
                                    ++count.calls;
                                    result.verifier = replied;
                                    result.error = std::move(error);
                                  });
  // Taken after the call, once the packer has been filled. Entries packed before an error are kept
  // beside that error.
  result.entries = std::move(packer.entries);
  return result;
}

ItemAndName VolumeDriver::create(const fskit::FSItemPtr& directory, const std::string& name,
                                 fskit::FSItemType type) {
  ReplyCount count("createItem");
  ItemAndName result;
  fskit::FSItemSetAttributesRequest attributes;
  // Read and write for the owner alone; tests that need another mode have to set it afterwards.
  attributes.mode = 0600;
  operations().createItem(fskit::FSFileName::fromString(name), type, directory, attributes,
                          [&](fskit::FSItemPtr item, std::optional<fskit::FSFileName> createdName,
                              fskit::MaybeError error) {
                            ++count.calls;
                            result = {std::move(item), std::move(createdName), std::move(error)};
                          });
  return result;
}

ItemAndName VolumeDriver::createSymbolicLink(const fskit::FSItemPtr& directory,
                                             const fskit::FSFileName& name,
                                             const fskit::FSFileName& target) {
  ReplyCount count("createSymbolicLink");
  ItemAndName result;
  operations().createSymbolicLink(
      name, directory, fskit::FSItemSetAttributesRequest{}, target,
      [&](fskit::FSItemPtr item, std::optional<fskit::FSFileName> createdName,
          fskit::MaybeError error) {
        ++count.calls;
        result = {std::move(item), std::move(createdName), std::move(error)};
      });
  return result;
}

ItemAndName VolumeDriver::createSymbolicLink(const fskit::FSItemPtr& directory,
                                             const std::string& name, const std::string& target) {
  return createSymbolicLink(directory, fskit::FSFileName::fromString(name),
                            fskit::FSFileName::fromString(target));
}

NameResult VolumeDriver::readSymbolicLink(const fskit::FSItemPtr& item) {
  ReplyCount count("readSymbolicLink");
  NameResult result;
  operations().readSymbolicLink(
      item, [&](std::optional<fskit::FSFileName> name, fskit::MaybeError error) {
        ++count.calls;
        result = {std::move(name), std::move(error)};
      });
  return result;
}

// The name passed along has nothing to do with the item. A volume that went by the name instead of
// the item would miss the entry to be removed.
fskit::MaybeError VolumeDriver::remove(const fskit::FSItemPtr& item,
                                       const fskit::FSItemPtr& directory) {
  ReplyCount count("removeItem");
  fskit::MaybeError result;
  operations().removeItem(item, fskit::FSFileName::fromString("ignored"), directory,
                          [&](fskit::MaybeError error) {
                            ++count.calls;
                            result = std::move(error);
                          });
  return result;
}

// The source directory is null and the old name is unrelated to the item, so the volume has to
// find the source from the item itself. The destination and overItem are passed through as given.
NameResult VolumeDriver::rename(const fskit::FSItemPtr& item,
                                const fskit::FSItemPtr& destinationDirectory,
                                const std::string& destinationName,
                                const fskit::FSItemPtr& overItem) {
  ReplyCount count("renameItem");
  NameResult result;
  operations().renameItem(item, nullptr, fskit::FSFileName::fromString("ignored"),
                          fskit::FSFileName::fromString(destinationName), destinationDirectory,
                          overItem,
                          [&](std::optional<fskit::FSFileName> name, fskit::MaybeError error) {
                            ++count.calls;
                            result = {std::move(name), std::move(error)};
                          });
  return result;
}

fskit::MaybeError VolumeDriver::mount() {
  ReplyCount count("mount");
  fskit::MaybeError result;
  operations().mount({}, [&](fskit::MaybeError error) {
    ++count.calls;
    result = std::move(error);
  });
  return result;
}

fskit::MaybeError VolumeDriver::synchronize() {
  ReplyCount count("synchronize");
  fskit::MaybeError result;
  operations().synchronize(fskit::FSSyncFlags::wait, [&](fskit::MaybeError error) {
    ++count.calls;
    result = std::move(error);
  });
  return result;
}

fskit::MaybeError VolumeDriver::deactivate() {
  ReplyCount count("deactivate");
  fskit::MaybeError result;
  operations().deactivate({}, [&](fskit::MaybeError error) {
    ++count.calls;
    result = std::move(error);
  });
  return result;
}

// This reply carries no error, so there is nothing to return and the check is that it comes once.
void VolumeDriver::unmount() {
  ReplyCount count("unmount");
  operations().unmount([&] { ++count.calls; });
}

// Makes an item without a lookup, so the path may name something that does not exist and the size
// may differ from the file's. The identifier is derived from the path, so equal paths give equal
// identifiers.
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

// The order matters: the folder must exist before its path goes into the environment, the
// environment must be complete before the client is built from it, and the client must be started
// before it is pinged.
NodeHelperDirectory::NodeHelperDirectory(std::filesystem::path script,
                                         std::optional<std::string> extensions) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantu-volume-XXXXXX").string();
  // mkdtemp creates the folder and overwrites the X's in place, so pattern holds the real path
  // only after this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  std::map<std::string, std::string> environment;
  // Starts from the test process's own environment, so that settings such as PATH are part of what
  // the client is given.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    // Splits at the first '=' because values may contain more: "A=b=c" gives A the value "b=c".
    // Text without one is skipped.
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  environment["VANTU_DRIVE_ID"] = "volume-tests";
  environment["VANTU_HOME"] = root_.string();
  environment["VANTU_REPO_ROOT"] = root_.string();
  // Removed first, so that a value inherited from the shell cannot change a test. No extensions
  // then means that the variable is absent, whereas an empty string sets it to empty.
  environment.erase("VANTU_HELPER_EXTENSIONS");
  if (extensions) environment["VANTU_HELPER_EXTENSIONS"] = *extensions;
  client_ = std::make_shared<HelperClient>(script.string(), environment);
  client_->start();
  // What the helper offers is read from its ping answer, not from the extensions argument, so a
  // volume built with it goes by what the helper really announced.
  offered_ = results::extensions(client_->ping());
}

NodeHelperDirectory::~NodeHelperDirectory() {
  // An exception leaving a destructor would end the whole test program. The stop comes before the
  // removal, so the helper is not still working in the folder while it is deleted.
  try {
    client_->stop();
  } catch (...) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// Helper paths begin with a slash, and appending an absolute path would discard root_: "/a/b"
// would stay "/a/b" on the real disk. Made relative first, it becomes root_/a/b.
std::filesystem::path NodeHelperDirectory::local(const std::string& helperPath) const {
  return root_ / std::filesystem::path(helperPath).relative_path();
}

// Writes past the helper, replacing earlier contents. The parent folder must already exist, since
// the stream creates none.
void NodeHelperDirectory::writeFile(const std::string& helperPath, const std::string& bytes) const {
  std::ofstream out(local(helperPath), std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so test for existence separately where that matters.
std::string NodeHelperDirectory::readFile(const std::string& helperPath) const {
  std::ifstream in(local(helperPath), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Gives the domain, the code and the message in brackets, in that order, for use in failure
// messages.
std::string describe(const fskit::MaybeError& error) {
  if (!error) return "no error";
  return error->domain() + " " + std::to_string(error->code()) + " (" + error->what() + ")";
}

}  // namespace vantu::testing
