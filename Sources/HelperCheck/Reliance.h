// What vantufs relies on from a helper, one entry per line of the check's report, in the order
// the report prints them. Plain constant data, readable from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vantu::helpercheck {

enum class Reliance {
  // The framing, checked on every exchange.
  answersInTime,
  answersDecode,
  copiesId,
  onlyAnswersOnOutput,
  codeNames,
  // The base protocol's operations.
  ping,
  statfs,
  rootIsDirectory,
  mkdirMakesDirectory,
  openCreates,
  writeThenRead,
  readDataTopLevel,
  largeBlock,
  shortReadAtEnd,
  gapReadsZeros,
  sharedHandles,
  openCreateKeeps,
  openTruncateEmpties,
  getattrFile,
  readdirLists,
  readdirEmpty,
  namesTravelUnchanged,
  renameMoves,
  renameReplaces,
  renameDirectory,
  unlinkFile,
  unlinkEmptyDirectory,
  chmodAnswers,
  utimesSets,
  flushAnswers,
  releaseAnswers,
  missingIsENOENT,
  takenIsEEXIST,
  notEmptyIsENOTEMPTY,
  fileInPathIsENOTDIR,
  directoryIsEISDIR,
  unknownOperationFails,
  // Extensions, checked only when the ping offers them.
  truncateShortens,
  truncateLengthens,
  truncateNeverCreates,
  spaceFigures,
  modeInRecords,
  modeOnCreate,
  modeOfChmod,
  symlinkCreates,
  readlinkGivesTarget,
  symlinkTakenIsEEXIST,
  readlinkOfNonLink,
  readdirShowsLinks,
  linksNotFollowed,
  renameMovesLink,
  utimesOfLink,
  unlinkRemovesLink,
  nanosecondTimes,
  binaryRead,
  binaryWrite,
  binaryWriteFailure,
  binaryReadFailure,
  exclusiveCreates,
  exclusiveRefusesTaken,
  openRecordOfFile,
  setattrAppliesAll,
  linkCreates,
  linkTakenIsEEXIST,
  linkMissingIsENOENT,
  linkOfDirectoryIsEPERM,
  ownerInRecords,
  chownEitherAbsent,
  chownToAnother,
  creationsOwned,
  timesInRecords,
  utimesAtimeAlone,
  utimesMtimeAlone,
  utimesBoth,
  xattrSetGet,
  xattrFlags,
  xattrList,
  xattrRemove,
  xattrMissingIsENODATA,
  xattrNameIsERANGE,
  xattrValueIsE2BIG,
  xattrNamespaceIsENOTSUP,
  xattrBelongsToFile,
  concurrencyOffered,
  concurrentAllAnswered,
  concurrentEachOnce,
  concurrentNothingLost,
  sharedDescriptorsOwnProcess,
  sharedDescriptorsOfHandle,
  // Of a read-only helper, on the tree it serves.
  listingMatchesGetattr,
  readWholeFile,
  readAtOffsets,
  readlinkOfListedLink,
  xattrReadable,
  changesRefused,
  // The end of the run.
  exitsAtEndOfInput,
};

inline constexpr size_t kRelianceCount = static_cast<size_t>(Reliance::exitsAtEndOfInput) + 1;

// Which runs check a reliance: every run, that of a helper that changes its tree (in a directory
// of its own it makes), or that of a read-only helper (on the tree it serves, changing nothing).
enum class Runs { every, writable, readOnly };

struct RelianceEntry {
  Reliance reliance;
  Runs runs;
  // The wire name of the extension whose offer the check needs (one of HelperExtensionList.h);
  // empty for the base protocol.
  std::string_view extension;
  // What the helper does, as the report shows it.
  std::string_view text;
};

// Every reliance, in report order.
std::span<const RelianceEntry> relianceTable();

const RelianceEntry& entryOf(Reliance reliance);

}  // namespace vantu::helpercheck
