/*
 * Composes the error text once, at construction, so what() only hands out a stored pointer.
 */
#include "Platform/ErrorObject.h"

#include <utility>

namespace platform {

ErrorObject::ErrorObject(std::string domain, int64_t code, std::optional<std::string> description)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {
  // An empty description still wins over the fallback; without one, posix(2) reads
  // "NSPOSIXErrorDomain error 2".
  text_ = description_ ? *description_ : domain_ + " error " + std::to_string(code_);
}

ErrorObject ErrorObject::posix(int32_t code) { return ErrorObject(kPOSIXErrorDomain, code); }

ErrorObject ErrorObject::posix(int32_t code, std::string description) {
  return ErrorObject(kPOSIXErrorDomain, code, std::move(description));
}

}  // namespace platform
