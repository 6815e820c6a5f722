#include "VantuFSExtension/VantuLoadOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"

namespace vantu {
namespace {

std::chrono::milliseconds parseSeconds(std::string_view name, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double seconds = text.empty() ? NAN : std::strtod(text.c_str(), &end);
  // A year is more than any wait that means something; it also keeps the count in range.
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
      seconds > 365.0 * 24 * 3600) {
    throw platform::ErrorObject::posix(platform::darwin::kEINVAL,
                                       "invalid value for " + std::string(name) + ": '" + text +
                                           "' (expected a number of seconds, 0 or more)");
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

VantuLoadOptions VantuLoadOptions::parse(const std::vector<std::string>& taskOptions) {
  VantuLoadOptions options;
  const struct {
    std::string_view name;
    std::chrono::milliseconds* destination;
  } known[] = {
      {"ping_timeout", &options.pingTimeout},
      {"request_timeout", &options.limits.request},
      {"stop_timeout", &options.limits.stopGrace},
  };
  for (const std::string& option : taskOptions) {
    const size_t equals = option.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view name = std::string_view(option).substr(0, equals);
    if (name == "trace") options.traceFile = option.substr(equals + 1);
    for (const auto& entry : known) {
      if (entry.name == name) *entry.destination = parseSeconds(name, option.substr(equals + 1));
    }
  }
  return options;
}

}  // namespace vantu
