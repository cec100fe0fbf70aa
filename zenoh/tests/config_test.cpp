/*
 * Checks the string-keyed settings of Config, where insert_json5() takes a key and a JSON5 text
 * and either stores the value or reports an error. One table covers which pairs are accepted. The
 * other tests read settings back through the getters, to see that refused input changes nothing,
 * that listen endpoints follow the mode, and that role names turn into bits.
 */
#include "zenoh/config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kz {
namespace {

struct Case {
  const char* key;
  // JSON5 text, so a string needs its own quotes: "router" with them is a mode, the bare word is
  // refused.
  const char* value;
  bool ok;
};

TEST(ZenohConfig, TakesOnlyKnownKeysWithWellTypedValues) {
  // Some rows are well typed yet refused for their value, such as qos/enabled true, a lease of 0
  // or port 0 in a connect endpoint. The row ending in ,"x" has text after a complete list.
  const Case cases[] = {
      {"transport/unicast/lowlatency", "true", true},
      {"transport/unicast/qos/enabled", "false", true},
      {"transport/unicast/qos/enabled", "true", false},
      {"transport/link/tx/lease", "2500", true},
      {"transport/link/tx/lease", "0", false},
      {"transport/link/tx/lease", "-5", false},
      {"transport/link/tx/lease", "\"2500\"", false},
      {"transport/unicast/open_timeout", "2000", true},
      {"transport/unicast/accept_timeout", "2000", true},
      {"scouting/multicast/enabled", "true", true},
      {"scouting/multicast/enabled", "1", false},
      {"scouting/multicast/autoconnect", "[\"router\"]", true},
      {"scouting/gossip/autoconnect", "[\"router\"]", true},
      {"scouting/gossip/autoconnect", "[\"tower\"]", false},
      {"mode", "\"router\"", true},
      {"mode", "\"client\"", true},
      {"mode", "\"tower\"", false},
      {"mode", "router", false},
      {"connect/endpoints", "[\"udp/10.0.0.2:7447\",\"tcp/10.0.0.3:7447\"]", true},
      {"connect/endpoints", "[\"tcp/[::1]:7447\"]", true},
      {"connect/endpoints", "[]", true},
      {"connect/endpoints", "[\"tcp/1.2.3.4\"]", false},
      {"connect/endpoints", "[\"serial/x:1\"]", false},
      {"connect/endpoints", "[\"tcp/:7447\"]", false},
      {"connect/endpoints", "[\"tcp/1.2.3.4:0\"]", false},
      {"connect/endpoints", "[\"tcp/1.2.3.4:65536\"]", false},
      {"connect/endpoints", "[\"tcp/a:1\"],\"x\"", false},
      {"connect/endpoints", "\"tcp/1.2.3.4:7447\"", false},
      {"listen/endpoints", "[\"tcp/[::]:7447\"]", true},
      {"listen/endpoints", "[]", true},
      {"listen/endpoints", "[\"tcp/[::\"]", false},
      {"scouting/multicast/interface", "\"lo\"", false},
      {"plugins/rest", "{}", false},
      {"mode", "not json", false},
  };
  for (const Case& c : cases) {
    // A fresh Config per row keeps an accepted value from affecting later rows.
    Config cfg;
    EXPECT_EQ(cfg.insert_json5(c.key, c.value).has_value(), c.ok) << c.key << " = " << c.value;
  }
}

TEST(ZenohConfig, RefusalLeavesSettingsUnchanged) {
  Config cfg;
  ASSERT_TRUE(cfg.insert_json5("mode", "\"router\""));
  ASSERT_TRUE(cfg.insert_json5("connect/endpoints", "[\"tcp/127.0.0.1:7447\"]"));
  ASSERT_TRUE(cfg.insert_json5("transport/link/tx/lease", "3000"));

  // Each refused value targets a key that already holds a good one, so a partial write would show
  // in the getters below.
  EXPECT_FALSE(cfg.insert_json5("mode", "\"tower\""));
  // One bad endpoint refuses the whole list.
  EXPECT_FALSE(cfg.insert_json5("connect/endpoints", "[\"tcp/127.0.0.2:1\",\"tcp/x\"]"));
  EXPECT_FALSE(cfg.insert_json5("transport/link/tx/lease", "0"));

  EXPECT_EQ(cfg.mode(), WhatAmI::Router);
  EXPECT_EQ(cfg.connect_endpoints(), std::vector<std::string>{"tcp/127.0.0.1:7447"});
  EXPECT_EQ(cfg.lease_ms(), 3000u);
}

TEST(ZenohConfig, ListenDefaultsFollowModeUnlessSetExplicitly) {
  Config peer;
  // With no mode set the port is 0, which lets the system pick a free one.
  EXPECT_EQ(peer.listen_endpoints(), std::vector<std::string>{"tcp/[::]:0"});
  Config router;
  ASSERT_TRUE(router.insert_json5("mode", "\"router\""));
  EXPECT_EQ(router.listen_endpoints(), std::vector<std::string>{"tcp/[::]:7447"});
  // An explicit empty list is a choice of its own and must not fall back to the router default.
  ASSERT_TRUE(router.insert_json5("listen/endpoints", "[]"));
  EXPECT_TRUE(router.listen_endpoints().empty());
  Config client;
  ASSERT_TRUE(client.insert_json5("mode", "\"client\""));
  EXPECT_TRUE(client.listen_endpoints().empty());
}

TEST(ZenohConfig, AutoconnectRolesBecomeAMask) {
  Config cfg;
  ASSERT_TRUE(cfg.insert_json5("scouting/multicast/autoconnect", "[\"router\"]"));
  EXPECT_EQ(cfg.multicast_autoconnect(), whatami_bit(WhatAmI::Router));
}

}  // namespace
}  // namespace kz
