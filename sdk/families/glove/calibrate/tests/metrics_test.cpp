/*
 * Checks how feedback_metrics turns the JSON text in the "diag_metrics_json" field of an
 * ExecuteFeedback into metrics and hints. Each test builds a feedback object, parses it, then
 * looks at both the result and the log captured meanwhile. The result is empty when the field is
 * absent or unreadable, and only the unreadable case logs a warning.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "sdk/executor/execute_value.hpp"
#include "sdk/families/glove/calibrate/metrics.hpp"

namespace kivo::sdk::families::glove::calibrate {
namespace {

using executor::ExecuteFeedback;

// A hint is collected only if the error is a JSON number above 0.0001 and the hint is not empty.
// The limit itself does not count: 0.0001 yields nothing, 0.00011 yields "a".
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
    auto got = feedback_metrics(record(c.json));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->hints, c.hints) << c.name;
    EXPECT_TRUE(cap.find("Failed to parse").empty()) << c.name;
  }
}

TEST(MetricHints, FieldsAndUnreadableDocuments) {
  auto got = feedback_metrics(ExecuteFeedback("calibrate").with_text(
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
  // The keys hold every name present in the object, even where the value was unusable: "finger_b"
  // is null and "max" is text, so both fields are unset, yet both names appear.
  EXPECT_EQ(m.keys, (std::set<std::string, std::less<>>{"finger", "finger_b", "label", "max",
                                                         "min", "unit", "value"}));
  // An element that is not an object keeps its place as a default metric, so positions still match
  // the array.
  EXPECT_EQ(got->metrics[1], DiagnosticMetric{});

  // Absent: nothing and no warning; not an array, or not JSON: the warning.
  {
    ::kivo::log::ScopedCapture cap;
    EXPECT_FALSE(feedback_metrics(ExecuteFeedback("calibrate")));
    EXPECT_TRUE(cap.find("Failed to parse").empty());
  }
  for (const char* text : {R"({"error":1})", "[1,", "nope"}) {
    ::kivo::log::ScopedCapture cap;
    EXPECT_FALSE(feedback_metrics(
        ExecuteFeedback("calibrate").with_text("diag_metrics_json", text)))
        << text;
    EXPECT_EQ(cap.find("Failed to parse calibrate diagnostic metrics").size(), 1u) << text;
  }
}

}  // namespace
}  // namespace kivo::sdk::families::glove::calibrate
