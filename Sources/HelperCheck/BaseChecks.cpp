// The checks of the base protocol, in the order they run. Each step builds on the tree the earlier
// ones left: /check with file.txt, block.bin and sub, then renames and removals.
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

// Everything these checks create, change or remove lies under this directory, which
// checkDirectories makes before any other step uses it.
const std::string kTop = "/check";
const std::string kFile = "/check/file.txt";
const std::string kBlock = "/check/block.bin";
const std::string kSub = "/check/sub";
// No step ever creates this path, so checkErrors can expect ENOENT for it and for anything below
// it.
const std::string kMissing = "/check/nothing-here";

// The time utimes sets: the date form vantufs writes, three digits, and with the nanoseconds
// extension nine.
constexpr std::string_view kMillisecondTime = "2025-03-04T05:06:07.890Z";
// The digits go on past the milliseconds (123, then 456789), so a helper that keeps only three
// digits gives back a different time.
constexpr std::string_view kNanosecondTime = "2026-12-19T10:20:30.123456789Z";

// A listing as a report shows it: each entry's name and path.
std::string listingText(const std::vector<VantuDirEntry>& entries) {
  // Names and paths are cut one by one, so that a long one cannot push the others out, and then
  // the whole text is cut to 400 bytes. The inner calls leave only printable ASCII, so the outer
  // one shortens but escapes nothing twice.
  std::string text = std::to_string(entries.size()) + " entries:";
  for (const VantuDirEntry& entry : entries) {
    text += " \"" + shownLine(entry.name, 60) + "\" (" + shownLine(entry.path, 80) + ")";
  }
  return shownLine(text, 400);
}

std::string dateText(const std::optional<Date>& date) {
  return date ? vantuFs().string(*date) : std::string("no date");
}

}  // namespace

// Asks getattr for a path that was just moved or removed. Only a successful answer counts against
// the caller's reliance. The error code is judged separately under missingIsENOENT, so a wrong
// code does not make the rename or removal itself look undone, and the result is still true.
bool HelperChecker::gone(const std::string& path, Reliance reliance) {
  const Exchange exchange = ask({.op = "getattr", .path = path});
  if (exchange.response && exchange.response->ok) {
    fail(reliance, exchange, "nothing at " + path + " any more (a failure with \"ENOENT\")");
    return false;
  }
  failsWith(exchange, R::missingIsENOENT, "ENOENT");
  return true;
}

// Returns nullopt both when the request fails and when its result cannot be read as entries, so
// callers test only the optional. An empty directory is an empty vector, which is a different
// answer from nullopt.
std::optional<std::vector<VantuDirEntry>> HelperChecker::readdir(const std::string& path,
                                                                 Reliance reliance) {
  const Exchange exchange = ask({.op = "readdir", .path = path});
  const HelperResponse* response = succeeded(exchange, reliance);
  if (response == nullptr) return std::nullopt;
  // dirEntries throws on a result of the wrong shape. Caught here, that becomes one failure of the
  // caller's reliance and the checks after it still run.
  try {
    return results::dirEntries(response->result);
  } catch (const AdapterError& error) {
    fail(reliance, exchange,
         "an array of status records as result (vantufs says: " + error.message() + ")");
    return std::nullopt;
  }
}

// Has to run before the other checks of this file, which all work inside /check. It leaves /check
// with the empty directory sub in it.
void HelperChecker::checkDirectories() {
  if (const auto root = getattr("/", R::rootIsDirectory)) {
    if (root->isDirectory) {
      report_.held(R::rootIsDirectory);
    } else {
      failLast(R::rootIsDirectory, "a record with \"isDirectory\":true");
    }
  }
  if (!simple({.op = "mkdir", .path = kTop}, R::mkdirMakesDirectory)) {
    // What is at /check already is not the checks' to write over.
    report_.setStopped(
        "the checks work in a new directory /check, which mkdir did not make (for a helper that "
        "changes nothing, use --read-only)");
    // Leaves the function at once, since no later step has a place to work. The reason was set
    // before the throw so that the report can print it beside the number of reliances not checked.
    throw Stopped{};
  }
  // A successful answer to mkdir proves little by itself, so the reliance is held only when
  // getattr shows a directory with the right path and name.
  if (const auto stat = getattr(kTop, R::mkdirMakesDirectory)) {
    if (stat->isDirectory && stat->path == kTop && stat->name == "check") {
      report_.held(R::mkdirMakesDirectory);
    } else {
      failLast(R::mkdirMakesDirectory,
               "a record with \"path\":\"/check\", \"name\":\"check\", \"isDirectory\":true");
    }
  }
  // The same mkdir a second time: /check exists by now, so the only right answer is a refusal.
  failsWith(ask({.op = "mkdir", .path = kTop}), R::takenIsEEXIST, "EEXIST");
  // Nothing is ever put into sub. checkListing needs it for the empty listing, and checkRemovals
  // for removing an empty directory.
  simple({.op = "mkdir", .path = kSub}, R::mkdirMakesDirectory);
}

// Works on file.txt through a writing and a reading handle that are open together. The contents
// grow step by step, from the 13 bytes of "hello, world\n" to 23 bytes at the end, and
// checkOpenFlags expects exactly that size, so a change to any write here must be carried over
// there.
void HelperChecker::checkFileData() {
  const std::vector<uint8_t> hello = bytesOf("hello, world\n");
  const std::optional<int64_t> writer =
      open(kFile, {"write", "create", "truncate"}, R::openCreates);
  if (!writer) return;
  report_.held(R::openCreates);
  if (!write(*writer, 0, hello, R::writeThenRead)) return;
  // Flushed before the reader is opened, and judged by its answer alone. A failed flush does not
  // end the function, because the reads below show whether the data arrived.
  if (simple({.op = "flush", .handle = *writer}, R::flushAnswers)) report_.held(R::flushAnswers);
  const std::optional<int64_t> reader = open(kFile, {"read"}, R::writeThenRead);
  if (!reader) return;
  if (const auto bytes = read(*reader, 0, 4096, R::writeThenRead)) {
    compareBytes(R::writeThenRead, "all of it", *bytes, hello);
  }
  // Short reads, at the end and past it.
  if (const auto bytes = read(*reader, 7, 5, R::shortReadAtEnd)) {
    // Counting from 0, "world" is bytes 7 to 11 of the text, and the newline at 12 must stay out.
    compareBytes(R::shortReadAtEnd, "5 bytes from 7", *bytes, bytesOf("world"));
  }
  // 13 is the length of the file, so the first read starts exactly at the end and the second far
  // beyond it. Both must succeed with no bytes, not fail.
  for (int64_t offset : {13, 100}) {
    if (const auto bytes = read(*reader, offset, 10, R::shortReadAtEnd)) {
      compareBytes(R::shortReadAtEnd, "past the end", *bytes, {});
    }
  }
  // Both handles open: the reader sees what the writer wrote, at once.
  if (write(*writer, 0, bytesOf("HELLO"), R::sharedHandles)) {
    if (const auto bytes = read(*reader, 0, 5, R::sharedHandles)) {
      compareBytes(R::sharedHandles, "through the other handle", *bytes, bytesOf("HELLO"));
    }
  }
  // The file is 13 bytes long here, so writing at 20 leaves bytes 13 to 19 that nobody wrote. They
  // must read as zeros.
  if (write(*writer, 20, bytesOf("end"), R::gapReadsZeros)) {
    if (const auto bytes = read(*reader, 0, 100, R::gapReadsZeros)) {
      // The first five letters are capitals because the write through the shared handles replaced
      // them just before.
      std::vector<uint8_t> expected = bytesOf("HELLO, world\n");
      // Adds the 7 zero bytes of the gap to the 13 of the text. The 3 bytes of "end" then make 23,
      // and the read asks for 100 so that surplus bytes would show too.
      expected.resize(20, 0);
      for (uint8_t byte : bytesOf("end")) expected.push_back(byte);
      compareBytes(R::gapReadsZeros, "after writing 3 bytes at 20", *bytes, expected);
    }
  }
  release(*writer);
  release(*reader);
}

// Writes and reads back one block of 1 MiB, which shows up helpers that cut or garble long
// messages. The file block.bin stays: checkListing compares its size, and checkErrors uses it as
// the file that stands where a directory is needed.
void HelperChecker::checkLargeBlock() {
  const std::vector<uint8_t> block = patternBytes(kLargeBlockSize, 1);
  if (!makeFile(kBlock, block, R::largeBlock)) return;
  const std::optional<int64_t> reader = open(kBlock, {"read"}, R::largeBlock);
  if (!reader) return;
  if (const auto bytes = read(*reader, 0, kLargeBlockSize, R::largeBlock)) {
    compareBytes(R::largeBlock, "1 MiB", *bytes, block);
  }
  // Starts 100 bytes before the end and asks for 1000, so exactly the last 100 bytes must come
  // back, neither padded nor refused.
  if (const auto bytes = read(*reader, kLargeBlockSize - 100, 1000, R::shortReadAtEnd)) {
    compareBytes(R::shortReadAtEnd, "the last 100 bytes of 1 MiB", *bytes,
                 std::span(block).last(100));
  }
  release(*reader);
}

// Opens the existing file.txt twice, without and with "truncate", and looks at the size after each
// open. The order matters: the first open must find the 23 bytes of checkFileData, and the second
// empties them.
void HelperChecker::checkOpenFlags() {
  if (const auto handle = open(kFile, {"write", "create"}, R::openCreateKeeps)) {
    release(*handle);
    if (const auto stat = getattr(kFile, R::openCreateKeeps)) {
      // 23 is the offset 20 plus the 3 bytes written there in checkFileData. A size of 0 would
      // mean that "create" alone emptied the file.
      if (stat->size == 23) {
        report_.held(R::openCreateKeeps);
      } else {
        failLast(R::openCreateKeeps, "\"size\":23, as before the open");
      }
    }
  }
  if (const auto handle = open(kFile, {"write", "create", "truncate"}, R::openTruncateEmpties)) {
    const auto stat = getattr(kFile, R::openTruncateEmpties);
    // The size is read while the handle is still open and before anything is written, so 0 can
    // only come from the open itself. Without a stat there is no size to judge, and neither branch
    // is taken.
    if (stat && stat->size == 0) {
      report_.held(R::openTruncateEmpties);
    } else if (stat) {
      failLast(R::openTruncateEmpties, "\"size\":0 after the open");
    }
    // Leaves file.txt with 5 bytes, the size that the listing, attribute and rename checks look
    // for.
    write(*handle, 0, bytesOf("first"), R::openTruncateEmpties);
    release(*handle);
  }
}

void HelperChecker::checkListing() {
  if (const auto entries = readdir(kSub, R::readdirEmpty)) {
    if (entries->empty()) {
      report_.held(R::readdirEmpty);
    } else {
      failLast(R::readdirEmpty, "an empty array as result");
    }
  }
  const auto entries = readdir(kTop, R::readdirLists);
  if (!entries) return;
  struct Expected {
    std::string name;
    bool isDirectory;
    int64_t size;
  };
  // The sizes come from earlier steps: the large block, and the 5 bytes of "first". The -1 for sub
  // means that its size is not compared, since helpers may give a directory any size.
  const std::vector<Expected> expected = {
      {"block.bin", false, kLargeBlockSize}, {"file.txt", false, 5}, {"sub", true, -1}};
  std::string problem;
  for (const Expected& item : expected) {
    // Counts matches over the whole listing instead of stopping at the first, so an entry listed
    // twice gives 2 and is reported.
    int found = 0;
    for (const VantuDirEntry& entry : *entries) {
      if (entry.name != item.name) continue;
      ++found;
      if (entry.path != kTop + "/" + item.name) {
        problem = "\"path\":\"" + kTop + "/" + item.name + "\" for " + item.name;
      } else if (entry.isDirectory != item.isDirectory) {
        problem = std::string("\"isDirectory\":") + (item.isDirectory ? "true" : "false") +
                  " for " + item.name;
      } else if (item.size >= 0 && entry.size != item.size) {
        problem = "\"size\":" + std::to_string(item.size) + " for " + item.name;
      }
    }
    // A wrong count replaces a mismatch noted in the loop above, and the first item with a problem
    // ends the search, so the report names one problem.
    if (found != 1) problem = "one entry named " + item.name + ", not " + std::to_string(found);
    if (!problem.empty()) break;
  }
  // Reached with each expected name found once, so a different total means extra entries. With "."
  // and ".." listed, for example, the message ends in "not 5".
  if (problem.empty() && entries->size() != expected.size()) {
    problem = "3 entries, no \".\" or \"..\", not " + std::to_string(entries->size());
  }
  if (problem.empty()) {
    report_.held(R::readdirLists);
  } else {
    report_.failed(R::readdirLists,
                   {last_.sent, listingText(*entries),
                    "entries block.bin, file.txt and sub, each once, with full paths: " + problem});
  }
}

// Names are JSON text both ways: a helper that builds or matches lines by hand breaks on these.
void HelperChecker::checkNames() {
  // Quotes and the backslash must be escaped in JSON, the comma and spaces upset simple splitting,
  // and the last two characters lie outside ASCII.
  const std::string name = "a \"quoted\" \\ name, caf\u00e9 \u2603";
  const std::string path = kTop + "/" + name;
  if (!makeFile(path, bytesOf("odd"), R::namesTravelUnchanged)) return;
  const auto stat = getattr(path, R::namesTravelUnchanged);
  const auto entries = stat ? readdir(kTop, R::namesTravelUnchanged) : std::nullopt;
  if (stat && entries) {
    bool listed = false;
    // Name and path must match in the same entry, byte for byte, so a name right in one field and
    // altered in the other does not count.
    for (const VantuDirEntry& entry : *entries) listed |= entry.name == name && entry.path == path;
    if (!listed) {
      report_.failed(R::namesTravelUnchanged,
                     {last_.sent, listingText(*entries),
                      "an entry \"" + shownLine(name) + "\" (" + shownLine(path) + ")"});
    } else if (stat->path != path || stat->name != name || stat->size != 3) {
      failLast(R::namesTravelUnchanged, "getattr's record with the name exactly as it was made");
    } else {
      report_.held(R::namesTravelUnchanged);
    }
  }
  // Removed whether or not the name came through, because later steps expect the tree without this
  // file.
  simple({.op = "unlink", .path = path}, R::namesTravelUnchanged);
}

// Checks the attributes of file.txt, then chmod and utimes on it. Changing a time needs no reset
// afterwards, as the later steps look only at paths, sizes and kinds.
void HelperChecker::checkAttributes() {
  // Takes the JSON value and not only the parsed record, because the record alone cannot tell a
  // missing "modifiedAt", which is accepted, from one whose text is no readable date, which is a
  // failure.
  if (const auto value = getattrValue(kFile, R::getattrFile)) {
    const VantuFileStat stat = results::fileStat(*value);
    const JSONValue* date = value->member("modifiedAt");
    if (stat.path != kFile || stat.name != "file.txt" || stat.isDirectory || stat.size != 5) {
      failLast(R::getattrFile,
               "\"path\":\"/check/file.txt\", \"name\":\"file.txt\", \"isDirectory\":false, "
               "\"size\":5");
    } else if (date != nullptr && !stat.modifiedAt) {
      failLast(
          R::getattrFile,
          "\"modifiedAt\" in the date form, such as \"2025-03-04T05:06:07.890Z\" (vantufs shows "
          "other text as 1970-01-01)");
    } else {
      report_.held(R::getattrFile);
    }
  }
  if (simple({.op = "chmod", .path = kFile, .mode = 0600}, R::chmodAnswers)) {
    report_.held(R::chmodAnswers);
  }

  const bool nanoseconds = report_.offers("nanoseconds");
  // A helper that offers the extension gets the nine-digit time, so one utimes call serves both
  // time reliances below.
  const std::string_view time = nanoseconds ? kNanosecondTime : kMillisecondTime;
  // The dereference relies on both constants being in a form that vantuFs() can read. Keep that in
  // mind when changing them.
  const Date set = *vantuFs().date(time);
  if (!simple({.op = "utimes", .path = kFile, .mtime = std::string(time)}, R::utimesSets)) return;
  const auto value = getattrValue(kFile, R::utimesSets);
  if (!value) return;
  const VantuFileStat stat = results::fileStat(*value);
  // Cuts a date down to whole milliseconds: 123456789 nanoseconds become 123000000. Both sides go
  // through it, so a helper that keeps only milliseconds still holds utimesSets, and the lost
  // digits are judged under nanosecondTimes.
  const auto milliseconds = [](const Date& date) {
    return Date(date.seconds(), date.nanoseconds() / 1000000 * 1000000);
  };
  if (stat.modifiedAt && milliseconds(*stat.modifiedAt) == milliseconds(set)) {
    report_.held(R::utimesSets);
  } else {
    failLast(R::utimesSets, "\"modifiedAt\" at " + vantuFs().string(milliseconds(set)) +
                                " (vantufs reads " + dateText(stat.modifiedAt) + ")");
  }
  if (!nanoseconds) return;
  // Compares the full time this time. An absent date is unequal to any date and so fails.
  if (stat.modifiedAt == set) {
    report_.held(R::nanosecondTimes);
  } else {
    failLast(R::nanosecondTimes, "\"modifiedAt\":\"" + std::string(kNanosecondTime) + "\"");
  }
}

// Moves file.txt to moved.txt, then over other.txt, and then renames a directory with a file in
// it. It leaves other.txt and dir-b with inner for checkRemovals.
void HelperChecker::checkRenames() {
  const std::string moved = "/check/moved.txt";
  const std::string other = "/check/other.txt";
  // The old path is asked for only after the rename succeeded. A helper that copies without
  // removing the source is caught there.
  if (simple({.op = "rename", .oldPath = kFile, .newPath = moved}, R::renameMoves) &&
      gone(kFile, R::renameMoves)) {
    if (const auto stat = getattr(moved, R::renameMoves)) {
      if (stat->path == moved && stat->size == 5) {
        report_.held(R::renameMoves);
      } else {
        failLast(R::renameMoves, "\"path\":\"" + moved + "\", \"size\":5");
      }
    }
  }

  // Over an existing file: replaced as rename(2) does, or refused with one of the codes on which
  // vantufs does the replacement itself, leaving both files as they were.
  if (makeFile(other, bytesOf("other!"), R::renameReplaces)) {
    // The target holds the 6 bytes of "other!" and the source 5, so the size alone tells which
    // file is at a path afterwards.
    const Exchange renamed = ask({.op = "rename", .oldPath = moved, .newPath = other});
    const auto& response = renamed.response;
    // Stays empty when no answer came, on success, and for a failure without a code. The last two
    // are told apart by the ok flag below.
    const std::optional<std::string> refusal =
        response && !response->ok && response->error ? response->error->code : std::nullopt;
    if (response && response->ok) {
      const auto stat = getattr(other, R::renameReplaces);
      if (stat && stat->size == 5 && gone(moved, R::renameReplaces)) {
        report_.held(R::renameReplaces);
      } else if (stat) {
        failLast(R::renameReplaces, "\"size\":5, the size of the file moved over it");
      }
    } else if (refusal && (*refusal == "EEXIST" || *refusal == "ENOTEMPTY" ||
                           *refusal == "EISDIR" || *refusal == "ENOTDIR")) {
      const auto kept = getattr(other, R::renameReplaces);
      const auto source = getattr(moved, R::renameReplaces);
      // 6 and 5 together show that the refusal changed neither file, which must be so for vantufs
      // to do the replacement itself.
      if (kept && source && kept->size == 6 && source->size == 5) {
        report_.held(R::renameReplaces);
        report_.note(R::renameReplaces,
                     "refuses with " + *refusal + ", and vantufs then replaces by itself");
        // Do the replacement here too, so that the checks after this one find the same tree.
        simple({.op = "unlink", .path = other}, R::renameReplaces);
        simple({.op = "rename", .oldPath = moved, .newPath = other}, R::renameReplaces);
      } else if (kept && source) {
        failLast(R::renameReplaces, "both files as they were after the refusal");
      }
    } else {
      fail(R::renameReplaces, renamed,
           "success, or a refusal with \"EEXIST\", \"ENOTEMPTY\", \"EISDIR\" or \"ENOTDIR\"");
    }
  }

  // The directory holds a file so that the rename must carry its contents along. A helper that
  // keeps full paths for its items has to change the inner one too.
  const std::string from = "/check/dir-a";
  const std::string to = "/check/dir-b";
  if (!simple({.op = "mkdir", .path = from}, R::renameDirectory)) return;
  if (!makeFile(from + "/inner", bytesOf("inner"), R::renameDirectory)) return;
  if (!simple({.op = "rename", .oldPath = from, .newPath = to}, R::renameDirectory)) return;
  if (!gone(from, R::renameDirectory)) return;
  if (const auto stat = getattr(to + "/inner", R::renameDirectory)) {
    if (stat->size == 5 && stat->path == to + "/inner") {
      report_.held(R::renameDirectory);
    } else {
      failLast(R::renameDirectory,
               "\"path\":\"/check/dir-b/inner\", \"size\":5, the file moved with its directory");
    }
  }
}

// Takes away what checkRenames left as other.txt, and the empty sub. The protocol uses unlink for
// files and directories alike. The directory dir-b and block.bin stay.
void HelperChecker::checkRemovals() {
  if (simple({.op = "unlink", .path = "/check/other.txt"}, R::unlinkFile) &&
      gone("/check/other.txt", R::unlinkFile)) {
    report_.held(R::unlinkFile);
  }
  // dir-b still holds inner, so it must be refused. A helper that deletes whole trees here would
  // lose a user's files.
  failsWith(ask({.op = "unlink", .path = "/check/dir-b"}), R::notEmptyIsENOTEMPTY, "ENOTEMPTY");
  if (simple({.op = "unlink", .path = kSub}, R::unlinkEmptyDirectory) &&
      gone(kSub, R::unlinkEmptyDirectory)) {
    report_.held(R::unlinkEmptyDirectory);
  }
}

void HelperChecker::checkErrors() {
  failsWith(ask({.op = "getattr", .path = kMissing}), R::missingIsENOENT, "ENOENT");
  failsWith(ask({.op = "open", .path = kMissing, .flags = std::vector<std::string>{"read"}}),
            R::missingIsENOENT, "ENOENT");
  failsWith(ask({.op = "readdir", .path = kMissing}), R::missingIsENOENT, "ENOENT");
  failsWith(ask({.op = "unlink", .path = kMissing}), R::missingIsENOENT, "ENOENT");
  failsWith(ask({.op = "rename", .oldPath = kMissing, .newPath = "/check/elsewhere"}),
            R::missingIsENOENT, "ENOENT");
  // Here the parent is what is missing. A helper that creates parent directories on the way would
  // succeed and fail this check.
  failsWith(ask({.op = "mkdir", .path = kMissing + "/inner"}), R::missingIsENOENT, "ENOENT");
  // The path runs through a file as if it were a directory. Below, readdir on the file itself must
  // give the same code.
  failsWith(ask({.op = "getattr", .path = kBlock + "/inner"}), R::fileInPathIsENOTDIR, "ENOTDIR");
  failsWith(ask({.op = "readdir", .path = kBlock}), R::fileInPathIsENOTDIR, "ENOTDIR");
  failsWith(ask({.op = "open", .path = kTop, .flags = std::vector<std::string>{"read"}}),
            R::directoryIsEISDIR, "EISDIR");

  // Any answered failure holds, whatever its code, and a code other than ENOSYS, or none, only
  // adds a note. Success or no answer at all is a failure of the reliance.
  const Exchange unknown = ask({.op = "check-helper-unknown-operation"});
  const auto& response = unknown.response;
  if (response && !response->ok) {
    report_.held(R::unknownOperationFails);
    if (response->error && response->error->code != "ENOSYS") {
      report_.note(
          R::unknownOperationFails,
          "answered with " + response->error->code.value_or("no code") + "; ENOSYS says it best");
    }
  } else {
    fail(R::unknownOperationFails, unknown, "a failure, with the code \"ENOSYS\"");
  }
}

}  // namespace vantu::helpercheck
