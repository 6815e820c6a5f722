// JSON text of a JSONValue, so that an answer whose only fault is its id can be decoded again
// with the right id by the adapter's own reader, and the checks see the rest of it. Diagnostic
// use only: numbers are written from their doubles. Pure functions, any thread.
#pragma once

#include <string>

#include "VantuFSAdapter/JSONValue.h"

namespace vantu::helpercheck {

void appendJSONText(std::string& out, const JSONValue& value);

}  // namespace vantu::helpercheck
