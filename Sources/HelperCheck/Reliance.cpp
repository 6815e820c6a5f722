/*
 * Holds the catalogue of what a helper is checked for, one constant row per `Reliance`, and gives
 * it out in two ways: the whole table in order, or the single row of one value. A row ties the
 * enumerator to the runs it belongs to, the extension it needs (empty when it needs none) and the
 * sentence that describes it. The lookup is a plain array index, so a row's position has to equal
 * its enumerator's value. Two compile-time checks over the table guard that order and the
 * extension names, so a slip in either stops the build rather than surfacing in a run.
 */
#include "HelperCheck/Reliance.h"

#include <array>
#include <cstdlib>

#include "VantuFSAdapter/HelperExtensions.h"

namespace vantu::helpercheck {
namespace {

using R = Reliance;
using W = Runs;

// It is `constexpr` because the static assertions below read it at compile time. The length is
// deduced from the rows, which is why each one spells out `RelianceEntry`, and a new row needs no
// count changed. It does need its enumerator at the same position in `Reliance`. The extension
// column names a single need for the whole row. `changesRefused` leaves it empty although some of
// the changes it covers are optional, because `checkChangesRefused` asks `report_.offers` itself
// before trying each of those, and the core ones, such as mkdir and rename, are tried regardless.
constexpr std::array kTable = {
    RelianceEntry{R::answersInTime, W::every, "", "answers every request, one line each, in time"},
    RelianceEntry{R::answersDecode, W::every, "",
                  "answers with a JSON object holding a string \"id\" and a boolean \"ok\""},
    RelianceEntry{R::copiesId, W::every, "", "copies the request's \"id\" into its answer"},
    RelianceEntry{R::onlyAnswersOnOutput, W::every, "",
                  "writes nothing but answers on standard output"},
    RelianceEntry{R::codeNames, W::every, "",
                  "names every failure by its POSIX code in upper case (\"ENOENT\")"},
    RelianceEntry{R::ping, W::every, "", "ping: answered with success"},
    RelianceEntry{R::statfs, W::every, "", "statfs: an object as result"},
    RelianceEntry{R::rootIsDirectory, W::every, "", "getattr of \"/\": a directory"},
    RelianceEntry{R::mkdirMakesDirectory, W::writable, "",
                  "mkdir: makes a directory that getattr shows"},
    RelianceEntry{R::openCreates, W::writable, "",
                  "open with \"create\": makes a missing file and gives a numeric handle"},
    RelianceEntry{R::writeThenRead, W::writable, "", "read: gives back the bytes that write wrote"},
    RelianceEntry{R::readDataTopLevel, W::every, "",
                  "read: the bytes in \"dataBase64\" at the top level of the answer"},
    RelianceEntry{R::largeBlock, W::writable, "",
                  "write and read: a 1 MiB block in one request each"},
    RelianceEntry{R::shortReadAtEnd, W::every, "",
                  "read: fewer bytes than asked only at the end of the file, none past it"},
    RelianceEntry{R::gapReadsZeros, W::writable, "", "write past the end: the gap reads as zeros"},
    RelianceEntry{R::sharedHandles, W::writable, "",
                  "a write through one handle is seen at once by a read through another"},
    RelianceEntry{R::openCreateKeeps, W::writable, "",
                  "open with \"write\",\"create\": an existing file keeps its bytes"},
    RelianceEntry{R::openTruncateEmpties, W::writable, "",
                  "open with \"truncate\": empties the file"},
    RelianceEntry{R::getattrFile, W::every, "",
                  "getattr of a file: its path, name, size, not a directory, a readable date"},
    RelianceEntry{R::readdirLists, W::every, "",
                  "readdir: each entry once with its full \"path\" and \"name\", no . or .."},
    RelianceEntry{R::readdirEmpty, W::writable, "",
                  "readdir of an empty directory: an empty array"},
    RelianceEntry{R::namesTravelUnchanged, W::writable, "",
                  "a name with blanks, quotes, a backslash and UTF-8: unchanged both ways"},
    RelianceEntry{R::renameMoves, W::writable, "", "rename: moves a file to a free name"},
    RelianceEntry{R::renameReplaces, W::writable, "",
                  "rename over a file: replaces it (or refuses and changes nothing)"},
    RelianceEntry{R::renameDirectory, W::writable, "",
                  "rename of a directory: moves it with its entries"},
    RelianceEntry{R::unlinkFile, W::writable, "", "unlink of a file: removes it"},
    RelianceEntry{R::unlinkEmptyDirectory, W::writable, "",
                  "unlink of an empty directory: removes it"},
    RelianceEntry{R::chmodAnswers, W::writable, "", "chmod: answered with success"},
    RelianceEntry{R::utimesSets, W::writable, "",
                  "utimes: the date form's time is what getattr shows afterwards"},
    RelianceEntry{R::flushAnswers, W::writable, "", "flush: answered with success"},
    RelianceEntry{R::releaseAnswers, W::every, "", "release: answered with success"},
    RelianceEntry{R::missingIsENOENT, W::every, "", "nothing at the path: ENOENT"},
    RelianceEntry{R::takenIsEEXIST, W::writable, "", "mkdir of a taken name: EEXIST"},
    RelianceEntry{R::notEmptyIsENOTEMPTY, W::writable, "",
                  "unlink of a directory with entries: ENOTEMPTY"},
    RelianceEntry{R::fileInPathIsENOTDIR, W::every, "",
                  "a file where a directory is needed (inside a path, readdir): ENOTDIR"},
    RelianceEntry{R::directoryIsEISDIR, W::every, "", "open of a directory: EISDIR"},
    RelianceEntry{R::unknownOperationFails, W::every, "",
                  "an unknown operation: a failure (ENOSYS)"},
    RelianceEntry{R::truncateShortens, W::writable, "truncate",
                  "truncate: shortens a file, keeping its start"},
    RelianceEntry{R::truncateLengthens, W::writable, "truncate",
                  "truncate: lengthens a file with a gap of zeros"},
    RelianceEntry{R::truncateNeverCreates, W::writable, "truncate",
                  "truncate of a missing file: ENOENT, and nothing is made"},
    RelianceEntry{R::spaceFigures, W::every, "space",
                  "statfs: the six space figures, available <= free <= total"},
    RelianceEntry{R::modeInRecords, W::every, "mode",
                  "records carry \"mode\", the permission bits 0 to 07777"},
    RelianceEntry{R::modeOnCreate, W::writable, "mode",
                  "open with \"create\" and mkdir: exactly the asked \"mode\", no umask"},
    RelianceEntry{R::modeOfChmod, W::writable, "mode", "chmod: the bits read back in getattr"},
    RelianceEntry{R::symlinkCreates, W::writable, "symlink",
                  "symlink: a record of type \"symlink\" sized as its target, dangling too"},
    RelianceEntry{R::readlinkGivesTarget, W::writable, "symlink",
                  "readlink: the target, as it was given"},
    RelianceEntry{R::symlinkTakenIsEEXIST, W::writable, "symlink",
                  "symlink at a taken name, a dangling link's too: EEXIST"},
    RelianceEntry{R::readlinkOfNonLink, W::every, "symlink", "readlink of a file: EINVAL"},
    RelianceEntry{R::readdirShowsLinks, W::writable, "symlink",
                  "readdir: a link listed with type \"symlink\""},
    RelianceEntry{R::linksNotFollowed, W::writable, "symlink",
                  "a link inside a path is never followed"},
    RelianceEntry{R::renameMovesLink, W::writable, "symlink",
                  "rename of a link: moves the link itself"},
    RelianceEntry{R::utimesOfLink, W::writable, "symlink",
                  "utimes of a link: sets the link's own time, not its target's"},
    RelianceEntry{R::unlinkRemovesLink, W::writable, "symlink",
                  "unlink of a link: removes it, not its target"},
    RelianceEntry{R::nanosecondTimes, W::writable, "nanoseconds",
                  "utimes with nine fractional digits: getattr shows the same nanosecond"},
    RelianceEntry{R::binaryRead, W::every, "binary-data",
                  "read with \"binary\": \"dataLength\" N, then exactly N raw bytes"},
    RelianceEntry{R::binaryWrite, W::writable, "binary-data",
                  "write with \"dataLength\": takes the N raw bytes after the line"},
    RelianceEntry{R::binaryWriteFailure, W::every, "binary-data",
                  "a failed write with \"dataLength\": its N bytes are taken all the same"},
    RelianceEntry{R::binaryReadFailure, W::every, "binary-data",
                  "a failed read with \"binary\": the error line alone, no bytes"},
    RelianceEntry{R::exclusiveCreates, W::writable, "exclusive",
                  "open with \"create\",\"exclusive\": makes a missing file"},
    RelianceEntry{R::exclusiveRefusesTaken, W::writable, "exclusive",
                  "open with \"exclusive\" of a taken name: EEXIST, the file left as it was"},
    RelianceEntry{R::openRecordOfFile, W::every, "open-record",
                  "open: a \"record\" of the opened file beside \"handle\""},
    RelianceEntry{R::setattrAppliesAll, W::writable, "setattr",
                  "setattr: every change at once, answered with the record getattr then gives"},
    RelianceEntry{R::linkCreates, W::writable, "link",
                  "link: a second name; both records show \"links\" 2 and one \"fileId\""},
    RelianceEntry{R::linkTakenIsEEXIST, W::writable, "link", "link at a taken name: EEXIST"},
    RelianceEntry{R::linkMissingIsENOENT, W::writable, "link", "link of a missing file: ENOENT"},
    RelianceEntry{R::linkOfDirectoryIsEPERM, W::writable, "link", "link of a directory: EPERM"},
    RelianceEntry{R::ownerInRecords, W::every, "owner",
                  "records carry \"uid\" and \"gid\", whole numbers 0 to 4294967294"},
    RelianceEntry{R::chownEitherAbsent, W::writable, "owner",
                  "chown with \"uid\" or \"gid\" alone: the one left out stays"},
    RelianceEntry{R::chownToAnother, W::writable, "owner",
                  "chown to another owner: done, or EPERM and nothing changed"},
    RelianceEntry{R::creationsOwned, W::writable, "owner",
                  "creations (open, mkdir, symlink): owned by the ids they name, if it gives items "
                  "away"},
    RelianceEntry{R::timesInRecords, W::every, "times",
                  "records carry \"accessedAt\" and \"changedAt\" in the date form"},
    RelianceEntry{R::utimesAtimeAlone, W::writable, "times",
                  "utimes with \"atime\" alone: sets it, the modification time stays"},
    RelianceEntry{R::utimesMtimeAlone, W::writable, "times",
                  "utimes with \"mtime\" alone: sets it, the access time stays"},
    RelianceEntry{
        R::utimesBoth, W::writable, "times",
        "utimes with both: each set, read back in getattr; \"changedAt\" not one of them"},
    RelianceEntry{R::xattrSetGet, W::writable, "xattr",
                  "setxattr then getxattr: the value back, empty and binary values too"},
    RelianceEntry{R::xattrFlags, W::writable, "xattr",
                  "setxattr \"create\" of a taken name: EEXIST; \"replace\" of a missing one: "
                  "ENODATA"},
    RelianceEntry{R::xattrList, W::writable, "xattr",
                  "listxattr: each name set, once, on a file and a directory"},
    RelianceEntry{R::xattrRemove, W::writable, "xattr",
                  "removexattr: the attribute gone; of a missing one: ENODATA"},
    RelianceEntry{R::xattrMissingIsENODATA, W::every, "xattr",
                  "getxattr of a name the item lacks: ENODATA"},
    RelianceEntry{R::xattrNameIsERANGE, W::every, "xattr",
                  "an attribute name empty or over 255 bytes: ERANGE"},
    RelianceEntry{R::xattrValueIsE2BIG, W::writable, "xattr",
                  "setxattr of a value over 64 KiB: E2BIG, nothing set"},
    RelianceEntry{R::xattrNamespaceIsENOTSUP, W::every, "xattr",
                  "a name in a namespace Linux does not know: ENOTSUP"},
    RelianceEntry{R::xattrBelongsToFile, W::writable, "xattr",
                  "attributes follow a rename, and go with the file (a new file there has none)"},
    RelianceEntry{R::concurrencyOffered, W::every, "concurrent",
                  "ping: \"concurrency\" beside the extensions, a whole number of 2 or more"},
    RelianceEntry{R::concurrentAllAnswered, W::every, "concurrent",
                  "as many requests written at once as \"concurrency\" offers: all answered"},
    RelianceEntry{R::concurrentEachOnce, W::every, "concurrent",
                  "requests in flight together: each answered once, with its own id and result"},
    RelianceEntry{R::concurrentNothingLost, W::every, "concurrent",
                  "1000 requests written as fast as taken, \"concurrency\" unanswered: none lost"},
    RelianceEntry{R::sharedDescriptorsOwnProcess, W::every, "shared-descriptors",
                  "ping: \"processId\" is the helper's own (the process vantufs launched)"},
    RelianceEntry{R::sharedDescriptorsOfHandle, W::writable, "shared-descriptors",
                  "open for reading: the \"descriptor\" named is the handle's file, readable, "
                  "holding what read gives"},
    RelianceEntry{R::listingMatchesGetattr, W::readOnly, "",
                  "getattr of each listed item: the path, name, type and size of its listing"},
    RelianceEntry{R::readWholeFile, W::readOnly, "",
                  "open and read of a file: as many bytes as its size, then none"},
    RelianceEntry{R::readAtOffsets, W::readOnly, "",
                  "read at an offset: the same bytes as that part of the whole file"},
    RelianceEntry{R::readlinkOfListedLink, W::readOnly, "symlink",
                  "readlink of a listed link: a target as long as the link's size"},
    RelianceEntry{R::xattrReadable, W::readOnly, "xattr",
                  "listxattr of each item, and getxattr of each name it lists: answered"},
    RelianceEntry{R::changesRefused, W::readOnly, "",
                  "every change: refused with EROFS, nothing changed"},
    RelianceEntry{R::exitsAtEndOfInput, W::every, "",
                  "exits with status 0 at the end of its input"},
};

// Every check that needs an extension names one the adapter knows.
constexpr bool namesKnownExtensions() {
  // Walks the rows at compile time, so `isKnownExtension` has to stay usable in a constant
  // expression. If it stopped being `constexpr`, the assertion below would no longer compile.
  for (const RelianceEntry& entry : kTable) {
    // The empty test comes first because an empty extension means that the row needs none, and
    // such a row must pass without being looked up. The row of `ping` is skipped this way, while
    // that of `binaryRead` has "binary-data" looked up. One unknown name is enough to fail the
    // whole table.
    if (!entry.extension.empty() && !isKnownExtension(entry.extension)) return false;
  }
  // Reached when no row named an unknown extension, rows without an extension counting as good.
  return true;
}
// Ties the table to the adapter's list of extensions: a misspelt name in a row, or an extension
// renamed there but not here, stops the build. It covers the extension column alone. The names
// handed to `report_.offers` in RefusedChanges.cpp are separate literals that this assertion does
// not read, so a rename has to be carried there by hand.
static_assert(namesKnownExtensions(), "each extension a reliance needs is in the extension list");

// Proves what `entryOf` rests on: the row at index i is the row of the enumerator with value i.
// The loop finds rows that are swapped, doubled or left out in the middle, and the last line finds
// rows left out at the end, which the loop cannot notice because it stops where the table stops.
constexpr bool inEnumOrder() {
  // Counts by index rather than by row, since the position is the very thing compared. The bound
  // is the table's own length, not the number of enumerators.
  for (size_t i = 0; i < kTable.size(); ++i) {
    // The enumerators must count up from 0 without gaps for this to hold. `ping` is the sixth row,
    // index 5, so its value must be 5. Were the `statfs` row after it dropped, index 6 would hold
    // `rootIsDirectory`, whose value is 7, and the check would fail there. A doubled row fails as
    // well, because one value cannot equal two indexes.
    if (static_cast<size_t>(kTable[i].reliance) != i) return false;
  }
  // With the loop passed, a last row of `exitsAtEndOfInput` means that the table runs from value 0
  // up to that one without a hole. This takes `exitsAtEndOfInput` to be the last enumerator, so a
  // new reliance goes somewhere before it, in the enum and the table alike. `back()` has a row to
  // read, since the array's type could not be deduced from an empty list.
  return kTable.back().reliance == R::exitsAtEndOfInput;
}
// Adding, moving or removing a reliance therefore means changing the enum and the table together;
// changing one of them in the middle alone does not build.
static_assert(inEnumOrder(), "the table lists every reliance once, in the enum's order");

}  // namespace

// The span is a view, not a copy. It stays valid for the whole run because the table has static
// storage, and as the table is a compile-time constant it can be read even while other globals are
// being initialised. Going through it gives the rows in the enum's order.
std::span<const RelianceEntry> relianceTable() { return kTable; }

// Indexes directly instead of searching, which is right only because of the order asserted above:
// `R::ping` has value 5 and gets row 5. The index is not checked at run time, so the argument must
// be a real enumerator; a number cast to `Reliance` from beyond the last one would read past the
// array. The reference points into the static table, so a caller may keep it.
const RelianceEntry& entryOf(Reliance reliance) { return kTable[static_cast<size_t>(reliance)]; }

}  // namespace vantu::helpercheck
