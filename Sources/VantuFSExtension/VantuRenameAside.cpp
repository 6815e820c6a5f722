#include "VantuFSExtension/VantuRenameAside.h"

#include "FSKit/Logger.h"
#include "VantuFSExtension/VantuHiddenNames.h"
#include "VantuFSExtension/VantuItem.h"
#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu::volume {
namespace {

// Logs a step of undoing that failed; the item it concerns is still there, under `where`.
void logUndoFailure(std::string_view operation, const char* what, const std::string& where) {
  const std::string caller(operation);
  try {
    throw;
  } catch (const std::exception& error) {
    vantu::volumeLog().error("%{public}s: %{public}s failed, left at %{public}s: %{public}s",
                             {caller, what, where, error.what()});
  } catch (...) {
    vantu::volumeLog().error("%{public}s: %{public}s failed, left at %{public}s",
                             {caller, what, where});
  }
}

}  // namespace

std::string hiddenPathBeside(const std::string& path, std::string_view kind) {
  const std::string directory = VantuItem::parentPath(path);
  return (directory == "/" ? "" : directory) + "/" + freshHiddenName(kind);
}

void renameOverAside(HelperClient& helper, const std::string& oldPath, const std::string& newPath,
                     bool overIsDirectory, const std::exception_ptr& refusal,
                     std::string_view operation) {
  // A directory that is not empty would fail its removal only after the rename, with two moves
  // left to undo: rename(2) refuses it at once.
  if (overIsDirectory && !helper.readdir(newPath).empty()) fail(platform::darwin::kENOTEMPTY);
  const std::string aside = hiddenPathBeside(newPath, "aside");
  try {
    helper.rename(newPath, aside);
  } catch (...) {
    // Nothing has changed: the helper's first answer says best why the rename cannot be done.
    std::rethrow_exception(refusal);
  }
  try {
    helper.rename(oldPath, newPath);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    try {
      helper.rename(aside, newPath);
    } catch (...) {
      logUndoFailure(operation, "moving the replaced item back", aside);
    }
    std::rethrow_exception(error);
  }
  try {
    helper.unlink(aside);
  } catch (...) {
    // The rename as a whole fails and is undone, as rename(2) fails without changing anything.
    const std::exception_ptr error = std::current_exception();
    try {
      helper.rename(newPath, oldPath);
    } catch (...) {
      logUndoFailure(operation, "moving the renamed item back", newPath);
      std::rethrow_exception(error);
    }
    try {
      helper.rename(aside, newPath);
    } catch (...) {
      logUndoFailure(operation, "moving the replaced item back", aside);
    }
    std::rethrow_exception(error);
  }
}

}  // namespace vantu::volume
