// Writes a HelperRequest as one compact JSON line. The line is built in two steps so that the
// slow part (base64 of file data) runs before the request lock is taken and only the id is added
// under it. Pure functions, safe on any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "VantuFSAdapter/HelperRequest.h"

namespace vantu::requestwriter {

// Every present field except the id: "{" followed by members, each ending in ",". The request's
// id is not read. Raw bytes in request.data are only announced ("dataLength"): the caller writes
// them after the line.
std::string body(const HelperRequest& request);
// Completes a body with the id member, the closing brace and the newline.
void finish(std::string& line, std::string_view id);

// The whole line, newline included: the two steps above together.
std::string line(const HelperRequest& request);

// Appends text as a JSON string: quotes, escapes for '"', '\\', '/' and control characters.
void appendString(std::string& out, std::string_view text);

}  // namespace vantu::requestwriter
