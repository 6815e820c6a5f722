/*
 * Turns each event of the helper's traffic into one line of text and appends it to a descriptor
 * the object owns. The public calls drop the line's final newline, replace base64 payloads with
 * their decoded size and escape what is not printable ASCII, then hand a marker and the text to
 * one private append. Payloads are measured by scanning the JSON text, without parsing or decoding
 * it, so malformed and truncated lines can be shown too. The lock covers only the write and the
 * flag that limits failure reports to one.
 */
#include "VantuFSAdapter/ExchangeTrace.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "Platform/AppendFile.h"
#include "Platform/FileDescriptors.h"
#include "Platform/WallClock.h"

namespace vantu {
namespace {

constexpr std::string_view kDataKey = "\"dataBase64\":";

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void appendShown(std::string& out, std::string_view text) {
  // The byte must be unsigned: a negative char would reach %02X sign-extended and print as
  // FFFFFFxx, too long for the buffer. A newline becomes \x0A, which keeps an entry on one line.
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

// The offset of the first `c` in line[from, to), or `to`. memchr, since a 1 MiB payload is 1.4 MB
// of text to pass over.
size_t find(std::string_view line, char c, size_t from, size_t to) {
  if (from >= to) return to;
  const void* found = std::memchr(line.data() + from, c, to - from);
  return found ? static_cast<size_t>(static_cast<const char*>(found) - line.data()) : to;
}

// The offset of the quote that closes the JSON string whose text starts at `from` (line.size()
// for a line cut short), and in `characters` how many characters the string holds, an escape
// ("\/", "\u002F") counting as one.
size_t endOfString(std::string_view line, size_t from, size_t& characters) {
  size_t at = from;
  size_t quote = find(line, '"', at, line.size());
  for (;;) {
    const size_t backslash = find(line, '\\', at, quote);
    if (backslash == quote) {
      characters += quote - at;
      return quote;
    }
    characters += backslash - at + 1;
    const bool unicode = backslash + 1 < line.size() && line[backslash + 1] == 'u';
    at = std::min(line.size(), backslash + (unicode ? 6 : 2));
    // For a\"b" the first quote found is at 2, but the escape at 1 moves on to 3, so the search
    // runs again and finds 4, with three characters counted.
    if (at > quote) quote = find(line, '"', at, line.size());  // that quote was escaped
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
    // A value that is not a string, such as null, is no payload and stays visible. Moving done
    // past the key lets the search go on.
    if (i == line.size() || line[i] != '"') {
      appendShown(out, line.substr(done, i - done));
      done = i;
      continue;
    }
    size_t characters = 0;
    const size_t j = endOfString(line, i + 1, characters);
    size_t padding = 0;
    while (padding < 2 && j - padding > i + 1 && line[j - 1 - padding] == '=') ++padding;
    const size_t bytes = (characters - std::min(padding, characters)) * 3 / 4;
    appendShown(out, line.substr(done, i - done));
    out += "\"<" + std::to_string(bytes) + " bytes>\"";
    // In a line cut short, j is already line.size(), and substr throws for a start beyond that.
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

void ExchangeTrace::request(std::string_view line, size_t inFlight) {
  append("> [" + std::to_string(inFlight) + "]", withoutData(withoutNewline(line)));
}

void ExchangeTrace::answer(std::string_view line, std::chrono::nanoseconds duration,
                           size_t inFlight) {
  char marker[64];
  std::snprintf(marker, sizeof marker, "< %.3f ms [%zu]",
                static_cast<double>(duration.count()) / 1e6, inFlight);
  append(marker, withoutData(withoutNewline(line)));
}

void ExchangeTrace::skipped(std::string_view why, std::string_view line) {
  // The reason is copied unescaped, so callers must keep newlines out of it.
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
    // Called with lock_ held: a handler that wrote to this same trace from here would lock the
    // mutex twice on one thread.
    if (!failureReported_) diagnostics_.reportError(error.what());
    failureReported_ = true;
  }
}

}  // namespace vantu
