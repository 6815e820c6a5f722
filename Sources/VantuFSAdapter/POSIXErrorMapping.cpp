// A helper failure's code word to a Darwin errno number.
#include <string_view>

#include "Platform/DarwinErrno.h"
#include "VantuFSAdapter/HelperResponse.h"

namespace vantu {
namespace {

struct CodeNumber {
  std::string_view code;
  int32_t number;
};

constexpr CodeNumber kCodeNumbers[] = {
    {"ENOENT", platform::darwin::kENOENT},   {"EEXIST", platform::darwin::kEEXIST},
    {"EINVAL", platform::darwin::kEINVAL},   {"EISDIR", platform::darwin::kEISDIR},
    {"ENOTDIR", platform::darwin::kENOTDIR}, {"ENOTEMPTY", platform::darwin::kENOTEMPTY},
    {"EACCES", platform::darwin::kEACCES},   {"EPERM", platform::darwin::kEPERM},
    {"EROFS", platform::darwin::kEROFS},
};

}  // namespace

platform::ErrorObject HelperResponse::Failure::posixError() const {
  int32_t number = platform::darwin::kEIO;
  if (code) {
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
