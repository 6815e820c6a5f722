// Fuzzes base64 both ways. The input read as text must be accepted exactly when a plain
// bit-by-bit decoder accepts it, and give the same bytes (the fast decoder works in vector blocks
// and a scalar tail); the input read as bytes must encode and decode back to itself, and encode
// with "/" escaped exactly as the plain encoding escaped afterwards.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "VantuFSAdapter/Base64.h"

namespace {

using vantu::fuzz::require;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Strict decoding done the slow, obvious way: whole quanta, at most two "=" at the very end,
// every other character in the alphabet, and the bits the padding stands for all zero.
std::optional<std::vector<uint8_t>> plainDecode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::vector<uint8_t> bytes;
  uint32_t bits = 0;
  int bitCount = 0;
  for (char c : text.substr(0, text.size() - padding)) {
    size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6 | static_cast<uint32_t>(value)) & 0xFFFF;
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      bytes.push_back(static_cast<uint8_t>(bits >> bitCount));
    }
  }
  if ((bits & ((1u << bitCount) - 1)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::vector<uint8_t>> expected = plainDecode(text);
  const std::optional<std::vector<uint8_t>> decoded = vantu::base64::decode(text);
  require(decoded == expected, "decoding agrees with the plain decoder");
  if (expected) {
    require(vantu::base64::decodedLength(text) == expected->size(), "decoded length");
  }

  const std::span<const uint8_t> bytes(data, size);
  std::string encoded = "prefix";
  vantu::base64::encode(bytes, encoded);
  require(encoded.size() == 6 + vantu::base64::encodedLength(size), "encoded length");
  require(encoded.compare(0, 6, "prefix") == 0, "encoding appends");
  const std::optional<std::vector<uint8_t>> back =
      vantu::base64::decode(std::string_view(encoded).substr(6));
  require(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()),
          "encoded bytes decode back to themselves");

  // As a JSON string writes it: the same text with each "/" as "\/".
  std::string plainEscaped = "prefix";
  for (char c : std::string_view(encoded).substr(6)) {
    if (c == '/') plainEscaped += '\\';
    plainEscaped += c;
  }
  std::string escaped = "prefix";
  vantu::base64::encodeEscapingSlashes(bytes, escaped);
  require(escaped == plainEscaped, "escaped encoding is the plain one with slashes escaped");
  return 0;
}
