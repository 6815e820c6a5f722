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
  FSCaseFormat caseFormat = FSCaseFormat::sensitive;
};

}  // namespace fskit
