// The adapter layer's own error: a protocol error, with short lower-case words such as "helper
// closed stdout". When handed over as an error object its domain is
// "VantuFSExtension.AdapterError", its code the case's ordinal (2) and its description the words.
// Immutable; any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vantu {

class AdapterError : public std::exception {
 public:
  // The ordinals are the error objects' codes. 0 (not implemented) and 1 (helper failed) belong
  // to the domain but nothing raises them, so they have no constructor.
  enum class Case : int64_t { notImplemented = 0, helperFailed = 1, protocolError = 2 };

  static AdapterError protocolError(std::string message);

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  AdapterError(Case errorCase, std::string message);
  Case case_;
  std::string message_;
};

inline constexpr const char* kAdapterErrorDomain = "VantuFSExtension.AdapterError";

}  // namespace vantu
