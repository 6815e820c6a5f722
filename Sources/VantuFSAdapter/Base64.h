// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), decoded strictly. Pure
// functions, safe on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::base64 {

size_t encodedLength(size_t byteCount);
// Appends the encoding of bytes to out.
void encode(std::span<const uint8_t> bytes, std::string& out);
std::string encode(std::span<const uint8_t> bytes);
// Appends the encoding as it stands inside a JSON string written with "/" escaped: each "/" of
// the encoding as "\/". One pass to count them, so the text is sized once, and one to write it.
void encodeEscapingSlashes(std::span<const uint8_t> bytes, std::string& out);

// The exact decoded length of well-formed text, or nothing when the length or padding is wrong.
std::optional<size_t> decodedLength(std::string_view text);
// Decodes into out, which must hold decodedLength(text) bytes. Any character outside the
// alphabet, misplaced padding or non-zero trailing bits makes it fail (false).
bool decode(std::string_view text, uint8_t* out);
std::optional<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace vantu::base64
