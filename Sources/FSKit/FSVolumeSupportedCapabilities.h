// What a volume supports. Every capability defaults to not supported.
#pragma once

#include <cstdint>

namespace fskit {

enum class FSCaseFormat : int64_t {
  sensitive = 0,
  insensitive = 1,
  insensitiveCasePreserving = 2,
};

struct FSVolumeSupportedCapabilities {
  bool supportsPersistentObjectIDs = false;
  bool supportsSymbolicLinks = false;
  bool supportsHardLinks = false;
  bool supportsJournal = false;
  bool supportsActiveJournal = false;
  bool doesNotSupportRootTimes = false;
  bool supportsSparseFiles = false;
  bool supportsZeroRuns = false;
  bool supportsFastStatFS = false;
  bool supports2TBFiles = false;
  bool supportsOpenDenyModes = false;
  bool supportsHiddenFiles = false;
  bool doesNotSupportVolumeSizes = false;
  bool supports64BitObjectIDs = false;
  bool supportsDocumentID = false;
  bool doesNotSupportImmutableFiles = false;
  bool doesNotSupportSettingFilePermissions = false;
  bool supportsSharedSpace = false;
  bool supportsVolumeGroups = false;
  // The volume stores a file's data at synchronizeItem only (a remote store uploading at its
  // flush), so a close that may have written asks for it, and close(2) reports its failure.
  bool synchronizesAtClose = false;
  // The volume takes a run of contiguous writes as one write as cheaply as it takes a write of
  // that size (file data crosses without being re-encoded), so the host may answer a file's
  // writes at once and send them together.
  bool takesGatheredWrites = false;
  FSCaseFormat caseFormat = FSCaseFormat::sensitive;
};

}  // namespace fskit
