// The typed helper operations: each fills one request, runs the exchange and reads the answer
// outside the request lock.
#include <algorithm>
#include <cstring>

#include "Platform/DarwinErrno.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/Base64.h"
#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSAdapter/ISO8601DateFormatter.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace vantu {
namespace {

HelperRequest request(std::string op) {
  HelperRequest request;
  request.op = std::move(op);
  return request;
}

HelperRequest pathRequest(std::string op, const std::string& path) {
  HelperRequest pathRequest = request(std::move(op));
  pathRequest.path = path;
  return pathRequest;
}

HelperRequest handleRequest(std::string op, int64_t handle) {
  HelperRequest handleRequest = request(std::move(op));
  handleRequest.handle = handle;
  return handleRequest;
}

// Without a caller, uid and gid stay as they were, so the request names no user for the creation.
void addCaller(HelperRequest& request, const std::optional<VantuCaller>& caller) {
  if (!caller) return;
  request.uid = caller->uid;
  request.gid = caller->gid;
}

HelperRequest attributeRequest(std::string op, const std::string& path, const std::string& name) {
  HelperRequest attributeRequest = pathRequest(std::move(op), path);
  attributeRequest.name = name;
  return attributeRequest;
}

// Called from inside read()'s readResult callback, so the error is reported together with the
// answer before the caller sees it. It stands for absent data and for Base64 that does not decode
// alike.
[[noreturn]] void missingData() {
  throw AdapterError::protocolError("read response missing dataBase64");
}

}  // namespace

// Runs `read` over an answer that has already arrived. An AdapterError from it is reported with
// the operation, the answer's id and its line, then rethrown unchanged; exceptions of other types
// pass through without a report. Parsing belongs inside the callback, since a throw outside it
// goes unreported here.
template <typename Read>
auto HelperClient::readResult(std::string_view op, const HelperResponse& response,
                              Read read) const {
  try {
    return read();
  } catch (const AdapterError& error) {
    // The line can be absent, for instance after listDirectory has dropped it; the report then
    // gets an empty excerpt.
    reportProtocolError(op, response.id, error.message(),
                        response.line ? std::string_view(*response.line) : std::string_view());
    throw;
  }
}

VantuStatFS HelperClient::statfs() {
  const HelperResponse response = exchange(request("statfs"));
  return readResult("statfs", response, [&] { return results::statFS(response.result); });
}

// Expands the packed listing into one vector; a caller that can work with the packed form spares
// that memory by using listDirectory.
std::vector<VantuDirEntry> HelperClient::readdir(const std::string& path) {
  return listDirectory(path).take();
}

PackedDirEntries HelperClient::listDirectory(const std::string& path) {
  // The answer is read straight into records: its value tree would be the largest thing in
  // memory, some 1 KB an entry.
  HelperResponse response = [&] {
    // The scope lives only as long as this lambda, so it covers the exchange and ends before the
    // answer is interpreted below.
    const json::ListingScope listing;
    return exchange(pathRequest("readdir", path));
  }();
  return readResult("readdir", response, [&] {
    // An answer without a listing falls through to the ordinary value tree, whose entries are then
    // packed, so both ways return the same type. A listing that carries an error keeps its line,
    // because the report in readResult still needs it.
    if (response.listing) {
      // The line is no longer needed once its records have been read from it; dropped before
      // they are expanded, so that the two are never held together.
      if (!response.listing->error) response.line.reset();
      return results::listing(std::move(*response.listing));
    }
    return PackedDirEntries::of(results::dirEntries(response.result));
  });
}

VantuFileStat HelperClient::getattr(const std::string& path) {
  const HelperResponse response = exchange(pathRequest("getattr", path));
  return readResult("getattr", response, [&] { return results::getattr(response.result); });
}

// Uses answerOf instead of exchange to look at a failed answer itself. Only a POSIX ENOENT becomes
// nullopt, with the error handed over in `missing`; every other failure is thrown. `missing` is
// left untouched unless nullopt is returned.
std::optional<VantuFileStat> HelperClient::getattrIfPresent(const std::string& path,
                                                            platform::ErrorObject& missing) {
  HelperRequest getattrRequest = pathRequest("getattr", path);
  HelperResponse response = answerOf(getattrRequest, limits_.request);
  if (!response.ok) {
    platform::ErrorObject error = response.error->posixError();
    if (!error.isPOSIX() || error.code() != platform::darwin::kENOENT) throw error;
    missing = std::move(error);
    return std::nullopt;
  }
  return readResult("getattr", response, [&] { return results::getattr(response.result); });
}

int64_t HelperClient::open(const std::string& path, const std::vector<std::string>& flags,
                           std::optional<uint32_t> mode, std::optional<VantuCaller> caller) {
  return openFile(path, flags, mode, caller).handle;
}

// The handle is read before the try block: if that fails there is no handle to give back. From
// then on, any exception releases the handle first and then goes on to the caller.
HelperClient::OpenedFile HelperClient::openFile(const std::string& path,
                                                const std::vector<std::string>& flags,
                                                std::optional<uint32_t> mode,
                                                std::optional<VantuCaller> caller) {
  HelperRequest openRequest = pathRequest("open", path);
  openRequest.flags = flags;
  if (mode) openRequest.mode = *mode;
  addCaller(openRequest, caller);
  const HelperResponse response = exchange(std::move(openRequest));
  const int64_t handle =
      readResult("open", response, [&] { return results::handle(response.result); });
  try {
    // The record is read through readResult, so a malformed one is reported as a protocol error
    // before the catch below gives the handle back.
    OpenedFile opened{
        handle,
        readResult("open", response, [&] { return results::openedRecord(response.result); }),
        std::nullopt};
    // The descriptor is looked for only when the helper offered the extension; otherwise it stays
    // nullopt and the caller has just the handle.
    if (extensions_.sharedDescriptors)
      opened.descriptor = results::openedDescriptor(response.result);
    return opened;
  } catch (...) {
    // The helper has opened the file: its handle goes back, or the helper would hold the file
    // open for good. What the release meets, if anything, is less to the point than why.
    try {
      // A failure here is swallowed so that the `throw;` below still rethrows the exception that
      // led here.
      release(handle);
    } catch (...) {
    }
    throw;
  }
}

// Returns how many bytes were put into `into`, which may be fewer than `length`. The binaryData
// extension decides between raw bytes and Base64 text; `length` goes to the helper either way,
// while the size of `into` bounds what is copied from Base64.
size_t HelperClient::read(int64_t handle, int64_t offset, int64_t length, std::span<uint8_t> into) {
  HelperRequest readRequest = handleRequest("read", handle);
  readRequest.offset = offset;
  readRequest.length = length;
  if (extensions_.binaryData) {
    // The bytes arrive raw after the answer line, read straight into `into` under the lock.
    readRequest.binary = true;
    // `raw` is both the destination and the result: the exchange fills `into` through it and
    // leaves the count in `copied`, so the returned response is not needed.
    RawAnswer raw{into};
    exchange(std::move(readRequest), limits_.request, &raw);
    return raw.copied;
  }
  const HelperResponse response = exchange(std::move(readRequest));
  return readResult("read", response, [&] {
    if (!response.dataBase64) missingData();
    // The length is worked out before anything is written, so the decoder can write straight into
    // the caller's buffer when the data fits. Text of four characters without padding gives 3
    // bytes, for example.
    std::optional<size_t> decodedLength = base64::decodedLength(*response.dataBase64);
    if (!decodedLength) missingData();
    if (*decodedLength <= into.size()) {
      if (!base64::decode(*response.dataBase64, into.data())) missingData();
      return *decodedLength;
    }
    // More than the caller has room for: the whole text is still checked before any is used.
    std::optional<std::vector<uint8_t>> bytes = base64::decode(*response.dataBase64);
    // With room for 4 bytes and an answer of 10, all 10 are decoded here, the first 4 are copied
    // and 4 is returned. Text that fails to decode leaves `into` unwritten on this path.
    if (!bytes) missingData();
    std::memcpy(into.data(), bytes->data(), into.size());
    return into.size();
  });
}

// Exactly one of `data` and `dataBase64` is set, by the same extension flag that read() goes by,
// so the two directions always use the same encoding.
void HelperClient::write(int64_t handle, int64_t offset, std::span<const uint8_t> data) {
  HelperRequest writeRequest = handleRequest("write", handle);
  writeRequest.offset = offset;
  if (extensions_.binaryData) {
    writeRequest.data = data;
  } else {
    writeRequest.dataBase64 = data;
  }
  exchange(std::move(writeRequest));
}

void HelperClient::flush(int64_t handle) { exchange(handleRequest("flush", handle)); }

// Also called by openFile to give back a handle whose answer could not be read to the end.
void HelperClient::release(int64_t handle) { exchange(handleRequest("release", handle)); }

// A nullopt result means that no record came back, not that the directory is missing: a refusal by
// the helper arrives as an exception.
std::optional<VantuFileStat> HelperClient::mkdir(const std::string& path,
                                                 std::optional<uint32_t> mode,
                                                 std::optional<VantuCaller> caller) {
  HelperRequest mkdirRequest = pathRequest("mkdir", path);
  if (mode) mkdirRequest.mode = *mode;
  addCaller(mkdirRequest, caller);
  const HelperResponse response = exchange(std::move(mkdirRequest));
  // The record is read only from a helper that offered setattr; any result from another helper is
  // ignored. An answer that fails to parse below throws although the helper has already answered
  // the request.
  if (!extensions_.setattr) return std::nullopt;
  return readResult("mkdir", response, [&] { return results::openedRecord(response.result); });
}

void HelperClient::unlink(const std::string& path) { exchange(pathRequest("unlink", path)); }

// Built from request() rather than pathRequest(), since the two names travel in oldPath and
// newPath and `path` is not set.
void HelperClient::rename(const std::string& oldPath, const std::string& newPath) {
  HelperRequest renameRequest = request("rename");
  renameRequest.oldPath = oldPath;
  renameRequest.newPath = newPath;
  exchange(std::move(renameRequest));
}

void HelperClient::truncate(const std::string& path, int64_t size) {
  HelperRequest truncateRequest = pathRequest("truncate", path);
  truncateRequest.size = size;
  exchange(std::move(truncateRequest));
}

// `path` is where the link is made and `target` is sent exactly as given; nothing here resolves or
// checks it.
void HelperClient::symlink(const std::string& path, const std::string& target,
                           std::optional<VantuCaller> caller) {
  HelperRequest symlinkRequest = pathRequest("symlink", path);
  symlinkRequest.target = target;
  addCaller(symlinkRequest, caller);
  exchange(std::move(symlinkRequest));
}

void HelperClient::link(const std::string& path, const std::string& target,
                        std::optional<VantuCaller> caller) {
  HelperRequest linkRequest = pathRequest("link", path);
  linkRequest.target = target;
  addCaller(linkRequest, caller);
  exchange(std::move(linkRequest));
}

std::string HelperClient::readlink(const std::string& path) {
  const HelperResponse response = exchange(pathRequest("readlink", path));
  return readResult("readlink", response, [&] { return results::linkTarget(response.result); });
}

std::vector<uint8_t> HelperClient::getxattr(const std::string& path, const std::string& name) {
  const HelperResponse response = exchange(attributeRequest("getxattr", path, name));
  return readResult("getxattr", response, [&] { return results::attributeValue(response.result); });
}

std::vector<std::string> HelperClient::listxattr(const std::string& path) {
  const HelperResponse response = exchange(pathRequest("listxattr", path));
  return readResult("listxattr", response,
                    [&] { return results::attributeNames(response.result); });
}

// The mode travels in `flags`, the field that open also uses. An empty list stands for create or
// replace, so that case assigns one explicitly.
void HelperClient::setxattr(const std::string& path, const std::string& name,
                            std::span<const uint8_t> value, XattrSetMode mode) {
  HelperRequest setRequest = attributeRequest("setxattr", path, name);
  // The value goes as Base64 whether or not the helper offered binaryData; that flag affects only
  // read() and write().
  setRequest.valueBase64 = value;
  switch (mode) {
    case XattrSetMode::createOrReplace:
      setRequest.flags = std::vector<std::string>{};
      break;
    case XattrSetMode::create:
      setRequest.flags = std::vector<std::string>{"create"};
      break;
    case XattrSetMode::replace:
      setRequest.flags = std::vector<std::string>{"replace"};
      break;
  }
  exchange(std::move(setRequest));
}

void HelperClient::removexattr(const std::string& path, const std::string& name) {
  exchange(attributeRequest("removexattr", path, name));
}

// The mode is sent as it comes, without masking; a caller that holds a full st_mode has to strip
// the file type bits itself.
void HelperClient::chmod(const std::string& path, int64_t mode) {
  HelperRequest chmodRequest = pathRequest("chmod", path);
  chmodRequest.mode = mode;
  exchange(std::move(chmodRequest));
}

void HelperClient::utimes(const std::string& path, Date mtime) {
  utimes(path, mtime, std::nullopt);
}

// Every time this client sends passes through here, so utimes and setattr agree on precision.
// Without the nanoseconds extension the formatter's plain string form is used.
std::string HelperClient::dateText(Date date) const {
  return extensions_.nanoseconds ? vantuFs().nanosecondString(date) : vantuFs().string(date);
}

// A time that is nullopt is left out of the request rather than sent as some default. With both
// missing, the exchange still takes place.
void HelperClient::utimes(const std::string& path, std::optional<Date> mtime,
                          std::optional<Date> atime) {
  HelperRequest utimesRequest = pathRequest("utimes", path);
  if (mtime) utimesRequest.mtime = dateText(*mtime);
  if (atime) utimesRequest.atime = dateText(*atime);
  exchange(std::move(utimesRequest));
}

// Sends all changes in one request, leaving out ids and times that are not set. The result is the
// record after the change, or nullopt when the answer holds none that can be used; the caller then
// has to ask with getattr if it needs one.
std::optional<VantuFileStat> HelperClient::setattr(const std::string& path,
                                                   const AttributeChange& change) {
  HelperRequest setRequest = pathRequest("setattr", path);
  setRequest.size = change.size;
  setRequest.mode = change.mode;
  if (change.uid) setRequest.uid = *change.uid;
  if (change.gid) setRequest.gid = *change.gid;
  if (change.mtime) setRequest.mtime = dateText(*change.mtime);
  if (change.atime) setRequest.atime = dateText(*change.atime);
  const HelperResponse response = exchange(std::move(setRequest));
  return readResult("setattr", response, [&]() -> std::optional<VantuFileStat> {
    // An answer without an object is accepted as success without a record, while an object that
    // fileStat cannot read is reported and thrown as a protocol error.
    if (!response.result || response.result->asObject() == nullptr) return std::nullopt;
    VantuFileStat record = results::fileStat(*response.result);
    // A record for another path must not be taken for this file's attributes: asked about "/a" and
    // answered with "/b", this gives nullopt and no error.
    if (record.path != path) return std::nullopt;
    return record;
  });
}

// The uid and gid fields that name the creating user in addCaller carry the new owner here. An id
// that is nullopt is not set, so a change of group alone sends only gid.
void HelperClient::chown(const std::string& path, std::optional<uint32_t> uid,
                         std::optional<uint32_t> gid) {
  HelperRequest chownRequest = pathRequest("chown", path);
  if (uid) chownRequest.uid = *uid;
  if (gid) chownRequest.gid = *gid;
  exchange(std::move(chownRequest));
}

}  // namespace vantu
