// The adapter layer's own error. Only protocolError is raised; the other cases are part of the
// type and of its text form. When handed over as an error object its domain is
// "VantuFSExtension.AdapterError", its code the case's ordinal and its description the text form.
// Immutable; any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vantu {

class AdapterError : public std::exception {
 public:
  enum class Case : int64_t { notImplemented = 0, helperFailed = 1, protocolError = 2 };

  static AdapterError notImplemented(std::string message);
  static AdapterError helperFailed(int64_t exitCode);
  static AdapterError protocolError(std::string message);

  Case errorCase() const { return case_; }
  // The message of notImplemented and protocolError; the exit code of helperFailed is in text().
  const std::string& message() const { return message_; }
  int64_t exitCode() const { return exitCode_; }
  // The text form, e.g. "helper closed stdout" or "VantuFS helper failed with exit code 3".
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const AdapterError& other) const {
    return case_ == other.case_ && message_ == other.message_ && exitCode_ == other.exitCode_;
  }

 private:
  AdapterError(Case errorCase, std::string message, int64_t exitCode);
  Case case_;
  std::string message_;
  int64_t exitCode_;
  std::string text_;
};

inline constexpr const char* kAdapterErrorDomain = "VantuFSExtension.AdapterError";

}  // namespace vantu
