// A helper failure's code word to a Darwin errno number: every errno name Darwin has maps to its
// own number, matched whole and case-sensitive; any other word, or none, is EIO.
#include <string_view>

#include "Platform/DarwinErrno.h"
#include "Platform/DarwinErrnoList.h"
#include "VantuFSAdapter/HelperResponse.h"

namespace vantu {
namespace {

struct CodeNumber {
  std::string_view code;
  int32_t number;
};

#define VANTU_CODE_NUMBER(NAME, NUMBER, ...) {#NAME, NUMBER},
constexpr CodeNumber kCodeNumbers[] = {
    VANTU_DARWIN_ERRNOS(VANTU_CODE_NUMBER, VANTU_CODE_NUMBER, VANTU_CODE_NUMBER)};
#undef VANTU_CODE_NUMBER

}  // namespace

platform::ErrorObject HelperResponse::Failure::posixError() const {
  int32_t number = platform::darwin::kEIO;
  if (code) {
    // A failure is rare, and a hundred short comparisons are nothing beside the exchange.
    for (const auto& entry : kCodeNumbers) {
      if (entry.code == *code) {
        number = entry.number;
        break;
      }
    }
  }
  return platform::ErrorObject::posix(number, message);
}

}  // namespace vantu
