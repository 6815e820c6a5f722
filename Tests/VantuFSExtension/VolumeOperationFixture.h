// What the volume operation tests share (VantuVolume*Tests.cpp, one for each source file of the
// volume's operations): the scripted volume fixture, the errors and JSON they check, and the open
// modes the host passes.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>

#include "Platform/DarwinErrno.h"
#include "Tests/VantuFSExtension/ScriptedVolumeFixture.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/JSONReader.h"

namespace vantu::testing {

inline constexpr uint32_t kRead = fskit::FSVolumeOpenModes::read;
inline constexpr uint32_t kWrite = fskit::FSVolumeOpenModes::write;

}  // namespace vantu::testing
