#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "sdk/devices/glove/calibrate/poses.hpp"
#include "sdk/executor/metrics.hpp"
#include "sdk/executor_registry/executors/upgrade/failed_nodes.hpp"

namespace kivo::sdk::execute {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FailedSlaveNodes, Payloads) {
  const Bytes header{0xAA, 0xBB, 0xCC, 0xDD};
  auto with = [&](std::initializer_list<Bytes> parts) {
    Bytes out = header;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"three bytes", {0x01, 0x02, 0x03}, std::nullopt},
      {"header only", header, std::nullopt},
      {"one failed of two", with({{0x01, 0x03, 0xF0, 0x00, 0x0C, 0x00}, {0x02, 0x01, 0x00, 0x00, 0x05, 0x00}}),
       "B1N3 (code=0x000C)"},
      {"two failed and a partial entry",
       with({{0x01, 0x03, 0xF0, 0x00, 0x0C, 0x00}, {0x02, 0x01, 0xF0, 0x00, 0x05, 0x00}, {0xF0, 0xF0, 0xF0}}),
       "B1N3 (code=0x000C), B2N1 (code=0x0005)"},
      {"byte 3 ignored, code little-endian", with({{0x0A, 0x00, 0xF0, 0xFF, 0xCD, 0xAB}}),
       "B10N0 (code=0xABCD)"},
      {"code 0x00FF", with({{0xFF, 0xFF, 0xF0, 0x00, 0xFF, 0x00}}), "B255N255 (code=0x00FF)"},
      {"none failed", with({{0x01, 0x01, 0xF1, 0x00, 0x01, 0x00}}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(executors::upgrade::failed_slave_nodes(c.payload), c.expected) << c.name;
  }
}

TEST(SelectPoses, TableOrderAndExactNames) {
  using devices::glove::calibrate::select_poses;
  auto names = [](std::vector<std::string_view> required) {
    std::vector<std::string_view> out;
    for (const auto* p : select_poses(required)) out.push_back(p->name);
    return out;
  };
  EXPECT_EQ(names({"flat_open", "pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky",
                   "four_finger_bend_90"}),
            (std::vector<std::string_view>{"pinch_index", "pinch_middle", "pinch_ring",
                                           "pinch_pinky", "four_finger_bend_90", "flat_open"}));
  EXPECT_EQ(names({"flat_open", "pinch_ring", "pinch_ring"}),
            (std::vector<std::string_view>{"pinch_ring", "flat_open"}));
  EXPECT_TRUE(names({"Flat_Open"}).empty());
  EXPECT_TRUE(names({}).empty());
  const auto all = devices::glove::calibrate::calibration_poses();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[0].name, "thumb_to_index_dip");
  EXPECT_EQ(all[1].name, "index_to_thumb_emf");
}

TEST(MetricHints, ErrorAndHintRules) {
  auto record = [](std::string json) {
    return ExecuteFeedback("calibrate").with_text("diag_metrics_json", std::move(json));
  };
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> hints;
  };
  const std::vector<Case> cases{
      {"at the limit", R"([{"error":0.0001,"hint":"a"}])", {}},
      {"above it", R"([{"error":0.00011,"hint":"a"}])", {"a"}},
      {"an integer", R"([{"error":1,"hint":"a"}])", {"a"}},
      {"no error", R"([{"hint":"a"}])", {}},
      {"error as text", R"([{"error":"1","hint":"a"}])", {}},
      {"empty hint", R"([{"error":1,"hint":""}])", {}},
      {"order and repeats", R"([{"error":1,"hint":"b"},5,{"error":2,"hint":"a"},{"error":3,"hint":"b"}])",
       {"b", "a", "b"}},
      {"empty array", "[]", {}},
  };
  for (const auto& c : cases) {
    ::kivo::log::ScopedCapture cap;
    auto got = feedback::feedback_metrics(record(c.json));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->hints, c.hints) << c.name;
    EXPECT_TRUE(cap.find("Failed to parse").empty()) << c.name;
  }
}

TEST(MetricHints, FieldsAndUnreadableDocuments) {
  auto got = feedback::feedback_metrics(ExecuteFeedback("calibrate").with_text(
      "diag_metrics_json",
      R"([{"label":"Roll","finger":"index","finger_b":null,"value":-150,"min":-135.5,"max":"x","unit":"deg"},"text"])"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->metrics.size(), 2u);
  const auto& m = got->metrics[0];
  EXPECT_EQ(m.label, "Roll");
  EXPECT_EQ(m.finger, "index");
  EXPECT_EQ(m.finger_b, std::nullopt);
  EXPECT_EQ(m.value, -150.0);
  EXPECT_EQ(m.min, -135.5);
  EXPECT_EQ(m.max, std::nullopt);
  EXPECT_EQ(m.keys, (std::set<std::string, std::less<>>{"finger", "finger_b", "label", "max",
                                                         "min", "unit", "value"}));
  EXPECT_EQ(got->metrics[1], feedback::DiagnosticMetric{});

  // Absent: nothing and no warning; not an array, or not JSON: the warning.
  {
    ::kivo::log::ScopedCapture cap;
    EXPECT_FALSE(feedback::feedback_metrics(ExecuteFeedback("calibrate")));
    EXPECT_TRUE(cap.find("Failed to parse").empty());
  }
  for (const char* text : {R"({"error":1})", "[1,", "nope"}) {
    ::kivo::log::ScopedCapture cap;
    EXPECT_FALSE(feedback::feedback_metrics(
        ExecuteFeedback("calibrate").with_text("diag_metrics_json", text)))
        << text;
    EXPECT_EQ(cap.find("Failed to parse calibrate diagnostic metrics").size(), 1u) << text;
  }
}

}  // namespace
}  // namespace kivo::sdk::execute
