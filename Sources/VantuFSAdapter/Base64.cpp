// Base64 on the hot path of every read and write: file data crosses the protocol as base64, so a
// 1 MiB read decodes about 1.4 MB of text. Bulk decoding uses AVX2 where the processor has it,
// chosen once at run time; the scalar code handles the rest, the final quantum and its padding.
#include "VantuFSAdapter/Base64.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VANTU_BASE64_AVX2 1
#endif

namespace vantu::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kInvalid = 0x01000000;

// Four tables, one per position in a quantum, holding each character's six bits already shifted
// into place; any character outside the alphabet sets bit 24, so one OR of four lookups decodes a
// quantum and flags every bad character at once.
struct DecodeTables {
  std::array<uint32_t, 256> shifted[4];
  constexpr DecodeTables() : shifted{} {
    for (auto& table : shifted) table.fill(kInvalid);
    for (uint32_t i = 0; i < 64; ++i) {
      auto c = static_cast<unsigned char>(kAlphabet[i]);
      shifted[0][c] = i << 18;
      shifted[1][c] = i << 12;
      shifted[2][c] = i << 6;
      shifted[3][c] = i;
    }
  }
};
constexpr DecodeTables kDecode;

// Each 12-bit half of a 3-byte group maps to its two characters at once.
struct EncodeTable {
  std::array<char, 2 * 4096> pairs{};
  constexpr EncodeTable() {
    for (size_t i = 0; i < 4096; ++i) {
      pairs[2 * i] = kAlphabet[i >> 6];
      pairs[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr EncodeTable kEncode;

inline uint32_t decodeQuantum(const unsigned char* in) {
  return kDecode.shifted[0][in[0]] | kDecode.shifted[1][in[1]] | kDecode.shifted[2][in[2]] |
         kDecode.shifted[3][in[3]];
}

// Decodes whole quanta without padding; false at the first character outside the alphabet.
bool decodeScalar(const unsigned char* in, size_t quanta, uint8_t* out) {
  for (size_t i = 0; i < quanta; ++i, in += 4, out += 3) {
    uint32_t word = decodeQuantum(in);
    if (word & kInvalid) return false;
    out[0] = static_cast<uint8_t>(word >> 16);
    out[1] = static_cast<uint8_t>(word >> 8);
    out[2] = static_cast<uint8_t>(word);
  }
  return true;
}

#ifdef VANTU_BASE64_AVX2
// Classifies 32 characters by their nibbles, maps them to six-bit values and packs them to 24
// bytes. Each step writes 32 bytes, so the caller keeps 8 bytes of room past the 24 it uses.
__attribute__((target("avx2"))) size_t decodeAVX2(const unsigned char* in, size_t quanta,
                                                  size_t outRoom, uint8_t* out, bool& valid) {
  const __m256i lutLow =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHigh =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t done = 0;
  valid = true;
  while (quanta - done >= 8 && outRoom >= done * 3 + 32) {
    __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done * 4));
    __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    __m256i low = _mm256_and_si256(text, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lutLow, low), _mm256_shuffle_epi8(lutHigh, high))) {
      valid = false;
      return done;
    }
    __m256i roll =
        _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), high));
    __m256i values = _mm256_add_epi8(text, roll);
    __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), gather);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done * 3), bytes);
    done += 8;
  }
  return done;
}

bool hasAVX2() {
  static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return supported;
}
#endif

// Decodes unpadded quanta, using the vector path for the bulk.
bool decodeBody(const unsigned char* in, size_t quanta, uint8_t* out, size_t outRoom) {
  size_t done = 0;
#ifdef VANTU_BASE64_AVX2
  if (quanta >= 8 && hasAVX2()) {
    bool valid = true;
    done = decodeAVX2(in, quanta, outRoom, out, valid);
    if (!valid) return false;
  }
#else
  (void)outRoom;
#endif
  return decodeScalar(in + done * 4, quanta - done, out + done * 3);
}

size_t paddingCount(std::string_view text) {
  size_t count = 0;
  while (count < text.size() && count < 3 && text[text.size() - 1 - count] == '=') ++count;
  return count;
}

}  // namespace

size_t encodedLength(size_t byteCount) { return (byteCount + 2) / 3 * 4; }

void encode(std::span<const uint8_t> bytes, std::string& out) {
  size_t start = out.size();
  out.resize(start + encodedLength(bytes.size()));
  char* cursor = out.data() + start;
  const uint8_t* in = bytes.data();
  size_t whole = bytes.size() / 3;
  for (size_t i = 0; i < whole; ++i, in += 3, cursor += 4) {
    uint32_t word = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    std::memcpy(cursor, &kEncode.pairs[2 * (word >> 12)], 2);
    std::memcpy(cursor + 2, &kEncode.pairs[2 * (word & 0xFFF)], 2);
  }
  size_t rest = bytes.size() - whole * 3;
  if (rest != 0) {
    uint32_t word = uint32_t{in[0]} << 16 | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
    cursor[0] = kAlphabet[word >> 18];
    cursor[1] = kAlphabet[(word >> 12) & 63];
    cursor[2] = rest == 2 ? kAlphabet[(word >> 6) & 63] : '=';
    cursor[3] = '=';
  }
}

namespace {

// Each 12-bit half of a 3-byte group as its two characters with "/" escaped: the text in the low
// four bytes (two to four characters) and its length above them. One load and one unaligned
// four-byte store per half, with no branch, whatever the data.
struct EscapedTable {
  std::array<uint64_t, 4096> entries{};
  constexpr EscapedTable() {
    for (size_t i = 0; i < 4096; ++i) {
      uint64_t text = 0;
      unsigned length = 0;
      for (char c : {kAlphabet[i >> 6], kAlphabet[i & 63]}) {
        if (c == '/') text |= uint64_t{'\\'} << (8 * length++);
        text |= uint64_t{static_cast<uint8_t>(c)} << (8 * length++);
      }
      entries[i] = text | uint64_t{length} << 32;
    }
  }
};
constexpr EscapedTable kEscaped;

// Groups written between checks of the room left.
constexpr size_t kGroupsPerBlock = 1024;

}  // namespace

void encodeEscapingSlashes(std::span<const uint8_t> bytes, std::string& out) {
  const size_t start = out.size();
  const size_t plainLength = encodedLength(bytes.size());
  // Room for a "/" in every 16 characters, four times what random data has; more only for data
  // that has more, checked a block at a time. Every store writes four bytes, hence the slack.
  out.resize(start + plainLength + plainLength / 16 + 8);
  size_t at = start;
  const uint8_t* in = bytes.data();
  const size_t whole = bytes.size() / 3;
  for (size_t done = 0; done < whole;) {
    const size_t groups = std::min(kGroupsPerBlock, whole - done);
    const size_t worst = groups * 8 + 8;
    if (out.size() - at < worst) out.resize(std::max(out.size() + out.size() / 2, at + worst));
    char* cursor = out.data() + at;
    for (size_t i = 0; i < groups; ++i, in += 3) {
      const uint32_t word = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
      const uint64_t high = kEscaped.entries[word >> 12];
      const uint64_t low = kEscaped.entries[word & 0xFFF];
      std::memcpy(cursor, &high, 4);
      cursor += high >> 32;
      std::memcpy(cursor, &low, 4);
      cursor += low >> 32;
    }
    at = static_cast<size_t>(cursor - out.data());
    done += groups;
  }
  const size_t rest = bytes.size() - whole * 3;
  if (rest != 0) {
    const uint32_t word = uint32_t{in[0]} << 16 | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
    const char last[4] = {kAlphabet[word >> 18], kAlphabet[(word >> 12) & 63],
                          rest == 2 ? kAlphabet[(word >> 6) & 63] : '=', '='};
    if (out.size() - at < 8) out.resize(at + 8);
    for (char c : last) {
      if (c == '/') out[at++] = '\\';
      out[at++] = c;
    }
  }
  out.resize(at);
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  encode(bytes, out);
  return out;
}

std::optional<size_t> decodedLength(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = paddingCount(text);
  if (padding > 2) return std::nullopt;
  return text.size() / 4 * 3 - padding;
}

bool decode(std::string_view text, uint8_t* out) {
  std::optional<size_t> length = decodedLength(text);
  if (!length) return false;
  if (text.empty()) return true;
  auto in = reinterpret_cast<const unsigned char*>(text.data());
  size_t quanta = text.size() / 4;
  // Every quantum but the last is free of padding; the vector path may write up to the end of
  // the last quantum's room, never past out + length.
  if (!decodeBody(in, quanta - 1, out, *length)) return false;

  const unsigned char* last = in + (quanta - 1) * 4;
  uint8_t* tail = out + (quanta - 1) * 3;
  size_t padding = text.size() / 4 * 3 - *length;
  const unsigned char zero = 'A';
  unsigned char quantum[4] = {last[0], last[1], padding == 2 ? zero : last[2],
                              padding >= 1 ? zero : last[3]};
  uint32_t word = decodeQuantum(quantum);
  if (word & kInvalid) return false;
  // Padding stands for zero bits: a last character whose unused bits are set is not canonical.
  if (padding == 2 && (word & 0xFFFF) != 0) return false;
  if (padding == 1 && (word & 0xFF) != 0) return false;
  tail[0] = static_cast<uint8_t>(word >> 16);
  if (padding < 2) tail[1] = static_cast<uint8_t>(word >> 8);
  if (padding < 1) tail[2] = static_cast<uint8_t>(word);
  return true;
}

std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  std::optional<size_t> length = decodedLength(text);
  if (!length) return std::nullopt;
  std::vector<uint8_t> bytes(*length);
  if (!decode(text, bytes.data())) return std::nullopt;
  return bytes;
}

}  // namespace vantu::base64
