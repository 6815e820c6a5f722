// A volume whose helper is a ScriptedHelperPeer answering from a ScriptedHelperTable, with the
// volume's log lines captured and the helper's requests readable in short form.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Tests/Support/ScriptedHelperPeer.h"
#include "Tests/VantuFSExtension/ScriptedHelperTable.h"
#include "Tests/VantuFSExtension/VolumeHarness.h"

namespace vantu::testing {

class ScriptedVolumeTest : public ::testing::Test {
 protected:
  // `offered`: the extensions the volume is told its helper offers; none by default.
  explicit ScriptedVolumeTest(HelperExtensions offered = {})
      : volume(makeVolume(std::shared_ptr<HelperClient>(peer.makeClient()), offered)),
        driver(volume) {}

  // Every request the helper received so far, in short form (see summary()).
  std::vector<std::string> requests() const { return summaries(peer.requests()); }
  // The requests received since the last call of this function.
  std::vector<std::string> newRequests() {
    std::vector<std::string> all = requests();
    std::vector<std::string> fresh(all.begin() + static_cast<ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  std::vector<JSONValue> rawRequests() const { return peer.requests(); }

  LogCapture logs;
  ScriptedHelperTable table;
  ScriptedHelperPeer peer{table.responder()};
  std::shared_ptr<VantuVolume> volume;
  VolumeDriver driver;

 private:
  size_t seen_ = 0;
};

// A POSIX-domain error with this code.
MATCHER_P(IsPOSIXError, code, "is the POSIX error " + ::testing::PrintToString(code)) {
  return arg.has_value() && arg->isPOSIX() && arg->code() == code;
}
// A POSIX-domain error with this code and no description: the volume's own checks.
MATCHER_P(IsOwnCheck, code, "is the volume's own POSIX error " + ::testing::PrintToString(code)) {
  return arg.has_value() && arg->isPOSIX() && arg->code() == code && !arg->description();
}

}  // namespace vantu::testing
