// The exchange against an in-process peer that controls every byte the client reads.
#include <gtest/gtest.h>

#include "ScriptedHelperPeer.h"
#include "VantuFSAdapter/AdapterError.h"

namespace vantu {
namespace {

using testing::okLine;
using testing::ScriptedHelperPeer;

TEST(ScriptedPeerExchange, PingCarriesIdOneAndOnlyIdAndOp) {
  ScriptedHelperPeer peer([](const std::string&, const JSONValue& request) {
    return okLine(request, "{\"pong\":true}");
  });
  auto client = peer.makeClient();
  std::optional<JSONValue> result = client->ping();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text(), "{pong: true}");
  ASSERT_EQ(peer.requestLines().size(), 1u);
  EXPECT_EQ(peer.requestLines()[0], "{\"op\":\"ping\",\"id\":\"1\"}");
}

}  // namespace
}  // namespace vantu
