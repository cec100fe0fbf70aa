/*
 * Evaluates Python expressions on a device bound over a scripted client, and compares the repr of
 * the value, or the text of the raised error, with an exact string. A fixture built from a table
 * of resources serves the cases in order; where it matters, the writes, lookups or opened
 * publishers recorded by the client are checked as well. Cases share a device and a parameter
 * store, so order counts where one sets what a later one reads. The last test swaps in its own
 * parameter rules.
 */
#include <array>
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/schema/visit_type_id.hpp"
#include "python/device/bind_device.hpp"
#include "python/tests/device_fixture.hpp"
#include "python/tests/py_test_util.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"
#include "sdk/params/rules.hpp"

namespace kivo::python {
namespace {

using sdk::testing::TableRow;
using sdk::testing::kAct;
using sdk::testing::kGet;
using sdk::testing::kSet;
using sdk::testing::kSub;
using testing::outcome;
using testing::repr_of;
// In the third column of a table row, 1 marks a payload of JSON text, while 0 leaves the type id
// to choose the decoding.
constexpr std::uint8_t kJson = 1;

using Fixture = testing::DeviceFixture;

TEST(KivoDevicePaths, GetAndSetRouteByResource) {
  // cfg and u8 share type id 0x0001 and differ in the third column, so a dict from one and the
  // integer 7 from the other show that the JSON mark wins.
  Fixture f("PY1", {{"cfg", 0x0001, kJson, kGet | kSet},
                    {"u8", 0x0001, 0, kGet | kSet},
                    {"joint/cmd", 0x013a, 0, kGet | kSet}});
  f.client->set_reply("cfg", std::vector<std::uint8_t>{'{', '"', 'b', '"', ':', '1', ',', '"', 'a',
                                                       '"', ':', '2', '}'});
  f.client->set_reply("u8", std::vector<std::uint8_t>{7});
  struct Case {
    const char* expr;
    const char* want;
  };
  const Case cases[] = {
      // JSON resources as JSON text, whatever their type id.
      {"d.get('cfg')", "{'a': 2, 'b': 1}"},
      {"d.set('cfg', {'z': [1.5, None], 'y': True})", "None"},
      {"d.get('u8')", "7"},
      // One leading '/' still resolves, but a parameter path must not have it.
      {"d.get('/u8')",
       "KivoException: Invalid path format '/u8': param path must not start with '/'. Use '.' to "
       "separate node levels, e.g., 'sensor.gain' instead of '/sensor/gain'."},
      {"d.set('joint.cmd', kivo_sdk.JointCommand(1.0, 2.0, 3.0))", "None"},
      {"d.set('joint/cmd', {'position': 1})",
       "TypeError: 'dict' object cannot be cast as 'JointCommand'"},
      // Unresolved dotted paths live in the store; slashed ones fail.
      {"d.get('sdk.gain')", "None"},
      {"d.set('sdk.gain', [1, 2.5])", "None"},
      {"d.get('sdk.gain')", "[1, 2.5]"},
      {"d.set('sdk.bad', None)", "TypeError: Cannot convert NoneType to TOML value"},
      {"d.get('no/such')", "KivoException: Resource not found on device: 'no/such'"},
      {"d.set('no/such', 1)", "KivoException: Resource not found on device: 'no/such'"},
      {"d.get(1)", "TypeError: argument 'path': 'int' object cannot be cast as 'str'"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.run(c.expr), c.want) << c.expr;
  // Refused sets send nothing and sdk.gain stays in the store, which leaves two writes. The dotted
  // joint.cmd arrives as joint/cmd, its 12 bytes being the little-endian floats 1.0 (00 00 80 3f),
  // 2.0 and 3.0. The length is spelled out because the literal starts with a zero byte, where the
  // string would otherwise end.
  EXPECT_EQ(f.client->writes(),
            (std::vector<std::pair<std::string, std::string>>{
                {"cfg", R"({"y":true,"z":[1.5,null]})"},
                {"joint/cmd", std::string("\x00\x00\x80\x3f\x00\x00\x00\x40\x00\x00\x40\x40", 12)}}));
  EXPECT_EQ(f.client->get_calls("cfg"), 1U);
  // Each judges and looks its path up once, before the wait on another thread.
  for (const char* expr : {"d.get('u8')", "d.get('cfg')", "d.set('u8', 3)", "d.get('/u8')",
                           "d.get('sdk.gain')", "d.set('joint.cmd', {})"}) {
    // The counter runs on from the cases above, so the difference is compared. Calls that end in
    // an error are held to one lookup too.
    const auto before = f.client->lookups();
    (void)f.run(expr);
    EXPECT_EQ(f.client->lookups() - before, 1U) << expr;
  }
}

// The two refused names are not in the table, yet they give PermissionError where 'nothing' gives
// a path error, so they are recognised apart from it.
TEST(KivoDevicePaths, ExecuteRefusesInternalVirtualResources) {
  Fixture f("PY2", {{"reboot", 0, 0, kAct}}, 0x0001);
  EXPECT_EQ(f.run("d.execute('upgrade')"),
            "PermissionError: Operation 'upgrade' is not available");
  EXPECT_EQ(f.run("d.execute('tactile_zones_cache')"),
            "PermissionError: Operation 'tactile_zones_cache' is not available");
  EXPECT_TRUE(f.client->writes().empty());
  EXPECT_EQ(f.run("d.execute('reboot')"), "None");
  // An accepted execute reaches the device through set(), which is what adds to this log.
  EXPECT_EQ(f.client->writes().size(), 1U);
  EXPECT_EQ(f.run("d.execute('nothing')"), "KivoException: Path not found: nothing");
}

TEST(KivoDevicePaths, SubscribeChoosesTheHandle) {
  Fixture f("PY3", {{"cfg", 0x0001, kJson, kSub},
                    {"count", 0x0002, 0, kSub},
                    {"zones", 0x0103, 0, kSub}},
            0x00FE);
  struct Case {
    const char* expr;
    const char* want;
  };
  // The handle shows the type id as stream_id, 2 for count, but 0 for JSON, even though the row of
  // cfg says 0x0001. zones resolves and is then refused, because its type id cannot be subscribed
  // to.
  const Case cases[] = {
      {"d.subscribe('cfg')", "Subscription(stream_id=0, dtype='json')"},
      {"d.subscribe('count')", "Subscription(stream_id=2, dtype='u16')"},
      // Resolved without the slash, subscribed with it.
      {"d.subscribe('/count')",
       "KivoException: Invalid path format '/count': topic path must not start with '/'. Use "
       "'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'."},
      {"d.subscribe('zones')",
       "KivoException: Unsupported schema_id: 0x0103 for SUBSCRIBE on path: zones"},
      {"d.subscribe('example')", "KivoException: Unknown virtual resource: example"},
      {"d.subscribe('none')", "KivoException: Resource not found: none"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.run(c.expr), c.want) << c.expr;
}

TEST(KivoDevicePaths, PublishChecksBeforeAnyStreamIsOpened) {
  // ro has the type id of cmd but no publish right, so its refusal comes from the operation alone;
  // zones and poses have the right and fail on their type ids.
  const std::vector<TableRow> table{{"cfg", 0x0001, kJson, sdk::testing::kPub},
                                           {"cmd", 0x013a, 0, sdk::testing::kPub},
                                           {"ro", 0x013a, 0, kSub},
                                           {"zones", 0x0103, 0, sdk::testing::kPub},
                                           {"poses", 0x8001, 0, sdk::testing::kPub}};
  // Both fixtures are registered with the global hub at the same time, so their serial numbers
  // must differ.
  Fixture net("PY5", table, std::nullopt, sdk::device::BackendKind::Zenoh);
  Fixture link("PY6", table);
  struct Case {
    Fixture* f;
    const char* expr;
    const char* want;
  };
  const Case cases[] = {
      {&net, "d.publish('cfg')", "Publisher(stream_id=0, dtype='json(cfg)')"},
      {&net, "(d.publish('cfg').dtype, d.publish('cfg').stream_id)", "('json(cfg)', 0)"},
      {&link, "d.publish('cfg')",
       "KivoException: Internal error: Protocol error: publish_raw only supported on Zenoh "
       "backend"},
      {&net, "d.publish('/cmd')",
       "KivoException: Invalid path format '/cmd': topic path must not start with '/'. Use "
       "'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'."},
      {&net, "d.publish('ro')",
       "KivoException: Access denied for 'ro': resource does not support PUB operation"},
      {&net, "d.publish('zones')",
       "KivoException: Unsupported schema_id: 0x0103 for PUBLISH on path: zones"},
      {&net, "d.publish('poses')",
       "KivoException: Unsupported schema_id: 0x8001 for PUBLISH on path: poses"},
      {&net, "d.publish('none')", "KivoException: Resource not found: none"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f->run(c.expr), c.want) << c.expr;
  // cfg is opened once by the first case and twice by the tuple of the second. On this backend
  // typed publishers are logged through route() too, so a refused path would show up here if it
  // had been opened before its check.
  EXPECT_EQ(net.client->raw_publishers(), (std::vector<std::string>{"cfg", "cfg", "cfg"}));
  EXPECT_TRUE(link.client->raw_publishers().empty());
}

TEST(KivoDevicePaths, ListingsAndIdentity) {
  // a/b can be read and set, so it is listed as a parameter and shown as a.b; t is a topic; x can
  // be executed and appears under resources alone, where paths keep their slash.
  Fixture f("PY4", {{"a/b", 0x0001, 0, kGet | kSet}, {"t", 0x0002, 0, kSub}, {"x", 0, 0, kAct}});
  struct Case {
    const char* expr;
    const char* want;
  };
  const Case cases[] = {
      {"(d.device_name, d.serial_number)", "('left_hand', 'PY4')"},
      {"d.params()", "[Param(path='a.b', can_get=true, can_set=true)]"},
      {"d.topics()", "[Topic(path='t', can_sub=true, can_pub=false)]"},
      {"[r.path for r in d.resources()]", "['a/b', 't', 'x']"},
      {"d.nodes()", "[NodeInfo(path='main')]"},
      {"kivo_sdk.KivoDevice()", "TypeError: builtins.KivoDevice: No constructor defined!"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.run(c.expr), c.want) << c.expr;
}

// The rules of kind 0, the fixture's, for one parameter: they count their type
// checks and note whether the interpreter lock was held where the value was
// admitted.
namespace counted {

// Counts refused values as well, so it is reset before the call being measured.
std::atomic<int> type_checks{0};
// -1 until admit runs, then 1 or 0 for lock held or not; a 0 therefore also shows that admit was
// reached.
std::atomic<int> admitted_with_lock{-1};

// Gives nothing to accept and a text to refuse. It looks no deeper than the array itself, so [0.5,
// inf] passes here and is refused for its second element by another check.
std::optional<std::string> type_error(const core::payload::ParamValue& value) {
  ++type_checks;
  if (value.as_array() != nullptr) return std::nullopt;
  return "not a sequence";
}

std::expected<core::payload::ParamValue, std::string> admit(core::payload::ParamValue value) {
  admitted_with_lock = PyGILState_Check();
  return value;
}

constexpr std::array<sdk::params::KnownParam, 1> kKnown{{
    {"sdk.offsets", core::schema::PayloadTraits<std::vector<double>>::id, "", &type_error, &admit},
}};
constexpr sdk::params::ParamRules kRules{kKnown, {}, {}, nullptr};
// At namespace scope because the source hands out a span over it, which must outlive the lambda's
// return.
constexpr std::array<const sdk::params::ParamRules*, 1> kEvery{&kRules};
constexpr sdk::params::RulesSource kSource{
    [](std::uint8_t kind) { return kind == 0 ? &kRules : nullptr; },
    [] { return std::span<const sdk::params::ParamRules* const>(kEvery); }};

}  // namespace counted

TEST(KivoDevicePaths, AnSdkParameterIsJudgedOnceByItsStoreOffTheLock) {
  Fixture f("PY5", {});
  // The call returns the source it replaces, which the end of the test puts back so that later
  // tests do not run under these rules. The checks in between are EXPECT, which carry on after a
  // failure, so the restore is reached.
  const auto* before = sdk::params::set_rules_source(&counted::kSource);
  struct Case {
    const char* expr;
    const char* want;
  };
  // The store's refusals keep their kinds: another type, a number not finite.
  const Case cases[] = {
      {"d.set('sdk.offsets', 'x')", "TypeError: sdk.offsets: not a sequence"},
      {"d.set('sdk.offsets', [0.5, float('inf')])",
       "ValueError: sdk.offsets[1] must be finite (no NaN/Infinity), got inf"},
      {"d.set('sdk.other', 1)",
       "KivoException: Path not found: SDK parameter 'sdk.other' is not defined for this device"},
      {"d.get('sdk.offsets')", "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.run(c.expr), c.want) << c.expr;
  counted::type_checks = 0;
  EXPECT_EQ(f.run("d.set('sdk.offsets', [0.5, 1.0])"), "None");
  EXPECT_EQ(counted::type_checks, 1);
  EXPECT_EQ(counted::admitted_with_lock, 0);
  EXPECT_EQ(f.run("d.get('sdk.offsets')"), "[0.5, 1.0]");
  (void)sdk::params::set_rules_source(before);
}

}  // namespace
}  // namespace kivo::python
