// The one conversion of any thrown error into an error object, as every reply handler gets it:
// error objects pass unchanged, an AdapterError becomes its own domain with the case's ordinal
// and its text as the description, and any other error keeps a domain and code of its own.
#pragma once

#include <exception>

#include "Platform/ErrorObject.h"

namespace vantu {

platform::ErrorObject errorObject(std::exception_ptr error);
// Convenience for a catch (...) block.
inline platform::ErrorObject currentErrorObject() { return errorObject(std::current_exception()); }

}  // namespace vantu
