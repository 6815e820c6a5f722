// Base64: the encoder and the strict decoder against each other and against malformed text.
#include <gtest/gtest.h>

#include <random>

#include "VantuFSAdapter/Base64.h"

namespace vantu {
namespace {

using namespace std::string_view_literals;

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> randomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

TEST(Base64, KnownVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"fooba", "Zm9vYmE="},
                                                                   {"foobar", "Zm9vYmFy"},
                                                                   {"\xff\xfe\xfd", "//79"},
                                                                   {"\xfb\xef\xbe", "++++"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64::encode(bytesOf(plain)), encoded);
    EXPECT_EQ(base64::decode(encoded), bytesOf(plain)) << encoded;
  }
}

TEST(Base64, EncodeAppendsToWhatIsThere) {
  std::string out = "prefix:";
  base64::encode(bytesOf("foo"), out);
  EXPECT_EQ(out, "prefix:Zm9v");
}

// The escaped form is the plain encoding with each "/" as "\/": for random data, for data that
// is all "/" (twice the plain length, past the room first made for it) and after what is there.
TEST(Base64, EscapedEncodingIsThePlainOneWithSlashesEscaped) {
  auto escaped = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '/' ? "\\/" : std::string(1, c);
    return out;
  };
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t length = 0; length <= 20; ++length) inputs.push_back(randomBytes(length, 99));
  for (size_t length : {3071u, 3072u, 3073u, 1048576u}) {
    inputs.push_back(randomBytes(length, 7));
    inputs.push_back(std::vector<uint8_t>(length, 0xFF));
  }
  inputs.push_back(bytesOf("\xff\xfe\xfd"));
  inputs.push_back(bytesOf("\xff"));
  for (const auto& bytes : inputs) {
    std::string out = "prefix:";
    base64::encodeEscapingSlashes(bytes, out);
    ASSERT_EQ(out, "prefix:" + escaped(base64::encode(bytes))) << bytes.size();
  }
}

// Lengths around the vector path's 32-character steps and its 8 bytes of slack, and large ones.
TEST(Base64, RoundTripsEveryLengthAndLargeBlocks) {
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 200; ++length) lengths.push_back(length);
  for (size_t length : {4095u, 4096u, 4097u, 131072u, 1048576u, 3000001u})
    lengths.push_back(length);
  for (size_t length : lengths) {
    std::vector<uint8_t> bytes = randomBytes(length, static_cast<uint32_t>(length));
    std::string text = base64::encode(bytes);
    ASSERT_EQ(text.size(), base64::encodedLength(length));
    ASSERT_EQ(base64::decodedLength(text), length);
    // Decoding into exactly the room needed: the vector path must not write past it.
    std::vector<uint8_t> decoded(length + 16, 0xAA);
    ASSERT_TRUE(base64::decode(text, decoded.data())) << length;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), decoded.begin())) << length;
    for (size_t i = length; i < decoded.size(); ++i) ASSERT_EQ(decoded[i], 0xAA) << length;
  }
}

TEST(Base64, RefusesMalformedText) {
  const std::string_view malformed[] = {
      "Zg",        // padding left out
      "Zm8",       // padding left out
      "Zg=",       // short padding
      "Z===",      // three padding characters
      "====",      // padding only
      "Zg==Zm8=",  // padding inside the text
      "Zm=v",      // padding before the last character
      "Zh==",      // unused bits set before "=="
      "Zm9=",      // unused bits set before "="
      "Zm9v\n",    // line break
      "Zm9v\r\nZm9v",
      "Zm 9v",  // blank
      " Zm9v",
      "Zm9-",  // URL-safe alphabet
      "Zm9_",
      "Zm9\x80",  // outside ASCII
      "Zm9\0"sv,  // NUL
      "Zm9v.",
  };
  for (std::string_view text : malformed) {
    EXPECT_FALSE(base64::decode(text)) << '"' << text << '"';
  }
}

// A bad character at any position of a long text, inside the bulk as well as the tail, fails.
TEST(Base64, RefusesABadCharacterAnywhere) {
  std::string text = base64::encode(randomBytes(3 * 400, 7));
  for (char bad : {'\n', '=', '-', '\0', '\xC3'}) {
    for (size_t position = 0; position < text.size(); ++position) {
      std::string broken = text;
      broken[position] = bad;
      if (bad == '=' && position >= text.size() - 2) continue;  // that is valid padding shape
      std::vector<uint8_t> out(text.size());
      ASSERT_FALSE(base64::decode(broken, out.data())) << position << " " << int(bad);
    }
  }
}

TEST(Base64, DecodedLengthNeedsWholeQuanta) {
  EXPECT_EQ(base64::decodedLength(""), 0u);
  EXPECT_EQ(base64::decodedLength("Zg=="), 1u);
  EXPECT_EQ(base64::decodedLength("Zm8="), 2u);
  EXPECT_EQ(base64::decodedLength("Zm9v"), 3u);
  EXPECT_FALSE(base64::decodedLength("Zm9"));
  EXPECT_FALSE(base64::decodedLength("Z==="));
}

}  // namespace
}  // namespace vantu
