#include "VantuFSAdapter/ExchangeTrace.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "Platform/AppendFile.h"
#include "Platform/FileDescriptors.h"
#include "Platform/WallClock.h"

namespace vantu {
namespace {

constexpr std::string_view kDataKey = "\"dataBase64\":";

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void appendShown(std::string& out, std::string_view text) {
  for (unsigned char byte : text) {
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
}

std::string_view withoutNewline(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::shared_ptr<ExchangeTrace> ExchangeTrace::open(const std::string& path,
                                                   HelperDiagnostics diagnostics) {
  return std::make_shared<ExchangeTrace>(platform::openAppendFile(path, "the trace file"),
                                         std::move(diagnostics));
}

ExchangeTrace::ExchangeTrace(int fd, HelperDiagnostics diagnostics)
    : fd_(fd), diagnostics_(std::move(diagnostics)) {}

ExchangeTrace::~ExchangeTrace() { platform::closeQuietly(fd_); }

std::string ExchangeTrace::withoutData(std::string_view line) {
  std::string out;
  out.reserve(std::min<size_t>(line.size(), 4096));
  size_t done = 0;
  for (size_t key = line.find(kDataKey); key != std::string_view::npos;
       key = line.find(kDataKey, done)) {
    size_t i = key + kDataKey.size();
    while (i < line.size() && isJSONSpace(line[i])) ++i;
    if (i == line.size() || line[i] != '"') {
      appendShown(out, line.substr(done, i - done));
      done = i;
      continue;
    }
    // Count the characters of the string up to its closing quote; an escape is one character,
    // "=" is padding. A line cut short (an excerpt) ends the string at its end.
    size_t characters = 0;
    size_t padding = 0;
    size_t j = i + 1;
    for (; j < line.size() && line[j] != '"'; ++j) {
      if (line[j] == '\\') {
        j += (j + 1 < line.size() && line[j + 1] == 'u') ? 5 : 1;
      } else if (line[j] == '=') {
        ++padding;
      }
      ++characters;
    }
    const size_t bytes = (characters - padding) * 3 / 4;
    appendShown(out, line.substr(done, i - done));
    out += "\"<" + std::to_string(bytes) + " bytes>\"";
    done = std::min(j + 1, line.size());
  }
  appendShown(out, line.substr(done));
  return out;
}

void ExchangeTrace::request(std::string_view line) {
  append(">", withoutData(withoutNewline(line)));
}

void ExchangeTrace::answer(std::string_view line, std::chrono::nanoseconds duration) {
  char milliseconds[32];
  std::snprintf(milliseconds, sizeof milliseconds, "< %.3f ms",
                static_cast<double>(duration.count()) / 1e6);
  append(milliseconds, withoutData(withoutNewline(line)));
}

void ExchangeTrace::skipped(std::string_view why, std::string_view line) {
  append("# skipped", std::string(why) + ": " + withoutData(withoutNewline(line)));
}

void ExchangeTrace::note(std::string_view text) {
  std::string shown;
  appendShown(shown, text);
  append("#", shown);
}

void ExchangeTrace::append(std::string_view marker, std::string_view text) {
  std::string entry = platform::wallClockText();
  entry.reserve(entry.size() + marker.size() + text.size() + 3);
  entry += ' ';
  entry += marker;
  entry += ' ';
  entry += text;
  entry += '\n';
  std::lock_guard lock(lock_);
  try {
    platform::writeAll(fd_, entry, "writing the trace");
  } catch (const std::system_error& error) {
    if (!failureReported_) diagnostics_.reportError(error.what());
    failureReported_ = true;
  }
}

}  // namespace vantu
