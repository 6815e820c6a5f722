// Where the reference helper is for `vantufs serve`: in the installed layout beside the binary's
// prefix (<prefix>/bin/vantufs and <prefix>/share/vantufs/helpers/directory-helper.js, with its
// lib/), or, for the binary of a build tree that was not installed, in that tree's sources. Any
// thread.
#pragma once

#include <string>

namespace vantu::host {

// The reference helper's absolute path. Throws std::runtime_error saying where it looked when
// the binary has no helper beside it.
std::string referenceHelperPath();

// The same for a binary whose real directory is `binaryDirectory`, for tests.
std::string referenceHelperPath(const std::string& binaryDirectory);

}  // namespace vantu::host
