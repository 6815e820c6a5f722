// Names the mount keeps for itself in the served tree: a file removed or replaced while still
// open lives on under a hidden name in its directory until its last close, and a rename may park
// what it replaces under one for a moment. The host hides every name with the prefix from the
// mount's listings and lookups, and programs cannot create one. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantu {

inline constexpr std::string_view kHiddenNamePrefix = ".vantufs-";

bool isHiddenName(std::string_view name);

// A fresh hidden name of one kind: ".vantufs-<kind>-<16 random hex digits>". The random part
// keeps a name left behind by an earlier daemon from meeting a new one.
std::string freshHiddenName(std::string_view kind);

// The hidden name for the open file of host node `id`: ".vantufs-open-<id>-<random>".
std::string openFileHiddenName(uint64_t id);

}  // namespace vantu
