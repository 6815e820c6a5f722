#include "VantuFSAdapter/ErrorConversion.h"

#include <system_error>

#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/JSONReader.h"

namespace vantu {

namespace {
constexpr const char* kUnknownErrorDomain = "VantuFS.UnknownError";
}

platform::ErrorObject errorObject(std::exception_ptr error) {
  if (!error) return platform::ErrorObject(kUnknownErrorDomain, 0);
  try {
    std::rethrow_exception(error);
  } catch (const platform::ErrorObject& object) {
    return object;
  } catch (const AdapterError& adapterError) {
    // The text travels as the description, so whoever reports the error object (a failed load
    // above all) can say what went wrong, not only which case it was.
    return platform::ErrorObject(kAdapterErrorDomain,
                                 static_cast<int64_t>(adapterError.errorCase()),
                                 adapterError.message());
  } catch (const JSONDecodingError& decodingError) {
    return platform::ErrorObject(kJSONDecodingErrorDomain, decodingError.code(),
                                 decodingError.message());
  } catch (const std::system_error& systemError) {
    return platform::ErrorObject(systemError.code().category().name(), systemError.code().value(),
                                 std::string(systemError.what()));
  } catch (const std::exception& other) {
    return platform::ErrorObject(kUnknownErrorDomain, 0, std::string(other.what()));
  } catch (...) {
    return platform::ErrorObject(kUnknownErrorDomain, 0);
  }
}

}  // namespace vantu
