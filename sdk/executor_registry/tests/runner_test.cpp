#include "base/async.hpp"
#include "sdk/executor_registry/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/runtime.hpp"
#include "sdk/executor_registry/registry.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace kivo::sdk::executor_registry {
namespace {

using sdk::testing::TableRow;
using sdk::testing::FakeClient;
using sdk::testing::kAct;
using sdk::testing::kGet;
using sdk::testing::kSet;

Device make_device(const std::shared_ptr<FakeClient>& client) {
  const std::string sn = client->serial_number();
  const auto kind = Device::device_kind_code(*client);
  auto store = std::make_shared<SdkParamStore>(sn, kind, "", ParamTable{});
  hub::SubscriptionHub::global()->register_client(sn, kind, store, client);
  return Device(sn, client, std::move(store), nullptr, true);
}

SdkResult<executor::ExecuteOutcome> run(ExecuteBuilder request) {
  static auto rt = base::Runtime::multi_thread("exec-runner-test", 2);
  auto out = rt->block_on(std::move(request).run());
  if (!out) return std::unexpected(SdkError::internal("runtime failed"));
  return std::move(*out);
}

std::string text_of(const SdkResult<executor::ExecuteOutcome>& r) {
  if (!r) return r.error().message();
  return "ok " + r->operation + (r->document ? " " + *r->document : std::string(" -"));
}

TEST(ExecuteRunner, ChecksAndRoutingTable) {
  // Executors reached through the registry report what they were given.
  std::atomic<int> started{0};
  auto fake = [&started](executor::ExecuteContext ctx) -> executor::ExecuteTask {
    ++started;
    std::string names;
    for (const auto& [name, value] : ctx.params) names += name + ";";
    co_return executor::ExecuteOutcome{"ran", names};
  };
  testing::ScopedFactory upgrade("upgrade", fake);
  testing::ScopedFactory calibrate("calibrate", fake);

  const std::vector<TableRow> table{
      {"reboot", 0x000B, 0, kAct, false},
      {"led", 0x0001, 0, kGet | kSet, false},
  };
  struct Case {
    const char* name;
    std::string operation;
    std::optional<std::uint16_t> type;
    std::vector<std::string> params;
    std::string expected;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sets;
  };
  // The parameter checks come before the device kind's: a device of the
  // wrong kind with a bad parameter hears about the parameter.
  const std::vector<Case> cases{
      {"unknown parameter", "calibrate", 0x0002, {"skip_constraints", "extra"},
       "Internal error: Unknown parameter 'extra' for operation 'calibrate', allowed: "
       "[\"skip_constraints\", \"hand_profile\"]",
       {}},
      {"first unknown in byte order", "calibrate", 0x0002, {"zeta", "alpha"},
       "Internal error: Unknown parameter 'alpha' for operation 'calibrate', allowed: "
       "[\"skip_constraints\", \"hand_profile\"]",
       {}},
      {"missing required", "upgrade", std::nullopt, {},
       "Internal error: Missing required parameter 'file_path' for operation 'upgrade'", {}},
      {"missing before unknown", "upgrade", std::nullopt, {"bogus"},
       "Internal error: Missing required parameter 'file_path' for operation 'upgrade'", {}},
      {"wrong kind", "calibrate", 0x0002, {},
       "Unsupported operation: Operation 'calibrate' is not supported by device 0x02. Supported "
       "devices: [1]",
       {}},
      {"low byte is the kind", "calibrate", 0x0201, {}, "ok ran ", {}},
      {"no info", "calibrate", std::nullopt, {"hand_profile"},
       "Unsupported operation: Cannot determine device type for operation 'calibrate'. Device "
       "info unavailable.",
       {}},
      {"upgrade on any kind", "upgrade", std::nullopt, {"file_path", "upgrade_self"},
       "ok ran file_path;upgrade_self;", {}},
      {"action with parameters", "reboot", 1, {"now", "force"},
       "Internal error: Operation 'reboot' does not accept parameters, got: [\"force\", \"now\"]",
       {}},
      {"action", "reboot", 1, {}, "ok reboot -", {{"reboot", {0x01}}}},
      {"unknown action", "explode", 1, {}, "Path not found: explode", {}},
      {"no exec flag", "led", 1, {},
       "Access denied for 'led': resource does not support ACTION operation", {}},
      {"case matters", "Calibrate", 1, {}, "Path not found: Calibrate", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto client = std::make_shared<FakeClient>("RUN" + std::to_string(n++), table, c.type);
    ExecuteBuilder request(c.operation, make_device(client));
    for (const auto& p : c.params) request.param(p, executor::ExecuteValue::from_bool(true));
    const int before = started.load();
    const auto out = run(std::move(request));
    EXPECT_EQ(text_of(out), c.expected) << c.name;
    EXPECT_EQ(client->sets(), c.sets) << c.name;
    EXPECT_EQ(client->get_calls("reboot") + client->get_calls("led"), 0u) << c.name;
    // Only runs that passed every check reach the executor.
    EXPECT_EQ(started.load() - before, c.expected.starts_with("ok ran") ? 1 : 0) << c.name;
    hub::SubscriptionHub::global()->unregister_device(client->serial_number());
  }
}

TEST(ExecuteRunner, ContextReachesTheExecutorWhichStartsOnlyWhenAwaited) {
  std::atomic<int> bodies{0};
  std::vector<std::string> reports;
  testing::ScopedFactory calibrate(
      "calibrate", [&bodies](executor::ExecuteContext ctx) -> executor::ExecuteTask {
        ++bodies;
        ctx.report(executor::ExecuteFeedback("calibrate").with_text("state", "x"));
        co_return executor::ExecuteOutcome{"calibrate",
                                 ctx.cancel.is_cancelled() ? "cancelled" : "running"};
      });
  // The factory alone starts nothing.
  auto descriptor = lookup("calibrate");
  ASSERT_TRUE(descriptor);
  auto client = std::make_shared<FakeClient>("CTX1", std::vector<TableRow>{}, 1);
  auto device = make_device(client);
  {
    auto task = descriptor->factory(executor::ExecuteContext{device, {}, {}, {}});
    EXPECT_EQ(bodies.load(), 0);
  }
  EXPECT_EQ(bodies.load(), 0);

  ExecuteBuilder request("calibrate", device);
  request.on_feedback = [&reports](executor::ExecuteFeedback fb) {
    reports.push_back(fb.operation + " " + fb.get_text("state").value_or("?"));
  };
  request.cancel.cancel();
  EXPECT_EQ(text_of(run(std::move(request))), "ok calibrate cancelled");
  EXPECT_EQ(bodies.load(), 1);
  EXPECT_EQ(reports, std::vector<std::string>{"calibrate x"});
  hub::SubscriptionHub::global()->unregister_device("CTX1");
}

TEST(ExecutorRegistry, Rows) {
  auto upgrade = lookup("upgrade");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(std::vector<std::string_view>(upgrade->allowed_params.begin(),
                                          upgrade->allowed_params.end()),
            (std::vector<std::string_view>{"file_path", "device_type", "slave_bitmap",
                                           "upgrade_self"}));
  EXPECT_EQ(std::vector<std::string_view>(upgrade->required_params.begin(),
                                          upgrade->required_params.end()),
            std::vector<std::string_view>{"file_path"});
  EXPECT_TRUE(upgrade->device_types.empty());
  EXPECT_TRUE(upgrade->factory);

  auto calibrate = lookup("calibrate");
  ASSERT_TRUE(calibrate);
  EXPECT_EQ(std::vector<std::string_view>(calibrate->allowed_params.begin(),
                                          calibrate->allowed_params.end()),
            (std::vector<std::string_view>{"skip_constraints", "hand_profile"}));
  EXPECT_TRUE(calibrate->required_params.empty());
  EXPECT_EQ(std::vector<std::uint8_t>(calibrate->device_types.begin(),
                                      calibrate->device_types.end()),
            std::vector<std::uint8_t>{1});

  for (const char* name : {"reboot", "Calibrate", "upgrade ", "", "calibrate\n"}) {
    EXPECT_FALSE(lookup(name)) << name;
  }
  EXPECT_FALSE(testing::replace_factory("reboot", {}));
}

}  // namespace
}  // namespace kivo::sdk::executor_registry
