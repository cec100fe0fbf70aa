// KivoGlove calibration from Python over a scripted "calibrate" executor: the
// feedback dicts, the summary, the deadline and cancellation.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "python/glove/glove_calibrate.hpp"
#include "python/tests/device_fixture.hpp"
#include "python/tests/py_test_util.hpp"
#include "sdk/executor_registry/registry.hpp"

namespace kivo::python {
namespace {

using sdk::executor::ExecuteContext;
using sdk::executor::ExecuteFeedback;
using sdk::executor::ExecuteOutcome;
using sdk::executor::ExecuteTask;
using sdk::executor_registry::testing::ScopedFactory;
using testing::outcome;
using testing::repr_of;

// A glove (kind 1) on the scripted client, as `glove` in the scope.
struct Glove : testing::DeviceFixture {
  explicit Glove(std::string sn) : DeviceFixture(std::move(sn), {}, 0x0001) {
    auto k = py::module_::import("kivo_sdk");
    scope["glove"] = k.attr("KivoGlove")(scope["d"]);
    exec("events = []\ndef record(e):\n    events.append(e)\n");
  }
};

// Reports `reports`, then ends with `document`.
ScopedFactory scripted(std::vector<ExecuteFeedback> reports, std::optional<std::string> document) {
  return ScopedFactory("calibrate", [reports = std::move(reports),
                                     document = std::move(document)](ExecuteContext ctx)
                                        -> ExecuteTask {
    for (const auto& r : reports) ctx.report(r);
    co_return ExecuteOutcome{"calibrate", document};
  });
}

// Sets `*dropped` when the frame holding it goes.
struct DropFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~DropFlag() {
    if (flag) flag->store(true);
  }
};

// Waits an hour unless dropped.
ScopedFactory endless(std::shared_ptr<std::atomic<bool>> dropped) {
  return ScopedFactory("calibrate", [dropped](ExecuteContext) -> ExecuteTask {
    DropFlag guard{dropped};
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return ExecuteOutcome{"calibrate", "{}"};
  });
}

std::string dict_of(const ExecuteFeedback& f) { return repr_of(feedback_dict(f)); }

TEST(GloveCalibrate, FeedbackDictKeysAndProgress) {
  struct Case {
    ExecuteFeedback feedback;
    const char* dict;
  };
  const Case cases[] = {
      {ExecuteFeedback("calibrate"), "{'operation': 'calibrate', 'progress': 0.0}"},
      {ExecuteFeedback("calibrate").with_text("state", "collecting").with_f32("collect_elapsed", 3.0F)
           .with_f32("collect_target", 2.0F),
       "{'operation': 'calibrate', 'state': 'collecting', 'progress': 1.0, "
       "'collect_elapsed': 3.0, 'collect_target': 2.0}"},
      {ExecuteFeedback("calibrate").with_text("state", "collecting").with_f32("collect_elapsed", 0.5F),
       "{'operation': 'calibrate', 'state': 'collecting', 'progress': 0.5, "
       "'collect_elapsed': 0.5}"},
      {ExecuteFeedback("calibrate").with_text("state", "waiting_stable").with_f32("hold_target", 0.0F)
           .with_f32("hold_elapsed", 1.0F),
       "{'operation': 'calibrate', 'state': 'waiting_stable', 'progress': 0.0, "
       "'hold_elapsed': 1.0, 'hold_target': 0.0}"},
      {ExecuteFeedback("calibrate").with_text("state", "waiting_stable").with_f32("hold_elapsed", 0.25F),
       "{'operation': 'calibrate', 'state': 'waiting_stable', 'progress': 0.25, "
       "'hold_elapsed': 0.25}"},
      {ExecuteFeedback("calibrate").with_text("state", "done").with_f32("collect_elapsed", 0.0F),
       "{'operation': 'calibrate', 'state': 'done', 'progress': 1.0, 'collect_elapsed': 0.0}"},
      {ExecuteFeedback("calibrate").with_text("state", "Done"),
       "{'operation': 'calibrate', 'state': 'Done', 'progress': 0.0}"},
      // Every key, written in another order, comes out in table order; a key
      // of the wrong kind counts as absent.
      {ExecuteFeedback("calibrate").with_bool("constraints_ok", false).with_f32("variance_target", 0.5F)
           .with_f32("variance", 0.25F).with_bool("variance_ok", true).with_u32("frames_collected", 7)
           .with_f32("collect_target", 2.0F).with_f32("collect_elapsed", 1.0F)
           .with_f32("hold_target", 1.0F).with_f32("hold_elapsed", 1.0F)
           .with_text("state", "collecting").with_text("step_name", "fist").with_u32("step_total", 9)
           .with_u32("step_index", 2).with_u8("frames", 1).with_text("step_index_text", "x"),
       "{'operation': 'calibrate', 'step_index': 2, 'step_total': 9, 'step_name': 'fist', "
       "'state': 'collecting', 'progress': 0.5, 'hold_elapsed': 1.0, 'hold_target': 1.0, "
       "'collect_elapsed': 1.0, 'collect_target': 2.0, 'frames_collected': 7, "
       "'variance_ok': True, 'constraints_ok': False, 'variance': 0.25, "
       "'variance_target': 0.5}"},
      {ExecuteFeedback("calibrate").with_u8("step_index", 2).with_f32("step_total", 1.0F),
       "{'operation': 'calibrate', 'progress': 0.0}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dict_of(c.feedback), c.dict);
}

TEST(GloveCalibrate, FeedbackMetricsAndHints) {
  log::ScopedCapture logs("warn");
  const auto with_metrics = [](const char* json) {
    return ExecuteFeedback("calibrate").with_text("diag_metrics_json", json);
  };
  EXPECT_EQ(dict_of(with_metrics("[]")),
            "{'operation': 'calibrate', 'progress': 0.0, 'metrics': [], 'hints': []}");
  EXPECT_EQ(dict_of(with_metrics("{}")), "{'operation': 'calibrate', 'progress': 0.0}");
  EXPECT_EQ(dict_of(with_metrics("not json")), "{'operation': 'calibrate', 'progress': 0.0}");
  EXPECT_EQ(logs.find("Failed to parse calibrate diagnostic metrics", "kivo_sdk::execute::feedback")
                .size(),
            2U);
  // Elements keep every key they were written with; hints need an error
  // strictly above 0.0001 and a hint that is not empty.
  EXPECT_EQ(
      dict_of(with_metrics(R"([{"label":"a","error":0.0001,"hint":"at threshold","extra":[1]},
                               {"error":0.5,"hint":""},
                               {"error":0.5,"hint":"open the hand"},
                               {"error":"NaN","hint":"error of another kind"},
                               {"error":0.25,"hint":"again"}])")),
      "{'operation': 'calibrate', 'progress': 0.0, 'metrics': [{'error': 0.0001, 'extra': [1], "
      "'hint': 'at threshold', 'label': 'a'}, {'error': 0.5, 'hint': ''}, {'error': 0.5, "
      "'hint': 'open the hand'}, {'error': 'NaN', 'hint': 'error of another kind'}, "
      "{'error': 0.25, 'hint': 'again'}], 'hints': ['open the hand', 'again']}");
}

TEST(GloveCalibrate, SummaryCases) {
  Glove g("CAL-SUM");
  struct Case {
    std::optional<std::string> document;
    const char* result;
  };
  const Case cases[] = {
      {R"({"sdk_user":{"user_id":"u_1","display_name":"A"},"poses_collected":9,)"
       R"("active_hand_model_path":"/x","frames_per_pose":{"b":2,"a":1},"handedness":"left"})",
       "{'frames_per_pose': {'a': 1, 'b': 2}, 'handedness': 'left', 'poses_collected': 9, "
       "'sdk_user': {'display_name': 'A', 'user_id': 'u_1'}}"},
      {R"([1, {"active_hand_model_path": 2}])", "[1, {'active_hand_model_path': 2}]"},
      {std::nullopt, "RuntimeError: calibrate returned no data"},
      {"{oops", "RuntimeError: key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto factory = scripted({}, c.document);
    std::string got;
    auto r = outcome([&] { got = repr_of(py::eval("glove.calibrate_blocking()", g.scope)); });
    EXPECT_EQ(r == "ok" ? got : r, c.result);
  }
}

TEST(GloveCalibrate, FeedbackReachesTheCallbackAndFailuresOnlyWarn) {
  Glove g("CAL-FB");
  auto factory = scripted({ExecuteFeedback("calibrate").with_text("state", "done"),
                           ExecuteFeedback("calibrate").with_u32("step_index", 1)},
                          "{}");
  EXPECT_EQ(g.run("glove.calibrate_blocking(on_feedback=record)"), "{}");
  EXPECT_EQ(g.run("events"),
            "[{'operation': 'calibrate', 'state': 'done', 'progress': 1.0}, "
            "{'operation': 'calibrate', 'step_index': 1, 'progress': 0.0}]");
  log::ScopedCapture logs("warn");
  EXPECT_EQ(g.run("glove.calibrate_blocking(on_feedback=5)"), "{}");
  g.exec("def boom(e):\n    raise ValueError('no')\n");
  EXPECT_EQ(g.run("glove.calibrate_blocking(on_feedback=boom)"), "{}");
  const auto raised = logs.find("Calibrate feedback callback raised exception: ",
                                "kivo_sdk::kivo_glove_ext");
  ASSERT_EQ(raised.size(), 4U);
  EXPECT_EQ(raised[0].message,
            "Calibrate feedback callback raised exception: TypeError: 'int' object is not "
            "callable");
  EXPECT_EQ(raised[3].message, "Calibrate feedback callback raised exception: ValueError: no");
}

TEST(GloveCalibrate, SdkFailuresAndParametersReachTheExecutor) {
  Glove g("CAL-ERR");
  auto seen = std::make_shared<std::vector<std::string>>();
  ScopedFactory factory("calibrate", [seen](ExecuteContext ctx) -> ExecuteTask {
    std::string params;
    for (const auto& [name, value] : ctx.params) {
      params += name + "=" + (value.as_bool() ? "true" : value.as_text().value_or("?")) + ";";
    }
    seen->push_back(params);
    co_return std::unexpected(sdk::SdkError::internal("no poses"));
  });
  EXPECT_EQ(g.run("glove.calibrate_blocking()"), "KivoException: Internal error: no poses");
  g.exec("import warnings\nwarnings.simplefilter('ignore')\n");
  EXPECT_EQ(g.run("glove.calibrate_blocking(skip_constraints=True, "
                  "hand_profile=kivo_sdk.KivoHandProfile.KIVO_HAND_2)"),
            "KivoException: Internal error: no poses");
  EXPECT_EQ(*seen, (std::vector<std::string>{"", "hand_profile=kivohand2;skip_constraints=true;"}));
}

TEST(GloveCalibrate, DeadlineDropsTheRun) {
  Glove g("CAL-TIME");
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto factory = endless(dropped);
  EXPECT_EQ(g.run("glove.calibrate_blocking(timeout_s=0.05)"),
            "TimeoutError: calibrate timed out");
  EXPECT_TRUE(dropped->load());
}

TEST(GloveCalibrate, CancellingTheAwaitableDropsTheRun) {
  Glove g("CAL-CANCEL");
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto factory = endless(dropped);
  g.exec(R"(
import asyncio
async def main():
    fut = glove.calibrate()
    await asyncio.sleep(0.01)
    fut.cancel()
    try:
        await fut
    except asyncio.CancelledError:
        return "cancelled"
result = asyncio.run(main())
)");
  EXPECT_EQ(g.run("result"), "'cancelled'");
  py::gil_scoped_release release;
  EXPECT_TRUE(kivo::testing::eventually([&] { return dropped->load(); }));
}

TEST(GloveCalibrate, AwaitableGivesTheSummary) {
  Glove g("CAL-ASYNC");
  auto factory = scripted({ExecuteFeedback("calibrate").with_text("state", "collecting")},
                          R"({"b":1,"a":[true,null,1.5]})");
  g.exec(R"(
import asyncio
async def main():
    return await glove.calibrate(on_feedback=record)
result = asyncio.run(main())
)");
  EXPECT_EQ(g.run("result"), "{'a': [True, None, 1.5], 'b': 1}");
  EXPECT_EQ(g.run("events"), "[{'operation': 'calibrate', 'state': 'collecting', 'progress': 0.0}]");
}

}  // namespace
}  // namespace kivo::python
