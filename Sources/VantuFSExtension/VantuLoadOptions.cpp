/*
 * Takes the typed load options out of the task options: an empty holder gives the defaults, and a
 * value of another type throws.
 */
#include "VantuFSExtension/VantuLoadOptions.h"

#include <any>

#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"

namespace vantu {

VantuLoadOptions VantuLoadOptions::of(const fskit::FSTaskOptions& taskOptions) {
  if (!taskOptions.parsedOptions.has_value()) return {};
  // Given a pointer, any_cast returns null on a type mismatch instead of throwing, which leaves
  // the choice of error to this function.
  if (const auto* options = std::any_cast<VantuLoadOptions>(&taskOptions.parsedOptions)) {
    return *options;
  }
  throw platform::ErrorObject::posix(platform::darwin::kEINVAL,
                                     "the task options carry no VantuFS load options");
}

}  // namespace vantu
