/*
 * Runs the hand's queries against a fake client and checks both their results and their error
 * texts. `ScriptedDevice` plays back a queue of replies for each path, which lets a test make the
 * tactile state pending for a chosen number of GETs. `ScriptedHand` wraps it as a client, and
 * `device_of` turns that into the `Device` the queries take. The last test needs no device, as it
 * covers the joint id arithmetic and the firmware error table.
 */
#include "sdk/families/hand2/queries.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "core/frame/device_kind.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace kivo::sdk::families::hand2 {
namespace {

using testing::kAct;
using testing::kGet;
using testing::kSet;

/// A second hand whose GETs of a path answer from a script, one reply per
/// GET, the last one repeated.
class ScriptedDevice : public testing::FakeDevice {
 public:
  using FakeDevice::FakeDevice;
  // Replaces an earlier script of the same path. `replies` must hold at least one entry, since
  // `get` reads the front without checking for an empty queue.
  void script(std::string path, std::deque<client::Result<std::vector<std::uint8_t>>> replies) {
    scripts_[std::move(path)] = std::move(replies);
  }
  client::Result<std::vector<std::uint8_t>> get(const client::ResourceRef& resource) override {
    auto it = scripts_.find(std::string(resource.path));
    // Paths without a script get the base class's answer and are not counted in `gets_`.
    if (it == scripts_.end()) return FakeDevice::get(resource);
    auto reply = it->second.front();
    // The last reply is never removed, so a script of a single 255 stays pending however often it
    // is read. `reply` is a copy, so removing the front does not affect it.
    if (it->second.size() > 1) it->second.pop_front();
    ++gets_;
    return reply;
  }
  int gets_ = 0;

 private:
  std::map<std::string, std::deque<client::Result<std::vector<std::uint8_t>>>> scripts_;
};

class ScriptedHand : public testing::FakeClientOf<ScriptedDevice> {
 public:
  // `gets_` is bound to the counter inside the fake device. That works because the base class,
  // which provides `fake()`, is constructed before the members.
  explicit ScriptedHand(std::vector<sdk::testing::TableRow> table)
      : FakeClientOf("H2", std::move(table), 0x0002), gets_(fake().gets_) {}
  void script(std::string path, std::deque<client::Result<std::vector<std::uint8_t>>> replies) {
    fake().script(std::move(path), std::move(replies));
  }
  int& gets_;
};

// Takes a share of the client, so the test can keep its own pointer and inspect `sets()` and
// `gets_` after the query has returned.
Device device_of(std::shared_ptr<ScriptedHand> client) {
  auto store = std::make_shared<SdkParamStore>("H2", kind_code(core::frame::DeviceKind::Hand2), "",
                                               ParamTable{});
  return Device("H2", std::move(client), std::move(store), nullptr, true);
}

// Only the ring finger has tactile rows here: the action that asks for a status and the two bytes
// read afterwards.
const std::vector<sdk::testing::TableRow> kTactileTable{
    {"ring/tactile/tactile_query_status", 0, 0, kAct, false},
    {"ring/tactile/tactile_state", 0x0001, 0, kGet, false},
    {"ring/tactile/tactile_type", 0x0001, 0, kGet, false},
};

TEST(Hand2Queries, TactileStatusPollsWhilePendingThenReadsTheModel) {
  using Reply = std::deque<client::Result<std::vector<std::uint8_t>>>;
  // Three polls with no gap, so even the case that times out ends at once.
  constexpr TactilePollOptions kFast{3, std::chrono::milliseconds(0)};
  struct Case {
    const char* name;
    Reply state;
    Reply model;
    std::string error;  // empty: the status below
    TactileStatus status;
  };
  // The last-poll case reads 255, 255, 0 and so uses exactly the three polls allowed; one more 255
  // would time out. A state of 2 is invalid at once, as only 255 means pending. A failed GET ends
  // the query with its own error.
  const std::vector<Case> cases{
      {"answers at once", {std::vector<std::uint8_t>{1}}, {std::vector<std::uint8_t>{0}}, "",
       {0, 1}},
      {"answers on the last poll",
       {std::vector<std::uint8_t>{255}, std::vector<std::uint8_t>{255},
        std::vector<std::uint8_t>{0}},
       {std::vector<std::uint8_t>{1}},
       "",
       {1, 0}},
      {"stays pending", {std::vector<std::uint8_t>{255}}, {std::vector<std::uint8_t>{0}},
       "tactile status query timed out (state stayed Pending)", {}},
      {"state out of range", {std::vector<std::uint8_t>{2}}, {std::vector<std::uint8_t>{0}},
       "tactile status returned invalid data", {}},
      {"model out of range", {std::vector<std::uint8_t>{1}}, {std::vector<std::uint8_t>{2}},
       "tactile status returned invalid data", {}},
      {"state GET fails", {std::unexpected(client::ClientError::no_data())},
       {std::vector<std::uint8_t>{0}}, "sdk error: No data available", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<ScriptedHand>(kTactileTable);
    client->script("ring/tactile/tactile_state", c.state);
    client->script("ring/tactile/tactile_type", c.model);
    auto status = tactile_status(device_of(client), Finger::Ring, kFast);
    // The request must be the first write in every case, including those that fail later.
    EXPECT_EQ(client->sets().front().first, "ring/tactile/tactile_query_status");
    if (c.error.empty()) {
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(status->model, c.status.model);
      EXPECT_EQ(status->state, c.status.state);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
    }
    // Three state GETs and one model GET make 4 at most. A query that kept polling after its
    // budget would exceed this.
    EXPECT_LE(client->gets_, kFast.polls + 1);  // never past the poll budget and the model
  }
  // Without the action nothing is polled.
  auto bare = std::make_shared<ScriptedHand>(std::vector<sdk::testing::TableRow>{});
  // The table is empty, so the request is refused and its path error comes back as the result.
  auto refused = tactile_status(device_of(bare), Finger::Thumb, kFast);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "sdk error: Path not found: thumb/tactile/tactile_query_status");
  EXPECT_EQ(bare->gets_, 0);
}

TEST(Hand2Queries, HandednessByte) {
  struct Case {
    std::uint8_t byte;
    std::optional<Handedness> side;  // none: refused
  };
  for (const auto& c : {Case{1, Handedness::Left}, Case{2, Handedness::Right},
                        Case{0, std::nullopt}, Case{3, std::nullopt}}) {
    // The cast makes the trace print a number; a `std::uint8_t` would be streamed as a character.
    SCOPED_TRACE(int(c.byte));
    auto client = std::make_shared<ScriptedHand>(
        std::vector<sdk::testing::TableRow>{{"handedness", 0x0001, 0, kGet | kSet, false}});
    client->set_reply("handedness", std::vector<std::uint8_t>{c.byte});
    auto side = handedness(device_of(client));
    if (c.side) {
      ASSERT_TRUE(side) << side.error().message();
      EXPECT_EQ(*side, *c.side);
    } else {
      ASSERT_FALSE(side);
      // Byte 0 and the unknown byte 3 are refused with the same text, which quotes the byte that
      // was read.
      EXPECT_EQ(side.error().message(),
                fmt::format("device reports no left/right side (handedness={}; 0=generic, "
                            "1=left, 2=right)",
                            c.byte));
    }
  }
}

TEST(Hand2Queries, JointIdAndFirmwareCatalogue) {
  EXPECT_EQ(joint_id_from_bus_node(0, 1), 0);
  EXPECT_EQ(joint_id_from_bus_node(3, 5), 19);
  // 51 * 5 + 1 - 1 is 255, the largest id that fits. Bus 52 gives 260, which would become 4 if it
  // were cut to a byte, so it must be refused.
  EXPECT_EQ(joint_id_from_bus_node(51, 1), 255);
  EXPECT_EQ(joint_id_from_bus_node(52, 1), std::nullopt);  // no wrap to joint 4

  const auto* over = describe_firmware_error(0x2102);
  ASSERT_NE(over, nullptr);
  EXPECT_STREQ(over->name, "Overcurrent");
  EXPECT_STREQ(over->severity, "ImmediateStop");
  EXPECT_STREQ(over->clear_policy, "ManualClear");
  EXPECT_EQ(describe_firmware_error(0x0000), nullptr);
  for (const auto& row : firmware_error_catalogue()) {
    // Compares addresses and not contents: if two rows had the same code, the lookup could return
    // only one of them and the other would fail here.
    EXPECT_EQ(describe_firmware_error(row.code), &row);  // codes are unique
  }
}

}  // namespace
}  // namespace kivo::sdk::families::hand2
