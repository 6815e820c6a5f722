// Where a client reports what happened with its helper that no caller is told: lines it skipped,
// protocol errors, time limits, the helper's exit and the steps of stopping it, and the lines the
// helper writes to its standard error. The adapter knows no logger; its owner points these at
// one. Called from any thread that runs an exchange, stops the helper, watches it exit or reads
// its standard error, so every function must be safe to call concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vantu {

struct HelperDiagnostics {
  std::function<void(std::string_view message)> info;
  std::function<void(std::string_view message)> error;
  // One line of the helper's standard error, without its newline. When unset, the helper shares
  // our standard error instead.
  std::function<void(std::string_view line)> standardError;

  void reportInfo(std::string_view message) const {
    if (info) info(message);
  }
  void reportError(std::string_view message) const {
    if (error) error(message);
  }
};

// The first `limit` bytes of a helper's line as printable text for a log: control bytes and bytes
// of 0x7F and above are shown as \xNN, and a cut is marked with "...".
std::string lineExcerpt(std::string_view line, size_t limit = 200);

// A duration as a log or error text shows it: "30 s", "0.5 s".
std::string secondsText(std::chrono::milliseconds duration);

}  // namespace vantu
