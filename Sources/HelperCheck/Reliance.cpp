#include "HelperCheck/Reliance.h"

#include <array>
#include <cstdlib>

#include "VantuFSAdapter/HelperExtensions.h"

namespace vantu::helpercheck {
namespace {

using R = Reliance;

constexpr std::array kTable = {
    RelianceEntry{R::answersInTime, "", "answers every request, one line each, in time"},
    RelianceEntry{R::answersDecode, "",
                  "answers with a JSON object holding a string \"id\" and a boolean \"ok\""},
    RelianceEntry{R::copiesId, "", "copies the request's \"id\" into its answer"},
    RelianceEntry{R::onlyAnswersOnOutput, "", "writes nothing but answers on standard output"},
    RelianceEntry{R::codeNames, "",
                  "names every failure by its POSIX code in upper case (\"ENOENT\")"},
    RelianceEntry{R::ping, "", "ping: answered with success"},
    RelianceEntry{R::statfs, "", "statfs: an object as result"},
    RelianceEntry{R::rootIsDirectory, "", "getattr of \"/\": a directory"},
    RelianceEntry{R::mkdirMakesDirectory, "", "mkdir: makes a directory that getattr shows"},
    RelianceEntry{R::openCreates, "",
                  "open with \"create\": makes a missing file and gives a numeric handle"},
    RelianceEntry{R::writeThenRead, "", "read: gives back the bytes that write wrote"},
    RelianceEntry{R::readDataTopLevel, "",
                  "read: the bytes in \"dataBase64\" at the top level of the answer"},
    RelianceEntry{R::largeBlock, "", "write and read: a 1 MiB block in one request each"},
    RelianceEntry{R::shortReadAtEnd, "",
                  "read: fewer bytes than asked only at the end of the file, none past it"},
    RelianceEntry{R::gapReadsZeros, "", "write past the end: the gap reads as zeros"},
    RelianceEntry{R::sharedHandles, "",
                  "a write through one handle is seen at once by a read through another"},
    RelianceEntry{R::openCreateKeeps, "",
                  "open with \"write\",\"create\": an existing file keeps its bytes"},
    RelianceEntry{R::openTruncateEmpties, "", "open with \"truncate\": empties the file"},
    RelianceEntry{R::getattrFile, "",
                  "getattr of a file: its path, name, size, not a directory, a readable date"},
    RelianceEntry{R::readdirLists, "",
                  "readdir: each entry once with its full \"path\" and \"name\", no . or .."},
    RelianceEntry{R::readdirEmpty, "", "readdir of an empty directory: an empty array"},
    RelianceEntry{R::namesTravelUnchanged, "",
                  "a name with blanks, quotes, a backslash and UTF-8: unchanged both ways"},
    RelianceEntry{R::renameMoves, "", "rename: moves a file to a free name"},
    RelianceEntry{R::renameReplaces, "",
                  "rename over a file: replaces it (or refuses and changes nothing)"},
    RelianceEntry{R::renameDirectory, "", "rename of a directory: moves it with its entries"},
    RelianceEntry{R::unlinkFile, "", "unlink of a file: removes it"},
    RelianceEntry{R::unlinkEmptyDirectory, "", "unlink of an empty directory: removes it"},
    RelianceEntry{R::chmodAnswers, "", "chmod: answered with success"},
    RelianceEntry{R::utimesSets, "",
                  "utimes: the date form's time is what getattr shows afterwards"},
    RelianceEntry{R::flushAnswers, "", "flush: answered with success"},
    RelianceEntry{R::releaseAnswers, "", "release: answered with success"},
    RelianceEntry{R::missingIsENOENT, "", "nothing at the path: ENOENT"},
    RelianceEntry{R::takenIsEEXIST, "", "mkdir of a taken name: EEXIST"},
    RelianceEntry{R::notEmptyIsENOTEMPTY, "", "unlink of a directory with entries: ENOTEMPTY"},
    RelianceEntry{R::fileInPathIsENOTDIR, "",
                  "a file where a directory is needed (inside a path, readdir): ENOTDIR"},
    RelianceEntry{R::directoryIsEISDIR, "", "open of a directory: EISDIR"},
    RelianceEntry{R::unknownOperationFails, "", "an unknown operation: a failure (ENOSYS)"},
    RelianceEntry{R::truncateShortens, "truncate", "truncate: shortens a file, keeping its start"},
    RelianceEntry{R::truncateLengthens, "truncate",
                  "truncate: lengthens a file with a gap of zeros"},
    RelianceEntry{R::truncateNeverCreates, "truncate",
                  "truncate of a missing file: ENOENT, and nothing is made"},
    RelianceEntry{R::spaceFigures, "space",
                  "statfs: the six space figures, available <= free <= total"},
    RelianceEntry{R::modeInRecords, "mode",
                  "records carry \"mode\", the permission bits 0 to 07777"},
    RelianceEntry{R::modeOnCreate, "mode",
                  "open with \"create\" and mkdir: exactly the asked \"mode\", no umask"},
    RelianceEntry{R::modeOfChmod, "mode", "chmod: the bits read back in getattr"},
    RelianceEntry{R::symlinkCreates, "symlink",
                  "symlink: a record of type \"symlink\" sized as its target, dangling too"},
    RelianceEntry{R::readlinkGivesTarget, "symlink", "readlink: the target, as it was given"},
    RelianceEntry{R::symlinkTakenIsEEXIST, "symlink",
                  "symlink at a taken name, a dangling link's too: EEXIST"},
    RelianceEntry{R::readlinkOfNonLink, "symlink", "readlink of a file: EINVAL"},
    RelianceEntry{R::readdirShowsLinks, "symlink", "readdir: a link listed with type \"symlink\""},
    RelianceEntry{R::linksNotFollowed, "symlink", "a link inside a path is never followed"},
    RelianceEntry{R::renameMovesLink, "symlink", "rename of a link: moves the link itself"},
    RelianceEntry{R::utimesOfLink, "symlink",
                  "utimes of a link: sets the link's own time, not its target's"},
    RelianceEntry{R::unlinkRemovesLink, "symlink", "unlink of a link: removes it, not its target"},
    RelianceEntry{R::nanosecondTimes, "nanoseconds",
                  "utimes with nine fractional digits: getattr shows the same nanosecond"},
    RelianceEntry{R::binaryRead, "binary-data",
                  "read with \"binary\": \"dataLength\" N, then exactly N raw bytes"},
    RelianceEntry{R::binaryWrite, "binary-data",
                  "write with \"dataLength\": takes the N raw bytes after the line"},
    RelianceEntry{R::binaryWriteFailure, "binary-data",
                  "a failed write with \"dataLength\": its N bytes are taken all the same"},
    RelianceEntry{R::binaryReadFailure, "binary-data",
                  "a failed read with \"binary\": the error line alone, no bytes"},
    RelianceEntry{R::exclusiveCreates, "exclusive",
                  "open with \"create\",\"exclusive\": makes a missing file"},
    RelianceEntry{R::exclusiveRefusesTaken, "exclusive",
                  "open with \"exclusive\" of a taken name: EEXIST, the file left as it was"},
    RelianceEntry{R::openRecordOfFile, "open-record",
                  "open: a \"record\" of the opened file beside \"handle\""},
    RelianceEntry{R::setattrAppliesAll, "setattr",
                  "setattr: every change at once, answered with the record getattr then gives"},
    RelianceEntry{R::linkCreates, "link",
                  "link: a second name; both records show \"links\" 2 and one \"fileId\""},
    RelianceEntry{R::linkTakenIsEEXIST, "link", "link at a taken name: EEXIST"},
    RelianceEntry{R::linkMissingIsENOENT, "link", "link of a missing file: ENOENT"},
    RelianceEntry{R::linkOfDirectoryIsEPERM, "link", "link of a directory: EPERM"},
    RelianceEntry{R::concurrencyOffered, "concurrent",
                  "ping: \"concurrency\" beside the extensions, a whole number of 2 or more"},
    RelianceEntry{R::concurrentAllAnswered, "concurrent",
                  "as many requests written at once as \"concurrency\" offers: all answered"},
    RelianceEntry{R::concurrentEachOnce, "concurrent",
                  "requests in flight together: each answered once, with its own id and result"},
    RelianceEntry{R::concurrentNothingLost, "concurrent",
                  "1000 requests written as fast as taken, \"concurrency\" unanswered: none lost"},
    RelianceEntry{R::exitsAtEndOfInput, "", "exits with status 0 at the end of its input"},
};

// Every check that needs an extension names one the adapter knows.
constexpr bool namesKnownExtensions() {
  for (const RelianceEntry& entry : kTable) {
    if (!entry.extension.empty() && !isKnownExtension(entry.extension)) return false;
  }
  return true;
}
static_assert(namesKnownExtensions(), "each extension a reliance needs is in the extension list");

constexpr bool inEnumOrder() {
  for (size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<size_t>(kTable[i].reliance) != i) return false;
  }
  return kTable.back().reliance == R::exitsAtEndOfInput;
}
static_assert(inEnumOrder(), "the table lists every reliance once, in the enum's order");

}  // namespace

std::span<const RelianceEntry> relianceTable() { return kTable; }

const RelianceEntry& entryOf(Reliance reliance) { return kTable[static_cast<size_t>(reliance)]; }

}  // namespace vantu::helpercheck
