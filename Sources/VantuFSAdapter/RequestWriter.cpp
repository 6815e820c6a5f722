/*
 * Builds a request's JSON text by appending straight into one string, with no value tree in
 * between. A member helper writes nothing for an absent field and otherwise ends its member with a
 * comma, so members can follow one another without knowing which comes first. The id that finish()
 * adds closes the object after the last comma, so a body is not valid JSON until finish() has run
 * on it, exactly once.
 */
#include "VantuFSAdapter/RequestWriter.h"

#include <charconv>
#include <cstring>

#include "VantuFSAdapter/Base64.h"

namespace vantu::requestwriter {
namespace {

void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;  // keys are fixed identifiers that need no escaping
  out += "\":";
}

// The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of the
// 24 and its error needs no handling.
void appendInteger(std::string& out, int64_t value) {
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)error;
  out.append(buffer, end);
}

void appendStringMember(std::string& out, std::string_view key,
                        const std::optional<std::string>& value) {
  if (!value) return;
  appendKey(out, key);
  appendString(out, *value);
  out += ',';
}

void appendIntegerMember(std::string& out, std::string_view key,
                         const std::optional<int64_t>& value) {
  if (!value) return;
  appendKey(out, key);
  appendInteger(out, *value);
  out += ',';
}

// Bytes as base64. The one character of base64 that the wire form escapes, "/", is escaped as it
// is written.
void appendBase64Member(std::string& out, std::string_view key,
                        const std::optional<std::span<const uint8_t>>& bytes) {
  if (!bytes) return;
  appendKey(out, key);
  out += '"';
  base64::encodeEscapingSlashes(*bytes, out);
  out += "\",";
}

}  // namespace

// Copies stretches that need no escape in one piece; runStart is the first byte not yet written.
// For a/b the slash at index 1 flushes "a", writes the escape and sets runStart to 2, and the
// append after the loop adds "b". Bytes from 0x80 up pass unchanged, so the text must already be
// UTF-8 for the line to be valid JSON.
void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative, pass for control characters and
    // index kHex out of range.
    auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '/':
        escape = "\\/";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      default:
        // Continues the for loop, not the switch, so an ordinary byte stays in the current run.
        if (c >= 0x20) continue;
    }
    out.append(text.data() + runStart, i - runStart);
    runStart = i + 1;
    if (escape != nullptr) {
      out += escape;
    } else {
      char unicode[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(unicode, sizeof unicode);
    }
  }
  out.append(text.data() + runStart, text.size() - runStart);
  out += '"';
}

std::string body(const HelperRequest& request) {
  std::string out;
  size_t dataLength = request.dataBase64 ? base64::encodedLength(request.dataBase64->size()) : 0;
  // Room for the escaped slashes of the base64 (one character in 64 on average) and for the id,
  // so the line is allocated once.
  out.reserve(128 + dataLength + dataLength / 16);
  out += '{';
  appendKey(out, "op");
  appendString(out, request.op);
  out += ',';
  appendStringMember(out, "path", request.path);
  appendStringMember(out, "oldPath", request.oldPath);
  appendStringMember(out, "newPath", request.newPath);
  appendStringMember(out, "target", request.target);
  appendStringMember(out, "name", request.name);
  // A present but empty list is still written, as [], which differs from leaving the member out.
  if (request.flags) {
    appendKey(out, "flags");
    out += '[';
    for (size_t i = 0; i < request.flags->size(); ++i) {
      if (i != 0) out += ',';
      appendString(out, (*request.flags)[i]);
    }
    out += "],";
  }
  appendIntegerMember(out, "handle", request.handle);
  appendIntegerMember(out, "offset", request.offset);
  appendIntegerMember(out, "length", request.length);
  appendBase64Member(out, "dataBase64", request.dataBase64);
  if (request.binary) {
    appendKey(out, "binary");
    out += *request.binary ? "true," : "false,";
  }
  if (request.data) {
    appendIntegerMember(out, "dataLength", static_cast<int64_t>(request.data->size()));
  }
  appendIntegerMember(out, "mode", request.mode);
  appendIntegerMember(out, "size", request.size);
  appendStringMember(out, "mtime", request.mtime);
  appendStringMember(out, "atime", request.atime);
  appendIntegerMember(out, "uid", request.uid);
  appendIntegerMember(out, "gid", request.gid);
  appendBase64Member(out, "valueBase64", request.valueBase64);
  return out;
}

// Control characters inside the id are escaped, so the newline added here is what ends the line.
void finish(std::string& line, std::string_view id) {
  appendKey(line, "id");
  appendString(line, id);
  line += "}\n";
}

std::string line(const HelperRequest& request) {
  std::string out = body(request);
  finish(out, request.id);
  return out;
}

}  // namespace vantu::requestwriter
