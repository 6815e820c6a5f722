// The run of a read-only helper: the tree it serves is walked and read as programs would read it,
// each listing against the records getattr gives and each file's bytes against each other; then
// every kind of change must be refused (RefusedChanges.cpp).
#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "HelperCheck/HelperChecker.h"
#include "HelperCheck/TestData.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/ISO8601DateFormatter.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace vantu::helpercheck {
namespace {

using R = Reliance;

// How much of a large tree is walked and read: enough to meet every kind of item, not so much
// that a check of a large archive takes long.
constexpr size_t kMostListings = 100;
constexpr size_t kMostCompared = 24;
// Must stay at least 2, because checkFileReads divides by one less than this when it spreads its
// choice.
constexpr size_t kMostFilesRead = 6;
constexpr int64_t kMostBytesRead = 16 << 20;
// The root counts as one of these.
constexpr size_t kMostAttributeItems = 20;

// The root already ends in a slash, so "a" in it is "/a" and not "//a", while "a" in "/dir" is
// "/dir/a".
std::string childPath(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// What is wrong with a listing of `directory`, or "".
std::string listingProblem(const std::string& directory,
                           const std::vector<VantuDirEntry>& entries) {
  std::set<std::string> names;
  for (const VantuDirEntry& entry : entries) {
    const std::string& name = entry.name;
    // A name must be a single path component: a slash, "." or ".." would make the joined path lead
    // to some other item.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return "no entry named \"" + shownLine(name, 60) + "\"";
    }
    if (!names.insert(name).second) return "one entry named " + shownLine(name, 60) + ", not two";
    if (entry.path != childPath(directory, name)) {
      return "\"path\":\"" + shownLine(childPath(directory, name), 100) + "\" for " +
             shownLine(name, 60) + ", not \"" + shownLine(entry.path, 100) + "\"";
    }
  }
  return "";
}

}  // namespace

// The walk comes before the checks that need paths, as these take their items from its lists. The
// largest file read whole is kept and serves as the reference for the binary and concurrent reads.
// Changes are tried last, so that one the helper carried out after all cannot alter the tree under
// the comparisons before it.
void HelperChecker::runReadOnly() {
  checkPing();
  checkStatfs();
  if (const auto root = getattr("/", R::rootIsDirectory)) {
    if (root->isDirectory) {
      report_.held(R::rootIsDirectory);
    } else {
      failLast(R::rootIsDirectory, "a record with \"isDirectory\":true");
    }
    // The root appears in no listing, so its record is turned into an entry and put through the
    // same test as the listed ones.
    checkListedRecords({dirEntryOf(VantuFileStat(*root))});
  }
  const Walked walked = walkTree();
  // The run goes on after this, since listings, links and errors can still be checked; the later
  // steps that need a file test for one themselves.
  if (walked.files.empty()) {
    report_.failed(R::readWholeFile, {"readdir of every directory served", "no file",
                                      "a tree with files to read (serve one with --repo-root)"});
    report_.setStopped("the tree served holds no file");
  }
  std::optional<ReadFile> kept = checkFileReads(walked.files);
  checkListedLinks(walked);
  checkReadOnlyErrors(walked);
  if (report_.offers("xattr")) checkReadOnlyAttributes(walked);
  if (report_.offers("open-record") && !walked.files.empty()) {
    const std::string& path = walked.files.front().path;
    // Sent through ask rather than open, because both the "record" and the "handle" of the same
    // answer are needed.
    const Exchange exchange =
        ask({.op = "open", .path = path, .flags = std::vector<std::string>{"read"}});
    if (const HelperResponse* response = succeeded(exchange, R::openRecordOfFile)) {
      const std::optional<VantuFileStat> record = results::openedRecord(response->result);
      if (record && record->path == path && record->size == walked.files.front().size) {
        report_.held(R::openRecordOfFile);
      } else {
        fail(R::openRecordOfFile, exchange,
             "a \"record\" with \"path\":\"" + path +
                 "\" and the size its listing gave, beside \"handle\"");
      }
      // Released whether or not the record was right, so that a failed check leaves no handle open
      // in the helper.
      if (const auto handle =
              results::integer(response->result ? response->result->member("handle") : nullptr)) {
        release(*handle);
      }
    }
  }
  if (kept && report_.offers("binary-data")) {
    if (const auto reader = open(kept->path, {"read"}, R::binaryRead)) {
      const std::span<const uint8_t> bytes(kept->bytes);
      // One block at most is handed over as the bytes to compare, beside the size of the whole
      // file.
      checkBinaryReads(*reader,
                       bytes.first(std::min(bytes.size(), static_cast<size_t>(kLargeBlockSize))),
                       static_cast<int64_t>(bytes.size()));
      release(*reader);
    }
  }
  // With fewer than two requests allowed at once there is nothing to overlap.
  if (kept && report_.offers("concurrent") && concurrency_ >= 2) {
    checkConcurrentOn(kept->path, kept->bytes);
  }
  if (!walked.files.empty()) checkChangesRefused(walked);
}

// Walks breadth first from the root, one readdir for each queued directory, and sorts the entries
// into files, directories and links. The later checks draw their samples from these lists, so
// their order follows the helper's listings.
HelperChecker::Walked HelperChecker::walkTree() {
  Walked walked;
  std::deque<std::string> directories{"/"};
  std::set<std::string> rootNames;
  std::vector<VantuDirEntry> all;
  size_t listings = 0;
  bool wellListed = true;
  // Failed listings count too, so at most 100 directories are asked for. Those still queued then
  // stay in walked.directories, though their contents are unknown.
  while (!directories.empty() && listings++ < kMostListings) {
    const std::string directory = directories.front();
    directories.pop_front();
    const auto entries = readdir(directory, R::readdirLists);
    if (!entries) continue;
    if (const std::string problem = listingProblem(directory, *entries); !problem.empty()) {
      // One bad listing withholds the held mark from the whole walk, but its entries are still
      // collected and walked.
      wellListed = false;
      failLast(R::readdirLists, "each entry once with its full path: " + problem);
    }
    for (const VantuDirEntry& entry : *entries) {
      if (directory == "/") rootNames.insert(entry.name);
      // Tested before isDirectory, so an entry marked as both counts as a link. Links are never
      // queued, so one that points to a directory above it cannot send the walk round in circles.
      if (entry.isSymbolicLink) {
        walked.links.push_back(entry);
      } else if (entry.isDirectory) {
        walked.directories.push_back(entry);
        directories.push_back(entry.path);
      } else {
        walked.files.push_back(entry);
      }
      all.push_back(entry);
    }
  }
  if (wellListed && listings > 0) report_.held(R::readdirLists);
  checkListedRecords(all);

  // A path directly under the root that its listing does not name. If the root holds
  // "check-helper-missing", a dash is added, and another for as long as the name is taken. The
  // substr drops the leading slash, as listed names have none.
  walked.missing = "/check-helper-missing";
  while (rootNames.contains(walked.missing.substr(1))) walked.missing += "-";

  // getattr of a sample of each kind gives what the listing gave.
  size_t compared = 0;
  for (const std::vector<VantuDirEntry>* kind :
       {&walked.files, &walked.directories, &walked.links}) {
    // Each kind gets at most 24 / 3 = 8 items, and places one kind leaves free do not pass to
    // another. An item whose getattr fails still counts as compared.
    for (size_t i = 0; i < kind->size() && i < kMostCompared / 3; ++i, ++compared) {
      const VantuDirEntry& entry = (*kind)[i];
      const auto value = getattrValue(entry.path, R::listingMatchesGetattr);
      if (!value) continue;
      const VantuFileStat stat = results::fileStat(*value);
      // Sizes are compared only when the listing gave one, and not for directories. For a link the
      // size is compared as well.
      if (stat.path != entry.path || stat.name != entry.name ||
          stat.isDirectory != entry.isDirectory || stat.isSymbolicLink != entry.isSymbolicLink ||
          (entry.size && !entry.isDirectory && stat.size != *entry.size)) {
        failLast(R::listingMatchesGetattr,
                 "the record the listing gave: \"path\":\"" + shownLine(entry.path, 100) +
                     "\", \"name\":\"" + shownLine(entry.name, 60) +
                     "\", \"isDirectory\":" + (entry.isDirectory ? "true" : "false") +
                     (entry.size ? ", \"size\":" + std::to_string(*entry.size) : ""));
        continue;
      }
      report_.held(R::listingMatchesGetattr);
      if (entry.isDirectory || entry.isSymbolicLink) continue;
      // The raw member is there but gave no date, so its text is not in the date form. A record
      // without the member passes.
      if (value->member("modifiedAt") != nullptr && !stat.modifiedAt) {
        failLast(R::getattrFile,
                 "\"modifiedAt\" in the date form, such as \"2025-03-04T05:06:07.890Z\" (vantufs "
                 "shows other text as 1970-01-01)");
      } else {
        report_.held(R::getattrFile);
      }
    }
  }
  // Zero only when the walk found no entry at all, since failed attempts are counted too.
  if (compared == 0) report_.nothingToCheck(R::listingMatchesGetattr, "the tree is empty");
  return walked;
}

// Called once with the root alone and once with all entries of the walk. A feature the helper does
// not offer is passed over, so a missing field is a failure only where it was promised.
void HelperChecker::checkListedRecords(const std::vector<VantuDirEntry>& entries) {
  for (const VantuDirEntry& entry : entries) {
    if (report_.offers("mode")) {
      if (entry.mode) {
        report_.held(R::modeInRecords);
      } else {
        failLast(R::modeInRecords, "a \"mode\" from 0 to 4095 (07777) in every record, also " +
                                       shownLine(entry.path, 100) + "'s");
      }
    }
    const VantuOwnerAndTimes& extra = entry.ownerAndTimes;
    if (report_.offers("owner")) {
      if (extra.uid && extra.gid) {
        report_.held(R::ownerInRecords);
      } else {
        failLast(R::ownerInRecords,
                 "\"uid\" and \"gid\" in every record, also " + shownLine(entry.path, 100) + "'s");
      }
    }
    if (report_.offers("times")) {
      if (extra.accessedAt && extra.changedAt) {
        report_.held(R::timesInRecords);
      } else {
        failLast(R::timesInRecords,
                 "\"accessedAt\" and \"changedAt\" in the date form in every "
                 "record, also " +
                     shownLine(entry.path, 100) + "'s");
      }
    }
  }
}

// There is no outside copy to compare with, so the bytes read in whole pieces become the reference
// for the reads at other offsets. Returns the largest file read whole with nothing after its end,
// or nothing when no file got that far.
std::optional<HelperChecker::ReadFile> HelperChecker::checkFileReads(
    const std::vector<VantuDirEntry>& files) {
  // The smallest and the largest files, and some between, as far as they are not too large.
  std::vector<VantuDirEntry> chosen;
  for (const VantuDirEntry& file : files) {
    // A file listed without a size counts as 0 and is let through; its real size comes from
    // getattr below.
    if (file.size.value_or(0) <= kMostBytesRead) chosen.push_back(file);
  }
  std::sort(chosen.begin(), chosen.end(), [](const VantuDirEntry& a, const VantuDirEntry& b) {
    return a.size.value_or(0) < b.size.value_or(0);
  });
  if (chosen.size() > kMostFilesRead) {
    std::vector<VantuDirEntry> spread;
    for (size_t i = 0; i < kMostFilesRead; ++i) {
      // Even steps through the files sorted by size, with both ends included. For 11 files the
      // indexes are i * 10 / 5, so 0, 2, 4, 6, 8 and 10. With more files than places no index
      // comes twice.
      spread.push_back(chosen[i * (chosen.size() - 1) / (kMostFilesRead - 1)]);
    }
    chosen = std::move(spread);
  }
  if (chosen.empty() && !files.empty()) {
    report_.failed(R::readWholeFile,
                   {"readdir of every directory served", "files of more than 16 MiB only",
                    "a file of at most 16 MiB, read whole"});
  }

  std::optional<ReadFile> kept;
  for (const VantuDirEntry& file : chosen) {
    const auto stat = getattr(file.path, R::readWholeFile);
    if (!stat) continue;
    const int64_t size = stat->size;
    const auto handle = open(file.path, {"read"}, R::readWholeFile);
    if (!handle) continue;
    // Whole, in pieces of the largest block vantufs asks for: each piece full but the last.
    std::vector<uint8_t> bytes;
    bool whole = true;
    // An empty file sends no read here and still counts as whole, so the checks of its end run.
    for (int64_t offset = 0; whole && offset < size; offset += kLargeBlockSize) {
      const auto piece = read(*handle, offset, kLargeBlockSize, R::readWholeFile);
      if (!piece) {
        whole = false;
      } else if (static_cast<int64_t>(piece->size()) != std::min(kLargeBlockSize, size - offset)) {
        failLast(R::readWholeFile,
                 std::to_string(std::min(kLargeBlockSize, size - offset)) +
                     " bytes: fewer than asked only at the end of the file, which its size (" +
                     std::to_string(size) + ") puts elsewhere (got " +
                     std::to_string(piece->size()) + ")");
        whole = false;
      } else {
        bytes.insert(bytes.end(), piece->begin(), piece->end());
      }
    }
    if (whole) {
      // A read that starts exactly at the size must give no bytes; any that come mean the file is
      // longer than its record says, and it is not kept.
      if (const auto after = read(*handle, size, 4096, R::readWholeFile)) {
        compareBytes(R::readWholeFile, "at its size, the end", *after, {});
        // Only a longer file replaces the one kept, so of two equal ones the first stays.
        if (after->empty() && (!kept || bytes.size() > kept->bytes.size())) {
          kept = ReadFile{file.path, bytes};
        }
      }
    }
    if (whole) {
      // The end: fewer than asked from near it, none past it.
      const int64_t tail = std::min<int64_t>(size, 5);
      if (const auto got = read(*handle, size - tail, 4096, R::shortReadAtEnd)) {
        compareBytes(R::shortReadAtEnd, "the last " + std::to_string(tail) + " bytes", *got,
                     std::span(bytes).last(static_cast<size_t>(tail)));
      }
      if (const auto got = read(*handle, size + 100, 10, R::shortReadAtEnd)) {
        compareBytes(R::shortReadAtEnd, "past the end", *got, {});
      }
      // Parts in the middle, one across the boundary of two pieces.
      std::vector<std::pair<int64_t, int64_t>> parts = {{size / 3, 100}, {size / 2, 4096}};
      // Runs from 1000 bytes before the boundary to 1000 after it, so a file that ends sooner has
      // this part skipped below.
      if (size > kLargeBlockSize) parts.push_back({kLargeBlockSize - 1000, 2000});
      for (const auto& [offset, length] : parts) {
        // At 200 bytes the first part, 66 to 166, fits, while 4096 bytes from 100 do not and are
        // skipped.
        if (offset + length > size) continue;
        if (const auto got = read(*handle, offset, length, R::readAtOffsets)) {
          const auto from = bytes.begin() + offset;
          compareBytes(R::readAtOffsets,
                       std::to_string(length) + " bytes at " + std::to_string(offset), *got,
                       std::span(from, from + length));
        }
      }
    }
    // Nothing after the open leaves the loop body early, so each handle is released once, also
    // after a failed read.
    release(*handle);
  }
  // From 200 bytes on, the part at a third of the size always fits, so at least one read at an
  // offset was tried.
  if (!kept || kept->bytes.size() < 200) {
    report_.nothingToCheck(R::readAtOffsets, "no file of 200 bytes or more");
  }
  return kept;
}

void HelperChecker::checkListedLinks(const Walked& walked) {
  if (!report_.offers("symlink")) return;
  if (walked.links.empty()) report_.nothingToCheck(R::readlinkOfListedLink, "the tree has no link");
  for (size_t i = 0; i < walked.links.size() && i < 5; ++i) {
    const VantuDirEntry& link = walked.links[i];
    const Exchange exchange = ask({.op = "readlink", .path = link.path});
    const HelperResponse* response = succeeded(exchange, R::readlinkOfListedLink);
    if (response == nullptr) continue;
    try {
      // Throws AdapterError when the result holds no usable target. It is caught here and
      // reported, so that one bad answer does not end the run.
      const std::string target = results::linkTarget(response->result);
      // A link's size is the length of its target in bytes: "a/b" needs a size of 3. A link listed
      // without a size passes with any target.
      if (!link.size || static_cast<int64_t>(target.size()) == *link.size) {
        report_.held(R::readlinkOfListedLink);
        continue;
      }
      fail(R::readlinkOfListedLink, exchange,
           "a target of " + std::to_string(*link.size) + " bytes, the link's size in its listing");
    } catch (const AdapterError& error) {
      fail(R::readlinkOfListedLink, exchange,
           "a result {\"target\":\"...\"} (vantufs says: " + error.message() + ")");
    }
  }
  // Needs a file but no link, so it is asked even in a tree that has none.
  if (!walked.files.empty()) {
    failsWith(ask({.op = "readlink", .path = walked.files.front().path}), R::readlinkOfNonLink,
              "EINVAL");
  }
}

void HelperChecker::checkReadOnlyErrors(const Walked& walked) {
  const std::string& missing = walked.missing;
  failsWith(ask({.op = "getattr", .path = missing}), R::missingIsENOENT, "ENOENT");
  failsWith(ask({.op = "open", .path = missing, .flags = std::vector<std::string>{"read"}}),
            R::missingIsENOENT, "ENOENT");
  failsWith(ask({.op = "readdir", .path = missing}), R::missingIsENOENT, "ENOENT");
  // A missing parent is still ENOENT; ENOTDIR is for a parent that exists but is a file, as asked
  // next.
  failsWith(ask({.op = "getattr", .path = missing + "/inner"}), R::missingIsENOENT, "ENOENT");
  if (!walked.files.empty()) {
    const std::string& file = walked.files.front().path;
    failsWith(ask({.op = "getattr", .path = file + "/inner"}), R::fileInPathIsENOTDIR, "ENOTDIR");
    failsWith(ask({.op = "readdir", .path = file}), R::fileInPathIsENOTDIR, "ENOTDIR");
  }
  // The root is always there to ask, so this is checked even when the walk found no other
  // directory.
  failsWith(ask({.op = "open", .path = "/", .flags = std::vector<std::string>{"read"}}),
            R::directoryIsEISDIR, "EISDIR");
  if (!walked.directories.empty()) {
    failsWith(ask({.op = "open",
                   .path = walked.directories.front().path,
                   .flags = std::vector<std::string>{"read"}}),
              R::directoryIsEISDIR, "EISDIR");
  }
  const Exchange unknown = ask({.op = "check-helper-unknown-operation"});
  // Any failure passes, whatever its code; success or no answer at all does not.
  if (unknown.response && !unknown.response->ok) {
    report_.held(R::unknownOperationFails);
  } else {
    fail(R::unknownOperationFails, unknown, "a failure, with the code \"ENOSYS\"");
  }
}

void HelperChecker::checkReadOnlyAttributes(const Walked& walked) {
  std::vector<std::string> items = {"/"};
  for (const std::vector<VantuDirEntry>* kind : {&walked.files, &walked.directories}) {
    // The limit covers the whole list, files first. With 30 files the root and 19 of them fill it,
    // and no other directory is asked.
    for (size_t i = 0; i < kind->size() && items.size() < kMostAttributeItems; ++i) {
      items.push_back((*kind)[i].path);
    }
  }
  const std::string missing = "user.check-helper.missing";
  for (const std::string& item : items) {
    const auto names = listxattr(item, R::xattrReadable);
    if (!names) continue;
    report_.held(R::xattrReadable);
    for (size_t i = 0; i < names->size() && i < 5; ++i) {
      if (getxattr(item, (*names)[i], R::xattrReadable)) report_.held(R::xattrReadable);
    }
    // Asked only where the listing lacks this name, as otherwise a value would be the right
    // answer. The root is left out.
    if (std::find(names->begin(), names->end(), missing) == names->end() && item != "/") {
      failsWith(ask({.op = "getxattr", .path = item, .name = missing}), R::xattrMissingIsENODATA,
                "ENODATA");
    }
  }
  // Both ends of the allowed length: an empty name, then "user." with 251 letters, which makes 256
  // bytes, one more than the 255 Linux allows.
  failsWith(ask({.op = "getxattr", .path = "/", .name = ""}), R::xattrNameIsERANGE, "ERANGE");
  failsWith(ask({.op = "getxattr", .path = "/", .name = "user." + std::string(251, 'n')}),
            R::xattrNameIsERANGE, "ERANGE");
  // The part before the dot is no attribute namespace that Linux knows, so the name is refused as
  // unsupported and not reported as missing.
  failsWith(ask({.op = "getxattr", .path = "/", .name = "nonesuch.check"}),
            R::xattrNamespaceIsENOTSUP, "ENOTSUP");
}

}  // namespace vantu::helpercheck
