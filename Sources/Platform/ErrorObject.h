// An error object: a domain, a code and an optional human-readable description. It is what every
// failed operation hands to its reply handler, and it may be thrown as it is. Both the helper link
// and the file system layers use it, so it belongs to neither.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace platform {

// The domain of errno-numbered errors. Codes in it are Darwin errno numbers.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

class ErrorObject : public std::exception {
 public:
  ErrorObject(std::string domain, int64_t code, std::optional<std::string> description = {});

  // An error of the volume's own checks: POSIX domain, the code, no description.
  static ErrorObject posix(int32_t code);
  // A POSIX-domain error that carries a description (possibly empty).
  static ErrorObject posix(int32_t code, std::string description);

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const std::optional<std::string>& description() const { return description_; }
  bool isPOSIX() const { return domain_ == kPOSIXErrorDomain; }

  // The text form: the description when there is one, else "<domain> error <code>".
  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const ErrorObject& other) const {
    return domain_ == other.domain_ && code_ == other.code_ && description_ == other.description_;
  }

 private:
  std::string domain_;
  int64_t code_;
  std::optional<std::string> description_;
  std::string text_;
};

}  // namespace platform
