/*
 * Both functions build plain text for log and error lines, one from a helper's raw bytes and the
 * other from a millisecond count.
 */
#include "VantuFSAdapter/HelperDiagnostics.h"

#include <cstdio>

namespace vantu {

std::string lineExcerpt(std::string_view line, size_t limit) {
  const std::string_view shown = line.substr(0, limit);
  std::string text;
  text.reserve(shown.size() + 3);
  for (unsigned char byte : shown) {
    // The backslash is escaped too, so a literal \x0A in the line cannot pass for an escaped
    // newline.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    }
  }
  if (line.size() > limit) text += "...";
  return text;
}

std::string secondsText(std::chrono::milliseconds duration) {
  const long long milliseconds = duration.count();
  std::string text = std::to_string(milliseconds / 1000);
  // 1500 ms leaves 500, printed as ".500" and trimmed to "1.5 s"; 30000 ms leaves 0 and skips
  // this.
  if (long long fraction = milliseconds % 1000; fraction != 0) {
    char digits[24];
    std::snprintf(digits, sizeof digits, ".%03lld", fraction);
    std::string decimals = digits;
    while (decimals.back() == '0') decimals.pop_back();
    text += decimals;
  }
  return text + " s";
}

}  // namespace vantu
