/*
 * Checks typed and raw GET, typed SET, actions and saving of parameters against a scripted backend
 * and a real parameter store. A path the device declares goes through the access, type and format
 * checks and then to the device; one it does not declare is answered by the store. Most tests fill
 * the table and replies first, take a target, run a list of calls and compare error texts, and
 * then check the backend's log to prove that refused calls never got there. The table must be
 * complete before target() is called, because the device keeps the catalogue of that moment.
 */
#include "sdk/device/typed.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/schema/records.hpp"
#include "sdk/device/device.hpp"
#include "sdk/device/tests/fake_backend.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/params/tests/temp_home.hpp"
#include "sdk/user/paths.hpp"
#include "sdk/user/user_operations.hpp"

namespace kivo::sdk::device {
namespace {

using testing::Bytes;
using testing::FakeBackend;
// The same bits as TableRow's access column, where GET is bit 0 and SET is bit 1.
constexpr std::uint8_t kGet = 0x01;
constexpr std::uint8_t kSet = 0x02;

struct Fixture {
  // Members are destroyed in reverse order, so `devices`, which borrow this backend without owning
  // it, are gone before it is. Keep it declared ahead of them.
  FakeBackend backend;
  SdkParamStore store;
  /// One device per `target()`, each with the table as it was then.
  std::vector<std::shared_ptr<client::DeviceEntry>> devices;
  // The user has three distinct states: a name, an empty string for the default user, and nullopt
  // when no user is available.
  explicit Fixture(std::optional<std::string> user = std::string("alice"))
      : store("SN01", 0, std::move(user), ParamTable{}) {}
  TypedTarget target() {
    // The vector keeps each device alive for the target that refers to it. When it grows, only the
    // shared pointers move, so targets handed out earlier stay valid.
    return TypedTarget{"SN01", *devices.emplace_back(backend.device()), store};
  }
};

/// A refusal's display text, or success where `want` is empty.
void expect_outcome(const SdkResult<void>& got, const std::string& want) {
  if (want.empty()) {
    // The streamed error() is evaluated only if the check fails, so it is not read on a success.
    EXPECT_TRUE(got.has_value()) << got.error().message();
  } else {
    // ASSERT leaves just this helper; the caller's loop goes on with its next row.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(TypeOps, ComeFromTheRecordTable) {
  EXPECT_EQ(type_ops_for(0x0001)->id, 0x0001);
  EXPECT_TRUE(type_ops_for(0x0011)->le_bytes);
  EXPECT_FALSE(type_ops_for(0x000C)->le_bytes);
  EXPECT_EQ(type_ops_for(0x0118)->id, 0x0118);
  // An id without a record gives a null pointer, so callers have to test the result before using
  // it.
  EXPECT_EQ(type_ops_for(0xFFFF), nullptr);
}

TEST(TypedGet, RefusalsAndFallbacks) {
  Fixture f;
  // Paths are declared with slashes but asked for with dots below, so `a.b` finds `a/b`. The row
  // `ro` has only the SET bit here, which is what makes its GET fail.
  f.backend.table = {
      {"a/b", 0x0003, 0, kGet | kSet}, {"ro", 0x0001, 0, kSet},   {"raw", 0x0042, 2, kGet},
      {"json", 0x0001, 1, kGet},       {"gone", 0x0001, 0, kGet},
  };
  f.backend.replies = {
      {"raw", Bytes{1, 2, 3}},
      {"json", Bytes{'7'}},
      {"gone", std::unexpected(client::ClientError::path_not_found("gone"))},
  };
  ASSERT_TRUE(f.store.set("sdk.level", ParamValue(5)).has_value());
  ASSERT_TRUE(f.store.set("sdk.name", ParamValue("x")).has_value());
  // Stored under a path the device also declares, to show that the store is no way around a
  // missing GET bit.
  ASSERT_TRUE(f.store.set("ro", ParamValue(1)).has_value());
  auto t = f.target();

  struct Row {
    const char* name;
    SdkResult<std::uint8_t> got;
    std::string want;  // display text of the error, or the value in decimal
    bool device_call;
  };
  // The calls run while this list is being built, from top to bottom, so the backend's log is
  // complete and in row order before the loop starts.
  const std::vector<Row> rows{
      {"store answers undeclared path", get_typed<std::uint8_t>(t, "sdk.level"), "5", false},
      {"store value of the wrong kind", get_typed<std::uint8_t>(t, "sdk.name"),
       "Internal error: SdkParamStore type conversion failed for 'sdk.name': ", false},
      {"missing everywhere", get_typed<std::uint8_t>(t, "nope"), "Path not found: nope", false},
      {"no GET bit even with a stored value", get_typed<std::uint8_t>(t, "ro"),
       "Access denied for 'ro': resource does not support GET operation", false},
      {"declared type differs", get_typed<std::uint8_t>(t, "a.b"),
       "Schema mismatch at 'a/b': expected 0x0001, got 0x0003", false},
      {"byte form for a number", get_typed<std::uint8_t>(t, "raw"),
       "Schema mismatch at 'raw': expected 0x0001, got 0x0042", false},
      {"json reply", get_typed<std::uint8_t>(t, "json"), "7", true},
      {"device not found names the dotted path", get_typed<std::uint8_t>(t, "gone"),
       "Path not found: gone", true},
      {"bad path", get_typed<std::uint8_t>(t, "/a/b"), "Invalid path format '/a/b': ", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.got) {
      EXPECT_EQ(std::to_string(*r.got), r.want);
    } else {
      // Only the beginning is compared, because some texts go on with details that the rows leave
      // out.
      EXPECT_TRUE(r.got.error().message().starts_with(r.want)) << r.got.error().message();
    }
  }
  // Only the two rows that pass every check reach the device. `raw` has a reply scripted, but its
  // type mismatch stops the call first.
  EXPECT_EQ(f.backend.calls, (std::vector<std::string>{"GET json", "GET gone"}));
}

TEST(TypedGet, ByteFormRules) {
  Fixture f;
  // `num` and `pc` declare type 0, meaning no type, so the type check cannot refuse them and the
  // format column alone decides how the reply is read.
  f.backend.table = {{"raw", 0x0042, 2, kGet}, {"num", 0, 2, kGet}, {"pc", 0, 7, kGet}};
  f.backend.replies = {{"raw", Bytes{1, 2, 3}}, {"num", Bytes{1}}, {"pc", Bytes{9}}};
  auto t = f.target();
  EXPECT_EQ(get_typed<Bytes>(t, "raw").value(), (Bytes{1, 2, 3}));
  kivo::log::ScopedCapture cap("trace");
  // The device does answer here, with a single byte; the failure comes from decoding, since u8 has
  // no little-endian byte form. The caller sees a general text and the exact reason goes to the
  // log.
  EXPECT_EQ(get_typed<std::uint8_t>(t, "num").error().message(),
            "Deserialization error: from client");
  EXPECT_EQ(cap.find("LE bytes deserialize error: u8 does not support le_bytes deserialization",
                     "kivo_client::stream")
                .size(),
            1U);
  // An unknown format byte reads as postcard.
  EXPECT_EQ(get_typed<std::uint8_t>(t, "pc").value(), 9);
  EXPECT_EQ(cap.find("[SN01] GET num", "kivo_sdk::device").size(), 1U);
}

TEST(RawGet, ReturnsThePayloadWithoutChecks) {
  Fixture f;
  // `a/b` has no access bits, declares a type and is marked as JSON, yet its two characters come
  // back undecoded.
  f.backend.table = {{"a/b", 0x0003, 1, 0}, {"gone", 0, 0, kGet}};
  f.backend.replies = {{"a/b", Bytes{'4', '2'}},
                       {"gone", std::unexpected(client::ClientError::path_not_found("gone"))}};
  auto t = f.target();
  EXPECT_EQ(get_param_raw(t, "a.b").value(), (Bytes{'4', '2'}));
  // Path syntax and the lookup still apply to a raw GET, and the error names the path as the
  // caller wrote it.
  EXPECT_EQ(get_param_raw(t, "x.y").error().message(), "Path not found: x.y");
  EXPECT_EQ(get_param_raw(t, "gone").error().message(), "Path not found: gone");
  EXPECT_EQ(get_param_raw(t, "").error().message(), "Invalid path format '': path cannot be empty");
}

TEST(TypedSet, RefusalsStoreAndDevice) {
  Fixture f;
  f.backend.table = {{"a/b", 0x0003, 0, kSet},
                     {"ro", 0x0001, 0, kGet},
                     {"big", 0, 0, kSet},
                     {"le", 0, 5, kSet},
                     {"calibration/hand_model_path", 0x000C, 0, kSet}};
  auto t = f.target();

  // The device does not declare `sdk.level`, so the value goes to the store and the next line
  // reads it back from there.
  ASSERT_TRUE(set_typed<std::uint8_t>(t, "sdk.level", 9).has_value());
  EXPECT_EQ(get_typed<std::uint8_t>(t, "sdk.level").value(), 9);
  EXPECT_TRUE(f.backend.calls.empty());

  struct Row {
    const char* name;
    SdkResult<void> got;
    std::string want;  // empty: success
  };
  // The refusals come from different stages: access bit, declared type, then encoding. `big` and
  // `le` declare no type, so they get as far as the encoder before failing.
  const std::vector<Row> rows{
      {"no SET bit", set_typed<std::uint8_t>(t, "ro", 1),
       "Access denied for 'ro': resource does not support SET operation"},
      {"declared type differs", set_typed<std::uint8_t>(t, "a.b", 1),
       "Schema mismatch at 'a/b': expected 0x0001, got 0x0003"},
      // The frame's limit is the device link's (sdk/device/tests/device_sim_test.cpp).
      {"beyond the postcard scratch", set_typed<Bytes>(t, "big", Bytes(5000, 1)),
       "Serialization error"},
      {"number on a byte-form resource", set_typed<std::uint8_t>(t, "le", 1),
       "Serialization error"},
      {"declared resource", set_typed<std::uint32_t>(t, "a.b", 300), ""},
      {"a format byte above 2 writes the byte form", set_typed<Bytes>(t, "le", Bytes{4, 5}), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    expect_outcome(r.got, r.want);
  }
  // Only the last two rows reach the device; a value that cannot be encoded sends nothing, not
  // even a partial payload.
  EXPECT_EQ(f.backend.calls, (std::vector<std::string>{"SET a/b", "SET le"}));
  // The byte form writes 4, 5 without the length that postcard would put in front. Format 5 counts
  // as the byte form when writing, whereas ByteFormRules reads format 7 as postcard.
  EXPECT_EQ(f.backend.sent, (std::vector<Bytes>{{0xAC, 0x02}, {4, 5}}));
}

TEST(TypedSet, HandModelPathNeedsANamedUser) {
  // The glove's rule, as the SDK manager installs it; it holds for every kind.
  sdk::families::install_families();
  struct Row {
    std::optional<std::string> user;
    std::string want;  // empty: success
  };
  const std::vector<Row> rows{
      {std::string(),
       "Unsupported operation: the default SDK user does not support a custom hand_model_path: "
       "online IK always uses the built-in default URDF. Switch to a named SDK user "
       "(SdkManager::switch_user) before setting hand_model_path"},
      {std::nullopt, "Internal error: SDK user is not available"},
      {std::string("alice"), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.user.value_or("<none>"));
    // A new fixture for each row, so the call counts below belong to this user alone.
    Fixture f(r.user);
    f.backend.table = {{"calibration/hand_model_path", 0x000C, 0, kSet}};
    // The test creates no file `m.urdf`, and the set still succeeds for a named user: the device
    // declares this path, so the value is sent to it.
    auto got = set_typed<std::string>(f.target(), "calibration.hand_model_path", "m.urdf");
    if (r.want.empty()) {
      EXPECT_TRUE(got.has_value());
      EXPECT_EQ(f.backend.calls.size(), 1U);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), r.want);
      EXPECT_TRUE(f.backend.calls.empty());
    }
  }
}

// The glove's known parameters through the SDK device handle's typed SET: a
// value of another type, a number that is not finite or an unusable hand
// model path is refused, and the store keeps what it had.
class GloveParamsTest : public sdk::testing::TempHomeTest {
 protected:
  void SetUp() override {
    // The rules on the glove's parameters come with the families, so they have to be installed
    // before a test sets one.
    sdk::families::install_families();
    TempHomeTest::SetUp();
  }
};

TEST_F(GloveParamsTest, DeviceSetMeetsTheGlovesRules) {
  // Its table stays empty, so the device declares none of the paths below and accepted values end
  // up in the store. It must outlive `glove`, whose device only borrows it.
  FakeBackend backend;
  // Kind 1 selects the glove's rules. The test keeps its own share of the store so that it can
  // read the outcome past the handle.
  auto store = std::make_shared<SdkParamStore>("SN01", std::uint8_t{1}, "alice", ParamTable{});
  const Device glove("SN01", backend.device(), store, nullptr, false);
  const auto urdf = home_ / "hand.urdf";
  kivo::testing::write_file(urdf, "<robot name='h'/>");
  const std::string divider = "algorithms.emf_poses.rate_divider";
  const std::string sensitivity = "algorithms.tactile_binary.sensitivity";
  const std::string model = "calibration.hand_model_path";
  const double inf = std::numeric_limits<double>::infinity();
  const std::string config = "Invalid configuration: ";
  const std::string unreadable = config + "hand_model_path is not readable (";
  struct Row {
    const char* name;
    std::string path;
    SdkResult<void> got;
    std::string want;  // empty: success
  };
  // The sets run in this order while the list is built, and all of them act on the one store, so
  // the checks after the loop see the final state.
  const std::vector<Row> rows{
      {"text for an integer", divider, glove.set<std::string>(divider, "abc"),
       config + divider + ": invalid type: string \"abc\", expected i64"},
      {"float for an integer", divider, glove.set<double>(divider, inf),
       config + divider + ": invalid type: floating point `inf`, expected i64"},
      {"NaN", sensitivity, glove.set<double>(sensitivity, std::nan("")),
       config + sensitivity + " must be finite (no NaN/Infinity), got NaN"},
      {"infinity", sensitivity, glove.set<double>(sensitivity, -inf),
       config + sensitivity + " must be finite (no NaN/Infinity), got -inf"},
      {"integer for a number", sensitivity, glove.set<std::int64_t>(sensitivity, 2), ""},
      {"a divider below 1 is kept (it counts as 1)", divider,
       glove.set<std::int64_t>(divider, 0), ""},
      {"empty path", model, glove.set<std::string>(model, " \t"),
       config + "hand_model_path cannot be empty"},
      {"missing file", model, glove.set<std::string>(model, "/nonexistent/m.urdf"),
       unreadable + "/nonexistent/m.urdf): No such file or directory"},
      {"a folder", model, glove.set<std::string>(model, home_.string()),
       unreadable + home_.string() + "): not a regular file"},
      {"readable file, trimmed", model, glove.set<std::string>(model, " " + urdf.string() + "\n"),
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    expect_outcome(r.got, r.want);
  }
  // Accepted values are stored as given, with 0 not raised to 1, except for the path, which loses
  // the blank before it and the newline after it.
  EXPECT_EQ(store->get(divider), ParamValue(0));
  EXPECT_EQ(store->get(sensitivity), ParamValue(2));
  EXPECT_EQ(store->get(model), ParamValue(urdf.string()));
  EXPECT_TRUE(backend.calls.empty());
}

class SaveParams : public sdk::testing::TempHomeTest {};

TEST_F(SaveParams, WritesTheCurrentUsersFileOnly) {
  // Without a user there is no file to write to. The store still accepts values in memory, and
  // only the save fails.
  SdkParamStore unknown("SN01", 0, std::nullopt, ParamTable{});
  ASSERT_TRUE(unknown.set("sdk.level", ParamValue(1)).has_value());
  EXPECT_EQ(save_params(unknown).error().message(), "Internal error: SDK user is not available");

  SdkParamStore gone("SN01", 0, std::string("u_gone"), ParamTable{});
  ASSERT_TRUE(gone.set("sdk.level", ParamValue(2)).has_value());
  EXPECT_EQ(save_params(gone).error().message(), "Internal error: SDK user 'u_gone' not found");
  // A refused save must not create the folder of a user that does not exist.
  EXPECT_FALSE(std::filesystem::exists(user::user_dir("u_gone")));

  const std::string alice = user::create_user("Alice", std::nullopt, std::nullopt).value().user_id;
  SdkParamStore store("SN01", 0, alice, ParamTable{});
  ASSERT_TRUE(store.set("sdk.level", ParamValue(3)).has_value());
  ASSERT_TRUE(save_params(store).has_value());
  auto back = SdkParamStore::load("SN01", 0, alice);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->get("sdk.level"), ParamValue(3));
  // The empty id loads the default user's store for the same serial and kind, which must not
  // contain Alice's value.
  auto other = SdkParamStore::load("SN01", 0, "");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE((*other)->get("sdk.level").has_value());
}

// A save racing a delete of its user either completes before the delete,
// which then takes the file with the user's folder, or writes nothing: no
// file of a deleted user is left. The save starts at each step of the
// delete, then as it comes, round after round.
TEST_F(SaveParams, ASaveRacingADeleteOfItsUserLeavesNoFileOfTheDeletedUser) {
  int round = 0;
  // Runs one delete with a save started at the given step, or before the delete if the step is 0.
  // Returns whether the delete got as far as that step.
  auto race = [&](int save_at_step) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The counter goes into the name and is then advanced, so each round works on a new user.
    auto user = user::create_user("Ann " + std::to_string(round++), std::nullopt, std::nullopt);
    auto store = SdkParamStore::load("SN01", 0, user.value().user_id).value();
    EXPECT_TRUE(store->set("sdk.level", ParamValue(round)).has_value());
    std::thread saver;
    auto save = [&] { saver = std::thread([&] { (void)save_params(*store); }); };
    if (save_at_step == 0) save();
    int steps = 0;
    // The delete calls back at each of its steps. The counter matches `save_at_step` at most once,
    // so no second thread is ever assigned over a running one.
    auto deleted = user::delete_user(user->user_id, ParamStoreList({store}), [&] {
      if (++steps == save_at_step) save();
    });
    // The join has to come before the folder check, because a save still running could write after
    // it. It also must happen before `saver` and `store` go out of scope. In a round that never
    // reached its step there is no thread to join.
    if (saver.joinable()) saver.join();
    EXPECT_TRUE(deleted) << deleted.error().message();
    EXPECT_FALSE(std::filesystem::exists(user::user_dir(user->user_id)));
    return steps >= save_at_step;
  };
  // Ends with the first step the delete does not have. If it had three, race(4) would count to 3,
  // start no save and return false.
  for (int step = 1; race(step); ++step) {
  }
  // Here the save starts just ahead of the delete and the scheduler decides how they interleave,
  // hence the repeated rounds.
  for (int i = 0; i < 30; ++i) race(0);
}

TEST(Action, WritesTrueOnlyWithTheActionBit) {
  // Bit 4 of the access column, ACTION.
  constexpr std::uint8_t kExec = 0x10;
  Fixture f;
  f.backend.table = {{"calibrate", 0, 0, kExec},
                     {"json", 0x000B, 1, kExec},
                     {"locked", 0, 0, kGet | kSet},
                     {"typed", 0x0001, 0, kExec},
                     {"le", 0, 2, kExec}};
  auto t = f.target();
  struct Row {
    const char* path;
    std::string want;  // empty: success
  };
  // GET and SET together do not stand in for the ACTION bit, as `locked` shows. `typed` has the
  // bit but declares 0x0001 where an action needs 0x000b, and `le` fails in encoding because true
  // has no byte form.
  const std::vector<Row> rows{
      {"calibrate", ""},
      {"json", ""},
      {"locked", "Access denied for 'locked': resource does not support ACTION operation"},
      {"typed", "Schema mismatch at '/typed': expected 0x000b, got 0x0001"},
      {"le", "Serialization error"},
      {"missing", "Path not found: missing"},
      {"/calibrate",
       "Invalid path format '/calibrate': topic path must not start with '/'. Use "
       "'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto got = execute_action(t, r.path);
    expect_outcome(got, r.want);
  }
  // An action is sent as a SET, although neither row has the SET bit.
  EXPECT_EQ(f.backend.calls, (std::vector<std::string>{"SET calibrate", "SET json"}));
  // The value true is the single byte 0x01 in postcard and the four letters in JSON.
  EXPECT_EQ(f.backend.sent, (std::vector<Bytes>{{0x01}, {'t', 'r', 'u', 'e'}}));
}

}  // namespace
}  // namespace kivo::sdk::device
