#include "VantuFSAdapter/AdapterError.h"

#include <utility>

namespace vantu {

AdapterError::AdapterError(Case errorCase, std::string message, int64_t exitCode)
    : case_(errorCase), message_(std::move(message)), exitCode_(exitCode) {
  text_ = case_ == Case::helperFailed
              ? "VantuFS helper failed with exit code " + std::to_string(exitCode_)
              : message_;
}

AdapterError AdapterError::notImplemented(std::string message) {
  return AdapterError(Case::notImplemented, std::move(message), 0);
}

AdapterError AdapterError::helperFailed(int64_t exitCode) {
  return AdapterError(Case::helperFailed, {}, exitCode);
}

AdapterError AdapterError::protocolError(std::string message) {
  return AdapterError(Case::protocolError, std::move(message), 0);
}

}  // namespace vantu
