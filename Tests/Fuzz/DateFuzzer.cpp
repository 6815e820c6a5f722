// Fuzzes the shared date form through its text alone. Text in the written form (three fractional
// digits, Z) must read and write back unchanged, or a time read from the helper would move when
// it is sent back; any other accepted text must write as a time at or before it, which then
// stays as it is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "VantuFSAdapter/ISO8601DateFormatter.h"

namespace {

using vantu::Date;
using vantu::fuzz::require;

bool hasWrittenShape(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

// Offsets can move a time out of the years 0000 to 9999, where the writer clamps it.
bool writable(Date date) {
  static const Date first = *vantu::vantuFs().date("0000-01-01T00:00:00.000Z");
  static const Date last = *vantu::vantuFs().date("9999-12-31T23:59:59.999999999Z");
  return first <= date && date <= last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Date> date = vantu::vantuFs().date(text);
  if (!date) return 0;
  const std::string written = vantu::vantuFs().string(*date);
  if (hasWrittenShape(text)) require(written == text, "a date in the written form reads back");
  const std::optional<Date> back = vantu::vantuFs().date(written);
  require(back.has_value(), "a written date reads back");
  require(vantu::vantuFs().string(*back) == written, "a written date writes as itself");
  if (writable(*date)) require(*back <= *date, "a written date is not later");
  return 0;
}
