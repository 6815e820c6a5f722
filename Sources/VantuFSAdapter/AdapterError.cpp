/*
 * Builds protocol errors: the factory fixes the case and moves the words on through the private
 * constructor.
 */
#include "VantuFSAdapter/AdapterError.h"

#include <utility>

namespace vantu {

AdapterError::AdapterError(Case errorCase, std::string message)
    : case_(errorCase), message_(std::move(message)) {}

AdapterError AdapterError::protocolError(std::string message) {
  return AdapterError(Case::protocolError, std::move(message));
}

}  // namespace vantu
