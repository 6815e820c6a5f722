// The checks of the extensions, each run only when the helper's ping offers it, after the base
// checks (which leave /check/dir-b/inner, a 5-byte file, and /check/block.bin).
#include <cstdio>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "HelperCheck/HelperChecker.h"
#include "HelperCheck/TestData.h"
#include "Platform/FileDescriptors.h"
#include "Platform/ProcessDescriptors.h"
#include "VantuFSAdapter/HelperDiagnostics.h"
#include "VantuFSAdapter/ISO8601DateFormatter.h"
#include "VantuFSAdapter/RequestWriter.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace vantu::helpercheck {
namespace {

using R = Reliance;

// The symlink, link and truncate checks share this path. Truncation leaves the file 10 bytes long,
// so the checks that use it afterwards look at its presence, link count or type and not at its
// size or content.
const std::string kInner = "/check/dir-b/inner";

// A request member written into the line as it is: "key":"text",
std::string stringMember(std::string_view key, std::string_view text) {
  // The value goes through the request writer's own string routine, while the key is copied as
  // given and so must need no escaping. The trailing comma lets another member follow directly.
  std::string member = "\"" + std::string(key) + "\":";
  requestwriter::appendString(member, text);
  return member + ",";
}

// The number is written in decimal whatever base the caller's literal has: a mode of 0666 goes out
// as "mode":438, with the comma.
std::string integerMember(std::string_view key, int64_t value) {
  return "\"" + std::string(key) + "\":" + std::to_string(value) + ",";
}

// Gives the form people read modes in, for failure texts: 438 becomes "0666". A mode has at most
// four octal digits, so 16 characters are ample.
std::string octal(int64_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "0%llo", static_cast<long long>(mode));
  return text;
}

// Works on the raw JSON record. A missing "type", or one that is not a string, counts as not a
// symlink.
bool isSymlinkRecord(const JSONValue& record) {
  const JSONValue* type = record.member("type");
  return type != nullptr && type->asString() && *type->asString() == "symlink";
}

}  // namespace

// The steps build on each other: the file starts with "in", is cut to those two bytes, then grown
// from them. The last step uses a name that does not exist.
void HelperChecker::checkTruncate() {
  const auto truncate = [&](const std::string& path, int64_t size) {
    return ask({.op = "truncate", .path = path, .size = size});
  };
  // The answer alone is not enough: the file is read back, so a truncate that reports success
  // without cutting the file is noticed.
  if (succeeded(truncate(kInner, 2), R::truncateShortens)) {
    if (const auto bytes = contents(kInner, R::truncateShortens)) {
      compareBytes(R::truncateShortens, "after truncate to 2", *bytes, bytesOf("in"));
    }
  }
  if (succeeded(truncate(kInner, 10), R::truncateLengthens)) {
    if (const auto bytes = contents(kInner, R::truncateLengthens)) {
      std::vector<uint8_t> expected = bytesOf("in");
      // Growing from 2 to 10 must give "in" followed by eight zero bytes; any other filler counts
      // as a failure.
      expected.resize(10, 0);
      compareBytes(R::truncateLengthens, "after truncate to 10", *bytes, expected);
    }
  }
  const std::string missing = "/check/never-made";
  // Both halves matter: the request must fail with ENOENT, and the name must still be absent
  // afterwards, since a helper could report the error and yet leave an empty file behind.
  if (failsWith(truncate(missing, 0), R::truncateNeverCreates, "ENOENT")) {
    gone(missing, R::truncateNeverCreates);
  }
}

// Judges the figures in two stages: first that all six are present and not negative, then how they
// relate. The second stage runs only when the first found nothing.
void HelperChecker::checkSpace(const JSONValue& statfsResult) {
  std::string problem;
  std::map<std::string, int64_t> figures;
  for (const char* key :
       {"blockSize", "totalBytes", "freeBytes", "availableBytes", "totalFiles", "freeFiles"}) {
    const std::optional<int64_t> value = results::integer(statfsResult.member(key));
    if (!value || *value < 0) {
      // Collects every bad key so that one failure names them all: with blockSize and freeFiles
      // missing, the text ends in "blockSize", "freeFiles", each in its quotes.
      problem += std::string(problem.empty() ? "" : ", ") + "\"" + key + "\"";
    } else {
      figures[key] = *value;
    }
  }
  if (!problem.empty()) {
    // Past this branch the map holds all six keys, so the lookups by operator[] below cannot
    // insert a zero for a missing one. Equal figures are accepted, so a full or an empty file
    // system passes, as does one reporting no file counts (0 and 0).
    failLast(R::spaceFigures, "a non-negative number in each of " + problem);
  } else if (figures["blockSize"] == 0 || figures["availableBytes"] > figures["freeBytes"] ||
             figures["freeBytes"] > figures["totalBytes"] ||
             figures["freeFiles"] > figures["totalFiles"]) {
    failLast(R::spaceFigures,
             "a block size above 0, availableBytes <= freeBytes <= totalBytes, freeFiles <= "
             "totalFiles");
  } else {
    report_.held(R::spaceFigures);
  }
}

// Looks at modes in existing records first, then at modes given on creation, then at a change by
// chmod. The file and directory it makes are removed at the end.
void HelperChecker::checkMode() {
  const auto expectMode = [&](const std::string& path, int64_t mode, Reliance reliance) {
    const auto stat = getattr(path, reliance);
    if (!stat) return;
    // A record without a mode holds an empty optional, which compares unequal to any number, so it
    // lands in the failure branch.
    if (stat->mode == mode) {
      report_.held(reliance);
    } else {
      failLast(reliance, "\"mode\":" + std::to_string(mode) + " (" + octal(mode) + ")");
    }
  };
  // Records of a directory, a file and a listing.
  for (const std::string& path : {std::string("/check"), std::string("/check/block.bin")}) {
    if (const auto stat = getattr(path, R::modeInRecords)) {
      if (stat->mode) {
        report_.held(R::modeInRecords);
      } else {
        failLast(R::modeInRecords, "a \"mode\" from 0 to 4095 (07777) in the record");
      }
    }
  }
  if (const auto entries = readdir("/check", R::modeInRecords)) {
    for (const VantuDirEntry& entry : *entries) {
      // The listing records failures only, one for each entry without a mode; the successes for
      // this reliance come from the two records above.
      if (!entry.mode) failLast(R::modeInRecords, "a \"mode\" in every entry, also " + entry.name);
    }
  }
  // Bits that a umask of 022 would change.
  const std::string file = "/check/mode-file";
  const std::string directory = "/check/mode-directory";
  // A helper that lets a umask of 022 apply would make this file 0644 and report 420 where 438 is
  // expected. The handle is released before the mode is looked at.
  if (const auto handle = open(file, {"write", "create", "truncate"}, R::modeOnCreate,
                               integerMember("mode", 0666))) {
    release(*handle);
    expectMode(file, 0666, R::modeOnCreate);
  }
  // The same trap for directories: under that umask 0775 would become 0755, that is 493 where 509
  // is expected.
  if (simple({.op = "mkdir", .path = directory, .mode = 0775}, R::modeOnCreate)) {
    expectMode(directory, 0775, R::modeOnCreate);
  }
  // 0640 differs from the 0666 asked for at creation, so a chmod that answers success but changes
  // nothing is seen.
  if (simple({.op = "chmod", .path = file, .mode = 0640}, R::modeOfChmod)) {
    expectMode(file, 0640, R::modeOfChmod);
  }
  simple({.op = "unlink", .path = file}, R::unlinkFile);
  // The protocol's unlink is used for the directory too, which works here because nothing was put
  // in it.
  simple({.op = "unlink", .path = directory}, R::unlinkEmptyDirectory);
}

// Makes one link to a directory and one to nothing, then reads, lists, walks through, renames,
// touches and removes them. The order matters: later steps need the links made first, and the
// first link goes by its new name after the rename.
void HelperChecker::checkSymlinks() {
  const std::string link = "/check/link";
  const std::string target = "dir-b";
  const auto symlink = [&](const std::string& path, std::string_view to) {
    return ask({.op = "symlink", .path = path}, stringMember("target", to));
  };
  // Checks that getattr describes the link itself: its size must be the length of the target text,
  // 5 for "dir-b" and 14 for "nowhere/at/all". The result tells the rename step whether to go on.
  const auto expectLink = [&](const std::string& path, size_t targetLength, Reliance reliance) {
    const auto value = getattrValue(path, reliance);
    if (!value) return false;
    const auto size = results::integer(value->member("size"));
    if (isSymlinkRecord(*value) && size == static_cast<int64_t>(targetLength)) {
      report_.held(reliance);
      return true;
    }
    failLast(reliance, "a record with \"type\":\"symlink\" and \"size\":" +
                           std::to_string(targetLength) + ", the length of the target");
    return false;
  };
  // The target must come back exactly as it was given: "dir-b", not a resolved form such as
  // "/check/dir-b".
  const auto expectTarget = [&](const std::string& path, Reliance reliance) {
    const Exchange exchange = ask({.op = "readlink", .path = path});
    const HelperResponse* response = succeeded(exchange, reliance);
    if (response == nullptr) return;
    const JSONValue* given = response->result ? response->result->member("target") : nullptr;
    if (given && given->asString() && *given->asString() == target) {
      report_.held(reliance);
    } else {
      fail(reliance, exchange, "a result {\"target\":\"" + target + "\"}");
    }
  };

  if (succeeded(symlink(link, target), R::symlinkCreates)) {
    expectLink(link, target.size(), R::symlinkCreates);
  }
  // A link may point at nothing. A helper that checks the target on creation, or follows the link
  // in getattr, fails here.
  const std::string dangling = "/check/dangling";
  const std::string nowhere = "nowhere/at/all";
  if (succeeded(symlink(dangling, nowhere), R::symlinkCreates)) {
    expectLink(dangling, nowhere.size(), R::symlinkCreates);
  }
  expectTarget(link, R::readlinkGivesTarget);
  failsWith(symlink(link, "elsewhere"), R::symlinkTakenIsEEXIST, "EEXIST");
  // The dangling link catches a helper that tests for a taken name by following links: to such a
  // test this name would look free.
  failsWith(symlink(dangling, "elsewhere"), R::symlinkTakenIsEEXIST, "EEXIST");
  failsWith(ask({.op = "readlink", .path = kInner}), R::readlinkOfNonLink, "EINVAL");

  const Exchange listing = ask({.op = "readdir", .path = "/check"});
  if (const HelperResponse* response = succeeded(listing, R::readdirShowsLinks)) {
    // Stays false when the entry is absent, and also when it is listed under another type, such as
    // that of the directory it leads to.
    bool shown = false;
    if (const JSONValue::Array* entries =
            response->result ? response->result->asArray() : nullptr) {
      for (const JSONValue& entry : *entries) {
        const JSONValue* name = entry.member("name");
        if (name && name->asString() && *name->asString() == "link") shown = isSymlinkRecord(entry);
      }
    }
    if (shown) {
      report_.held(R::readdirShowsLinks);
    } else {
      fail(R::readdirShowsLinks, listing, "an entry \"link\" with \"type\":\"symlink\"");
    }
  }

  // The link leads to a directory holding "inner": a path through it must not reach that file.
  for (const Exchange& through :
       {ask({.op = "getattr", .path = link + "/inner"}), ask({.op = "readdir", .path = link})}) {
    // Any failure is accepted, whatever its code; ENOTDIR in the text below is the natural one.
    // Both requests have been sent before the first is judged, since the list is built before the
    // loop starts.
    if (through.response && !through.response->ok) {
      report_.held(R::linksNotFollowed);
    } else {
      fail(R::linksNotFollowed, through,
           "a failure (\"ENOTDIR\"): the link is not a directory, and is not followed");
    }
  }

  const std::string moved = "/check/link-moved";
  // Each condition runs only if the one before it passed: the old name must be gone, and the new
  // name must be a link of the same length before its target is read.
  if (simple({.op = "rename", .oldPath = link, .newPath = moved}, R::renameMovesLink) &&
      gone(link, R::renameMovesLink) && expectLink(moved, target.size(), R::renameMovesLink)) {
    expectTarget(moved, R::renameMovesLink);
  }
  // Has to run between the rename and the unlink, as it needs the link under its new name.
  checkLinkTime(moved);
  if (simple({.op = "unlink", .path = moved}, R::unlinkRemovesLink) &&
      gone(moved, R::unlinkRemovesLink)) {
    // Removing the link must leave what it leads to, so the file inside the target directory is
    // looked up by its real path.
    if (getattr(kInner, R::unlinkRemovesLink)) report_.held(R::unlinkRemovesLink);
  }
  simple({.op = "unlink", .path = dangling}, R::unlinkRemovesLink);
}

// utimes of a link (touch -h, cp -a) sets the link's time; its target, a directory, keeps its own.
void HelperChecker::checkLinkTime(const std::string& link) {
  const std::string time = "2001-02-03T04:05:06.789Z";
  // Dereferenced without a test because the text is a constant in the format the parser reads.
  const Date set = *vantuFs().date(time);
  if (!simple({.op = "utimes", .path = link, .mtime = time}, R::utimesOfLink)) return;
  const auto linkStat = getattr(link, R::utimesOfLink);
  if (!linkStat) return;
  // Two comparisons are needed. A helper that follows the link changes the directory and leaves
  // the link, which fails here; one that changes both passes here and fails at the comparison with
  // the target below.
  if (linkStat->modifiedAt != set) {
    failLast(R::utimesOfLink, "\"modifiedAt\":\"" + time + "\" on the link");
    return;
  }
  const auto targetStat = getattr("/check/dir-b", R::utimesOfLink);
  if (!targetStat) return;
  if (targetStat->modifiedAt == set) {
    failLast(R::utimesOfLink, "the target's own time, not the one set on the link");
  } else {
    report_.held(R::utimesOfLink);
  }
}

// Tests raw writes apart from raw reads: the block is written raw and read back as base64 before
// any raw read, so mistakes in both directions cannot cancel out.
void HelperChecker::checkBinaryData() {
  const std::string path = "/check/binary.bin";
  const std::vector<uint8_t> block = patternBytes(kLargeBlockSize, 2);
  const auto writer = open(path, {"write", "create", "truncate"}, R::binaryWrite);
  if (!writer) return;
  // The line announces the byte count in "dataLength", and the block itself is passed separately
  // as raw bytes. The count must equal the block's size, or helper and checker would disagree on
  // where the next request starts.
  const Exchange written = ask({.op = "write", .handle = *writer, .offset = 0},
                               integerMember("dataLength", kLargeBlockSize), block);
  // Released before the outcome is judged, so the early return below does not leave the handle
  // open.
  release(*writer);
  if (!succeeded(written, R::binaryWrite)) return;
  const auto reader = open(path, {"read"}, R::binaryWrite);
  if (!reader) return;
  if (const auto bytes = read(*reader, 0, kLargeBlockSize, R::binaryWrite)) {
    compareBytes(R::binaryWrite, "a base64 read of what the raw write wrote", *bytes, block);
  }
  checkBinaryReads(*reader, block, kLargeBlockSize);
  release(*reader);
  simple({.op = "unlink", .path = path}, R::unlinkFile);
}

// Expects reader to be an open handle, block to be what the file holds from offset 0, and fileSize
// to be its exact length, because a read at that offset must give nothing.
void HelperChecker::checkBinaryReads(int64_t reader, std::span<const uint8_t> block,
                                     int64_t fileSize) {
  // Nothing may follow the counted bytes, nor an error line. What does is taken, so that the
  // checks after this one read in step again.
  const auto nothingAfter = [&](Reliance reliance, const Exchange& exchange) {
    const std::string extra = session_.unaskedOutput(std::chrono::milliseconds(200));
    if (extra.empty()) return true;
    fail(reliance, exchange,
         "nothing more on standard output, not " + std::to_string(extra.size()) +
             (extra.size() == 1 ? " more byte: " : " more bytes: ") + shownLine(extra, 40));
    return false;
  };
  const auto binaryRead = [&](int64_t offset, int64_t length, std::span<const uint8_t> expected) {
    const Exchange exchange = ask(
        {.op = "read", .handle = reader, .offset = offset, .length = length}, "\"binary\":true,");
    if (!succeeded(exchange, R::binaryRead)) return;
    // The count is taken from the answer line itself. Zero is valid, as at the end of a file; a
    // missing or negative count, or base64 data beside it, is a failure.
    const auto count =
        exchange.answer ? results::integer(exchange.answer->member("dataLength")) : std::nullopt;
    if (!count || *count < 0 || exchange.response->dataBase64) {
      fail(R::binaryRead, exchange, "\"dataLength\":N in place of \"dataBase64\", then N bytes");
      // The call is made for its side effect too: bytes that came after a malformed answer are
      // taken off the stream before the next request.
      nothingAfter(R::binaryRead, exchange);
      return;
    }
    // The session took the bytes with the line; it ends the exchange when they do not come.
    const std::vector<uint8_t> bytes = exchange.rawBytes.value_or(std::vector<uint8_t>());
    // compareBytes is not given the exchange, so the request it concerns is stored here first.
    lastReadSent_ = excerpt(exchange.sent);
    compareBytes(R::binaryRead, "the raw bytes after the answer", bytes, expected);
    nothingAfter(R::binaryRead, exchange);
  };
  binaryRead(0, static_cast<int64_t>(block.size()), block);
  // Starting exactly at the end, this read must succeed with a "dataLength" of 0 and no bytes
  // after the line, not fail.
  binaryRead(fileSize, 10, {});

  // A handle number well away from the open one, to stand for a handle that is not open: with
  // reader 3 it is 1003.
  const int64_t closed = reader + 1000;
  // A write that fails must still take its bytes: left unread they would be taken for request
  // lines, and the next request, run together with their last piece, would go unanswered.
  const std::vector<uint8_t> refused = patternBytes(4096, 3);
  const Exchange failedWrite = ask({.op = "write", .handle = closed, .offset = 0},
                                   integerMember("dataLength", 4096), refused);
  if (failedWrite.response && failedWrite.response->ok) {
    fail(R::binaryWriteFailure, failedWrite, "a failure (\"EBADF\"): the handle is not open");
  } else {
    try {
      // The real test is the next request: an ordinary getattr that gets its answer shows that the
      // 4096 bytes were consumed and the helper is reading lines again.
      if (getattr("/", R::binaryWriteFailure)) report_.held(R::binaryWriteFailure);
    } catch (const Stopped&) {
      // When that getattr stops the run, the cause is most likely the write before it, so a
      // failure naming the write is added. The exception is then passed on, because the run cannot
      // continue.
      report_.failed(R::binaryWriteFailure,
                     {excerpt(failedWrite.sent) + " and 4096 bytes", got(failedWrite),
                      "the 4096 bytes taken, so that the next request is read in step and "
                      "answered"});
      throw;
    }
  }

  const Exchange failed =
      ask({.op = "read", .handle = closed, .offset = 0, .length = 10}, "\"binary\":true,");
  if (failed.response && !failed.response->ok) {
    // A refused raw read must consist of its error line alone. Bytes sent after it would be taken
    // for the start of the next answer.
    if (nothingAfter(R::binaryReadFailure, failed)) report_.held(R::binaryReadFailure);
  } else {
    fail(R::binaryReadFailure, failed, "a failure (\"EBADF\"): the handle is not open");
  }
}

// Creates a file exclusively, then repeats the same open on names that are taken. The four bytes
// written in between make any emptying of the file visible.
void HelperChecker::checkExclusive() {
  const std::string path = "/check/exclusive.txt";
  const std::vector<std::string> flags = {"write", "create", "exclusive"};
  const auto handle = open(path, flags, R::exclusiveCreates);
  if (!handle) return;
  const bool written = write(*handle, 0, bytesOf("kept"), R::exclusiveCreates);
  release(*handle);
  // The success is recorded only once the file has been written and is found under its name, not
  // on the open's answer alone.
  if (!written || !getattr(path, R::exclusiveCreates)) return;
  report_.held(R::exclusiveCreates);

  // A file, and a directory, have the name: nothing is opened, and the file keeps its bytes.
  for (const std::string& taken : {path, std::string("/check/dir-b")}) {
    failsWith(ask({.op = "open", .path = taken, .flags = flags}), R::exclusiveRefusesTaken,
              "EEXIST");
  }
  // "kept" is 4 bytes, so another size means a refused open still touched the file. Only a failure
  // is recorded here.
  if (const auto stat = getattr(path, R::exclusiveRefusesTaken); stat && stat->size != 4) {
    failLast(R::exclusiveRefusesTaken, "\"size\":4: the refused open must not empty the file");
  }
  simple({.op = "unlink", .path = path}, R::unlinkFile);
}

void HelperChecker::checkOpenRecord() {
  const std::string path = "/check/recorded.txt";
  // A creating open, then an open of the file as it is then.
  for (const auto& [flags, size] : {std::pair{std::vector<std::string>{"write", "create"}, 0},
                                    std::pair{std::vector<std::string>{"read"}, 3}}) {
    // The two passes expect sizes 0 and 3: the first creates the file and writes "abc", and the
    // second must report those 3 bytes, which exposes a record kept from the first open.
    const Exchange exchange = ask({.op = "open", .path = path, .flags = flags});
    const HelperResponse* response = succeeded(exchange, R::openRecordOfFile);
    if (response == nullptr) return;
    // Handle and record are read independently, so a wrong record still leaves a handle to
    // release.
    const std::optional<int64_t> handle =
        results::integer(response->result ? response->result->member("handle") : nullptr);
    const JSONValue* record = response->result ? response->result->member("record") : nullptr;
    if (record && record->asObject()) {
      const VantuFileStat stat = results::fileStat(*record);
      if (stat.path == path && !stat.isDirectory && stat.size == size) {
        report_.held(R::openRecordOfFile);
      } else {
        fail(R::openRecordOfFile, exchange,
             "a \"record\" with \"path\":\"" + path + "\", \"size\":" + std::to_string(size));
      }
    } else {
      fail(R::openRecordOfFile, exchange, "a result {\"handle\": N, \"record\": {...}}");
    }
    if (!handle) return;
    // Size 0 marks the first pass; this write is what makes the 3 expected by the second one true.
    if (size == 0) write(*handle, 0, bytesOf("abc"), R::openRecordOfFile);
    release(*handle);
  }
  simple({.op = "unlink", .path = path}, R::unlinkFile);
}

// A file opened for reading: the descriptor its answer names is copied as vantufs copies it, and
// must be that very file, open for reading, holding what the helper's read gives.
void HelperChecker::checkSharedDescriptors() {
  constexpr Reliance reliance = Reliance::sharedDescriptorsOfHandle;
  const std::string path = "/check/shared.bin";
  const std::vector<uint8_t> bytes = patternBytes(5000, 7);
  if (!makeFile(path, bytes, reliance)) return;
  const Exchange exchange =
      ask({.op = "open", .path = path, .flags = std::vector<std::string>{"read"}});
  const HelperResponse* response = succeeded(exchange, reliance);
  if (response == nullptr) return;
  const std::optional<int64_t> handle =
      results::integer(response->result ? response->result->member("handle") : nullptr);
  const std::optional<int> descriptor = results::openedDescriptor(response->result);
  const std::shared_ptr<const platform::ProcessDescriptors> descriptors = session_.descriptors();
  // Holds what was expected and not met, worded to follow "expected" in the report; empty means
  // the check passed.
  std::string problem;
  if (!descriptor) {
    problem = "a result {\"handle\": N, \"descriptor\": FD}";
  } else if (!descriptors) {
    problem = "a descriptor this side can copy (the system gave no pidfd for the helper)";
  } else {
    // -1 means nothing copied yet. The close below the try block is reached whether copying
    // succeeded or threw.
    int copy = -1;
    try {
      copy = descriptors->copy(*descriptor);
      const platform::OpenFileFacts facts = platform::describeOpenFile(copy);
      // One byte more than the file should hold, so a longer file shows as well: a read of 5001
      // bytes differs from the expected 5000, where a buffer of 5000 would have hidden the excess.
      std::vector<uint8_t> found(bytes.size() + 1);
      // The read fills the buffer first, then the buffer is cut to the number of bytes read, so
      // the comparison below covers length and content together.
      found.resize(platform::readFullyAt(copy, 0, found));
      if (!facts.regular || !facts.readable) {
        problem = "descriptor " + std::to_string(*descriptor) + " a regular file open for reading";
      } else if (found != bytes) {
        problem = "descriptor " + std::to_string(*descriptor) + " holding the file's " +
                  std::to_string(bytes.size()) + " bytes, not " + std::to_string(found.size());
      }
    } catch (const std::system_error& failure) {
      problem =
          "descriptor " + std::to_string(*descriptor) + " the helper's own, not: " + failure.what();
    }
    platform::closeQuietly(copy);
  }
  if (problem.empty()) {
    report_.held(reliance);
  } else {
    fail(reliance, exchange, problem);
  }
  // Only now, after the copy: once the handle is released the helper may close the descriptor, and
  // its number could then name another file.
  if (handle) release(*handle);
  simple({.op = "unlink", .path = path}, R::unlinkFile);
}

// A second name of the file the other checks leave at kInner, then removed again.
void HelperChecker::checkLinks() {
  const std::string second = "/check/second-name";
  // path is the new name and target the existing file; swapping them would ask for a link to a
  // name that does not exist yet.
  const auto link = [&](const std::string& path, const std::string& target) {
    return ask({.op = "link", .path = path, .target = target});
  };
  if (succeeded(link(second, kInner), R::linkCreates)) {
    const auto viaNew = getattrValue(second, R::linkCreates);
    const auto viaOld = viaNew ? getattrValue(kInner, R::linkCreates) : std::nullopt;
    if (viaNew && viaOld) {
      // Both names must show 2 links, which relies on the file having had a single name before,
      // and the same non-negative "fileId". A missing number is an empty optional and matches
      // neither.
      const auto fileId = results::integer(viaNew->member("fileId"));
      if (results::integer(viaNew->member("links")) == 2 &&
          results::integer(viaOld->member("links")) == 2 && fileId && *fileId >= 0 &&
          results::integer(viaOld->member("fileId")) == fileId) {
        report_.held(R::linkCreates);
      } else {
        failLast(R::linkCreates, "records of both names with \"links\":2 and the same \"fileId\"");
      }
    }
  }
  // Uses the name made above, so it depends on that link being there.
  failsWith(link(second, kInner), R::linkTakenIsEEXIST, "EEXIST");
  failsWith(link("/check/third-name", "/check/missing"), R::linkMissingIsENOENT, "ENOENT");
  failsWith(link("/check/directory-name", "/check/dir-b"), R::linkOfDirectoryIsEPERM, "EPERM");
  simple({.op = "unlink", .path = second}, R::unlinkFile);
}

// One setattr of a new file: its modification time, and its size and mode where "truncate" and
// "mode" are offered too, answered with the record getattr then gives.
void HelperChecker::checkSetattr() {
  const std::string path = "/check/setattr.txt";
  const auto handle = open(path, {"write", "create", "truncate"}, R::setattrAppliesAll);
  if (!handle) return;
  write(*handle, 0, bytesOf("hello"), R::setattrAppliesAll);
  release(*handle);
  // These two flags decide what is sent, what the failure text lists and what is compared. The
  // three must stay in agreement, or a helper would be judged on a member it was not sent.
  const bool truncate = report_.offers("truncate");
  const bool mode = report_.offers("mode");
  const std::string time = "2024-01-02T03:04:05.678Z";
  HelperRequest request{.op = "setattr", .path = path, .mtime = time};
  if (truncate) request.size = 2;
  if (mode) request.mode = 0640;
  const Exchange exchange = ask(std::move(request));
  const HelperResponse* response = succeeded(exchange, R::setattrAppliesAll);
  if (response != nullptr) {
    // The 416 is 0640 in decimal (6*64 + 4*8), as modes appear in the JSON. Size 2 is smaller than
    // the 5 bytes of "hello", so an ignored size shows.
    std::string expected = "a status record of \"" + path + "\" with \"modifiedAt\":\"" + time +
                           "\"" + (truncate ? ", \"size\":2" : "") + (mode ? ", \"mode\":416" : "");
    const bool isRecord = response->result && response->result->asObject();
    const std::optional<VantuFileStat> answered =
        isRecord ? std::optional(results::fileStat(*response->result)) : std::nullopt;
    // Asked only when setattr answered with a record. If this getattr gives nothing, none of the
    // branches below records an outcome.
    const auto now = answered ? getattr(path, R::setattrAppliesAll) : std::nullopt;
    const auto holds = [&](const VantuFileStat& stat) {
      return stat.path == path && stat.modifiedAt == vantuFs().date(time) &&
             (!truncate || stat.size == 2) && (!mode || stat.mode == 0640u);
    };
    if (!answered || !holds(*answered)) {
      fail(R::setattrAppliesAll, exchange, expected);
    } else if (now && !holds(*now)) {
      // The answer was right but the file does not match it: the helper echoed the request without
      // applying all of it, or the change did not last.
      failLast(R::setattrAppliesAll, expected + ", as setattr answered");
    } else if (now) {
      report_.held(R::setattrAppliesAll);
    }
  }
  simple({.op = "unlink", .path = path}, R::unlinkFile);
}

}  // namespace vantu::helpercheck
