// Renaming over an item that the helper's rename will not replace (a helper whose rename refuses a
// taken name with EEXIST): the item in the way moves aside to a hidden name in its directory, the
// rename is made, and the item aside is removed; a step that fails is undone, so that both items
// stay where they were. A rename and a base-protocol shrink share it. For the volume's own source
// files; any thread, with the helper's steps sent one after another.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "VantuFSAdapter/HelperClient.h"

namespace vantu::volume {

// A fresh hidden name of `kind` in the directory of `path`, as a helper path.
std::string hiddenPathBeside(const std::string& path, std::string_view kind);

// Moves the item at newPath aside, renames oldPath to newPath, and removes the item aside. When
// nothing could be moved, `refusal` (the helper's first answer to the rename) is what is thrown;
// when a later step fails, what was moved goes back and that step's error is thrown. A directory
// in the way that is not empty is refused with ENOTEMPTY before anything moves. `operation` names
// the caller in the log line of an undo that failed.
void renameOverAside(HelperClient& helper, const std::string& oldPath, const std::string& newPath,
                     bool overIsDirectory, const std::exception_ptr& refusal,
                     std::string_view operation);

}  // namespace vantu::volume
