// Fuzzes the reading of mount-config.json: any text either gives a configuration or throws the
// JSON decoding error; nothing else may escape, since loading reports only that.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSExtension/VantuMountConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)vantu::VantuMountConfig::decode(
        std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vantu::JSONDecodingError&) {
  }
  return 0;
}
