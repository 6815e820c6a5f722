// Drives a started helper through every operation of the base protocol and of each extension it
// offers, and records in a CheckReport whether each reliance holds. Requests are written as
// vantufs writes them (ids counting from "1", the ping first). A writable helper is checked in a
// directory "/check" the checks make (it must not exist); a read-only one (the report says which)
// on the tree it serves, which the checks walk and read, and change nothing in. Used by one
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "HelperCheck/CheckReport.h"
#include "HelperCheck/HelperSession.h"
#include "VantuFSAdapter/HelperRequest.h"
#include "VantuFSAdapter/ProtocolRecords.h"

namespace vantu::helpercheck {

class HelperChecker {
 public:
  HelperChecker(HelperSession& session, CheckReport& report);

  // Runs every check, then closes the helper's input and checks its exit.
  void run();

 private:
  // Thrown when the helper stopped answering: what is left cannot be checked.
  struct Stopped {};

  // One exchange, its framing checked (answer in time, decodable, its id, no stray lines, code
  // names). `extraMembers` are written into the request as they are, each ending in ",".
  // Throws Stopped when no answer came.
  Exchange ask(HelperRequest request, std::string_view extraMembers = {},
               std::span<const uint8_t> rawBytes = {});

  // What a failure report shows of a line, and of an exchange's answer.
  static std::string excerpt(std::string_view line);
  static std::string got(const Exchange& exchange);
  void fail(Reliance reliance, const Exchange& exchange, std::string expected);
  // The same for the last exchange.
  void failLast(Reliance reliance, std::string expected);

  // The answer when it is a success; otherwise the failure of `reliance` is recorded.
  const HelperResponse* succeeded(const Exchange& exchange, Reliance reliance);
  // Records whether the answer is a failure with exactly this code.
  bool failsWith(const Exchange& exchange, Reliance reliance, std::string_view code);

  // Typed steps, each recording a failure of `reliance` when it does not succeed.
  std::optional<int64_t> open(const std::string& path, std::vector<std::string> flags,
                              Reliance reliance, std::string_view extraMembers = {});
  std::optional<VantuFileStat> getattr(const std::string& path, Reliance reliance);
  std::optional<JSONValue> getattrValue(const std::string& path, Reliance reliance);
  std::optional<std::vector<VantuDirEntry>> readdir(const std::string& path, Reliance reliance);
  // True when getattr of path fails (its code is checked to be ENOENT); a failure of `reliance`
  // when the item is still there.
  bool gone(const std::string& path, Reliance reliance);
  std::optional<std::vector<uint8_t>> read(int64_t handle, int64_t offset, int64_t length,
                                           Reliance reliance);
  bool write(int64_t handle, int64_t offset, std::span<const uint8_t> bytes, Reliance reliance);
  bool simple(HelperRequest request, Reliance reliance);  // an operation that returns nothing
  // An attribute's value, and an item's attribute names.
  std::optional<std::vector<uint8_t>> getxattr(const std::string& path, const std::string& name,
                                               Reliance reliance);
  std::optional<std::vector<std::string>> listxattr(const std::string& path, Reliance reliance);
  void release(int64_t handle);
  // A new file holding `bytes`, made by open, write and release.
  bool makeFile(const std::string& path, std::span<const uint8_t> bytes, Reliance reliance);
  // The file's whole contents through a new read handle.
  std::optional<std::vector<uint8_t>> contents(const std::string& path, Reliance reliance);
  // Records whether `got` equals `expected`, for the read that gave it.
  void compareBytes(Reliance reliance, const std::string& what, std::span<const uint8_t> got,
                    std::span<const uint8_t> expected);

  void runWritable();
  void checkPing();
  void checkStatfs();
  void checkDirectories();
  void checkFileData();
  void checkLargeBlock();
  void checkOpenFlags();
  void checkListing();
  void checkNames();
  void checkRenames();
  void checkRemovals();
  void checkAttributes();
  void checkErrors();
  void checkTruncate();
  void checkSpace(const JSONValue& statfsResult);
  void checkMode();
  void checkSymlinks();
  void checkLinks();
  void checkLinkTime(const std::string& link);
  void checkBinaryData();
  // The reads with "binary" of `reader`, open on a file of `fileSize` bytes that starts with
  // `bytes` (at most 1 MiB), and a failed read and write with raw bytes.
  void checkBinaryReads(int64_t reader, std::span<const uint8_t> bytes, int64_t fileSize);
  void checkExclusive();
  void checkOpenRecord();
  void checkSharedDescriptors();
  void checkSetattr();
  void checkConcurrent();
  // The flights on the file at `path`, which holds `bytes`.
  void checkConcurrentOn(const std::string& path, std::span<const uint8_t> bytes);
  struct FlightFile {
    const std::string& path;
    std::span<const uint8_t> bytes;
    int64_t handle;  // open for reading
  };
  // `count` reads and getattrs of `file`, at most `window` unanswered; records `reliance` and
  // concurrentEachOnce.
  void checkFlight(Reliance reliance, size_t count, size_t window, const FlightFile& file);
  void checkOwner();
  void checkTimes();
  void checkXattr();
  void checkExit();

  // The run of a read-only helper, and its parts: what the walk of the tree found, then the
  // read path on it and every change refused.
  struct Walked {
    std::vector<VantuDirEntry> files;
    std::vector<VantuDirEntry> directories;
    std::vector<VantuDirEntry> links;
    std::string missing;  // a name in "/" that nothing has
  };
  // A file read whole, kept for the checks of binary-data and concurrent.
  struct ReadFile {
    std::string path;
    std::vector<uint8_t> bytes;
  };
  void runReadOnly();
  Walked walkTree();
  void checkListedRecords(const std::vector<VantuDirEntry>& entries);
  std::optional<ReadFile> checkFileReads(const std::vector<VantuDirEntry>& files);
  void checkListedLinks(const Walked& walked);
  void checkReadOnlyErrors(const Walked& walked);
  void checkReadOnlyAttributes(const Walked& walked);
  void checkChangesRefused(const Walked& walked);

  HelperSession& session_;
  CheckReport& report_;
  int64_t nextId_ = 1;
  int64_t concurrency_ = 0;  // what the ping offers with "concurrent", 0 if nothing usable
  bool stopped_ = false;
  // The last exchange as a report shows it, and the last read request, for a report on bytes.
  CheckReport::Failure last_;
  std::string lastReadSent_;
};

}  // namespace vantu::helpercheck
