// Configuration builders, key texts and endpoint rules: no network.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "client/presence/keys.hpp"
#include "client/presence/zenoh_lease.hpp"
#include "client/zenoh/connect.hpp"
#include "client/zenoh/network_config.hpp"
#include "client/zenoh/proxy.hpp"
#include "zenoh/config.hpp"

namespace kivo::client {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

/// Records every key it is given; refuses `refuse` with "nope".
class Recorder final : public session::ConfigWriter {
 public:
  explicit Recorder(std::string refuse = {}) : refuse_(std::move(refuse)) {}
  std::expected<void, ZenohError> insert_json5(std::string_view key,
                                               std::string_view value) override {
    // A refused key is not recorded, so `keys` then holds just what was written before it.
    if (key == refuse_) {
      return std::unexpected(ZenohError::of(ZenohError::Kind::ConfigRefused, "nope"));
    }
    // The views are copied into strings, because the text behind them may be gone after the call.
    // Values are JSON text, so a string value keeps its own quotes.
    keys.emplace_back(key, value);
    return {};
  }
  Pairs keys;

 private:
  std::string refuse_;
};

/// Sets the lease for one test and puts the default back.
struct LeaseScope {
  explicit LeaseScope(std::uint64_t ms) { set_zenoh_lease_ms(ms); }
  // Runs even when an ASSERT leaves the test early. The lease outlives the test that set it, and
  // other tests in this program expect 3000.
  ~LeaseScope() { set_zenoh_lease_ms(3000); }
};

// The five keys that the builders write first, in writing order. The lease must stay third, since
// a test below reads it as keys[2].
Pairs base_keys(std::string lease) {
  return {{"transport/unicast/lowlatency", "true"},
          {"transport/unicast/qos/enabled", "false"},
          {"transport/link/tx/lease", std::move(lease)},
          {"transport/unicast/open_timeout", "2000"},
          {"transport/unicast/accept_timeout", "2000"}};
}

// Takes the first list by value, so it can be extended without changing the caller's.
Pairs concat(Pairs a, const Pairs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SessionConfig, EachBuilderWritesItsKeysInOrder) {
  // These two lists are captured by reference in the table's lambdas, so they must outlive the
  // loop that calls them.
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"udp/10.0.0.1:7447", "tcp/10.0.0.2:7447"};
  struct Case {
    const char* name;
    std::function<Result<void>(session::ConfigWriter&)> build;
    Pairs expected;
  };
  // The order of the keys is part of what is compared. A router writes listen/endpoints even when
  // it has nothing to listen on, as "[]", but leaves connect/endpoints out when the list is empty.
  // Scouting comes last for a router, but before the endpoint for a client.
  const Case cases[] = {
      {"base", [](auto& w) { return session::base_config(w); }, base_keys("3000")},
      {"client without endpoint", [](auto& w) { return session::client_config(w, std::nullopt); },
       concat(base_keys("3000"), {{"scouting/multicast/enabled", "true"}})},
      {"client with endpoint",
       [](auto& w) { return session::client_config(w, "tcp/10.0.0.1:7447"); },
       concat(base_keys("3000"), {{"scouting/multicast/enabled", "true"},
                                  {"connect/endpoints", R"(["tcp/10.0.0.1:7447"])"}})},
      {"router, no listen, no connect",
       [&](auto& w) { return session::router_config(w, std::nullopt, none); },
       concat(base_keys("3000"), {{"mode", R"("router")"},
                                  {"listen/endpoints", "[]"},
                                  {"scouting/multicast/enabled", "true"}})},
      {"router, listen and two",
       [&](auto& w) { return session::router_config(w, session::kListenEndpoint, two); },
       concat(base_keys("3000"),
              {{"mode", R"("router")"},
               {"listen/endpoints", R"(["tcp/[::]:7447"])"},
               {"connect/endpoints", R"(["udp/10.0.0.1:7447","tcp/10.0.0.2:7447"])"},
               {"scouting/multicast/enabled", "true"}})},
  };
  for (const auto& c : cases) {
    Recorder r;
    ASSERT_TRUE(c.build(r)) << c.name;
    EXPECT_EQ(r.keys, c.expected) << c.name;
  }
  // The lease is read when a configuration is built.
  LeaseScope lease(2000);
  // A fresh recorder, built after the lease changed to 2000, shows that the value is not fixed
  // once at start.
  Recorder r;
  ASSERT_TRUE(session::base_config(r));
  EXPECT_EQ(r.keys[2], (std::pair<std::string, std::string>{"transport/link/tx/lease", "2000"}));
}

TEST(SessionConfig, ARefusedKeyStopsWithItsMessage) {
  // With an empty list connect/endpoints would not be written, and its refusal could not be
  // tested.
  const std::vector<std::string> one = {"udp/10.0.0.1:7447"};
  struct Case {
    const char* refuse;
    const char* text;
  };
  // One row for each key that router_config writes here, in writing order. The texts are not
  // uniform: the two time-outs name the whole key, the others use a short description.
  const Case cases[] = {
      {"transport/unicast/lowlatency", "Failed to set lowlatency config: nope"},
      {"transport/unicast/qos/enabled", "Failed to set qos config: nope"},
      {"transport/link/tx/lease", "Failed to set lease config: nope"},
      {"transport/unicast/open_timeout", "Failed to set transport/unicast/open_timeout: nope"},
      {"transport/unicast/accept_timeout",
       "Failed to set transport/unicast/accept_timeout: nope"},
      {"mode", "Failed to set router mode: nope"},
      {"listen/endpoints", "Failed to set listen endpoints: nope"},
      {"connect/endpoints", "Failed to set connect endpoints: nope"},
      {"scouting/multicast/enabled", "Failed to enable scouting: nope"},
  };
  for (const auto& c : cases) {
    Recorder r(c.refuse);
    auto built = session::router_config(r, std::nullopt, one);
    ASSERT_FALSE(built) << c.refuse;
    EXPECT_EQ(built.error().message(), std::string("Protocol error: ") + c.text);
    // Nothing after the refused key was written.
    for (const auto& [key, value] : r.keys) EXPECT_NE(key, "scouting/multicast/enabled");
  }
  // The same key has another text when the client builder writes it: "router endpoint" instead of
  // "connect endpoints".
  Recorder r("connect/endpoints");
  EXPECT_EQ(session::client_config(r, "tcp/a:1").error().message(),
            "Protocol error: Failed to set router endpoint: nope");
}

TEST(SessionConfig, EndpointsReachTheStackAsOneStringEach) {
  // A quote and comma inside an endpoint do not make a second endpoint.
  const std::string sneaky = R"(tcp/10.0.0.1:7447","tcp/10.6.6.6:7447)";
  // This overload fills a real configuration, so the stack judges the value. Pasted between quotes
  // without escaping, the text would read as a list of two endpoints; escaped, it is one malformed
  // endpoint and is refused.
  auto client = session::client_config(sneaky);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().message().starts_with(
      "Protocol error: Failed to set router endpoint: invalid configuration: connect/endpoints"))
      << client.error().message();
  const std::vector<std::string> list = {sneaky};
  EXPECT_FALSE(session::router_config(std::nullopt, list));
  // The two inner quotes each get a backslash, so the list still holds one string.
  EXPECT_EQ(session::endpoint_list(list), R"(["tcp/10.0.0.1:7447\",\"tcp/10.6.6.6:7447"])");

  // The recorder would take any lease; the real configuration refuses 0.
  LeaseScope zero(0);
  EXPECT_TRUE(session::base_config().error().message().starts_with(
      "Protocol error: Failed to set lease config: "));
}

TEST(NetworkKeys, DeviceKeysAndTheirTexts) {
  // A dot becomes an underscore, so a device with serial number "left.hand" has its keys under
  // "left_hand".
  EXPECT_EQ(manager::sanitize_name("left.hand"), "left_hand");
  EXPECT_EQ(zenoh_key::alive_key("left_hand"), "kivo/left_hand/@alive");
  EXPECT_EQ(zenoh_key::resource_key("left_hand", "joint/states"), "kivo/left_hand/joint/states");
  // Only the leading slash is dropped; the trailing one stays in the key.
  EXPECT_EQ(zenoh_key::resource_key("left_hand", "/joint/states/"),
            "kivo/left_hand/joint/states/");
  EXPECT_EQ(proxy::capability_key("HND_1"), "kivo/HND_1/@capability");
  EXPECT_EQ(proxy::time_sync_key("HND_1"), "kivo/HND_1/@time_sync");

  for (const char* good : {"HND_0042", "a-b", "x@y", "ü"}) {
    EXPECT_TRUE(manager::check_device_key(good)) << good;
  }
  for (const char* bad : {"", "*", "a/b", "**", "a$b", "a?b", "a#b", "@alive"}) {
    auto r = manager::check_device_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::InvalidConfig);
  }
  EXPECT_EQ(manager::check_device_key("a/b").error().message(),
            "Invalid configuration: device key 'a/b' must not be empty, start with '@' or hold "
            "'/', '*', '$', '?' or '#'");

  // The key must have exactly the form kivo/ID/@alive. "kivo//@alive" still has that form and
  // gives an empty id, not nullopt, so it is left to check_device_key to refuse an empty key.
  const std::pair<const char*, std::optional<std::string>> alive[] = {
      {"kivo/HND_1/@alive", "HND_1"},      {"kivo/HND_1/@alive/x", std::nullopt},
      {"kivo/@alive", std::nullopt},       {"other/HND_1/@alive", std::nullopt},
      {"kivo/HND_1/@status", std::nullopt}, {"kivo//@alive", ""},
  };
  for (const auto& [key, id] : alive) EXPECT_EQ(watcher::parse_alive_key(key), id) << key;
}

TEST(NetworkKeys, SelectorParameters) {
  // The first pair with the name wins, so "kind=1&kind=2" gives "1". A name without '=' is passed
  // over, and a pair is split at its first '=': "kind&kind=a=b" gives "a=b". Names are
  // case-sensitive, and "kind=" gives empty text, which differs from nullopt.
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"kind=summary&x=1", "kind", "summary"}, {"kind=summary&x=1", "x", "1"},
      {"kind&kind=a=b", "kind", "a=b"},        {"Kind=a", "kind", std::nullopt},
      {"", "kind", std::nullopt},              {"kind", "kind", std::nullopt},
      {"a=1&kind=", "kind", ""},               {"kind=1&kind=2", "kind", "1"},
  };
  for (const auto& [text, name, value] : cases) {
    EXPECT_EQ(selector_param(text, name), value) << text << " / " << name;
  }
}

TEST(NetworkConnect, RouterEndpointsFromAnAddress) {
  struct Case {
    const char* address;
    const char* protocol;
    bool router_port;
    std::vector<std::string> endpoints;
  };
  // An IPv4 address with port 7447, bare or after "udp/", is taken as a router, and the port is
  // written anew, so "+7447" becomes "7447". The refused rows, such as port 8000 or a "tcp/"
  // prefix, give no endpoint at all. The protocol is not checked: an empty one leaves just the
  // slash.
  const Case cases[] = {
      {"192.168.1.20:7447", "udp", true, {"udp/192.168.1.20:7447"}},
      {"udp/192.168.1.20:7447", "udp", true, {"udp/192.168.1.20:7447"}},
      {"192.168.1.20:7447", "tcp", true, {"tcp/192.168.1.20:7447"}},
      {"192.168.1.20:+7447", "udp", true, {"udp/192.168.1.20:7447"}},
      // Another protocol drops the "udp/" rather than writing two.
      {"udp/192.168.1.20:7447", "tcp", true, {"tcp/192.168.1.20:7447"}},
      {"192.168.1.20:7447", "", true, {"/192.168.1.20:7447"}},
      {"192.168.1.20:8000", "udp", false, {}},
      {"tcp/192.168.1.20:7447", "udp", false, {}},
      {"[::1]:7447", "udp", false, {}},
      {"zenoh://HND_1", "udp", false, {}},
  };
  for (const auto& c : cases) {
    auto got = manager::router_endpoints(c.address, c.protocol);
    EXPECT_EQ(got.via_router_port, c.router_port) << c.address;
    EXPECT_EQ(got.endpoints, c.endpoints) << c.address;
  }

  ::unsetenv("KIVO_ZENOH_PROTO");
  // With the variable unset, udp is the default.
  EXPECT_EQ(manager::endpoint_protocol(), "udp");
  ::setenv("KIVO_ZENOH_PROTO", "tcp", 1);
  EXPECT_EQ(manager::endpoint_protocol(), "tcp");
  ::setenv("KIVO_ZENOH_PROTO", "\xff", 1);
  // The byte 0xff cannot occur in UTF-8 text; such a value counts as unset and gives udp. The
  // variable belongs to the whole process, so it is removed again at the end.
  EXPECT_EQ(manager::endpoint_protocol(), "udp");
  ::unsetenv("KIVO_ZENOH_PROTO");
}

}  // namespace
}  // namespace kivo::client
