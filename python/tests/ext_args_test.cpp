/*
 * Checks how Python arguments become C++ values or error texts. An expression is evaluated and
 * handed to an extractor, in some tests followed by a second step that parses or reduces the
 * result; the outcome is compared as text, and the value where the call went through. A null
 * handle stands for an argument that was not given and, where both are tried, is treated like
 * None. Two helpers show what the plain outcome hides: the cause chained to an error, and the
 * warnings raised on the way.
 */
#include "python/device/ext_args.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "python/device/bind_device.hpp"
#include "python/tests/py_test_util.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace kivo::python {
namespace {

using testing::eval;
using testing::outcome;

// outcome(), followed by " <- Type: text" of the error's __cause__ when it has one.
template <class F>
std::string outcome_and_cause(F&& f) {
  try {
    f();
    return "ok";
  } catch (py::error_already_set& e) {
    auto name_of = [](py::handle exc) {
      return py::str(py::type::handle_of(exc).attr("__name__")).cast<std::string>() + ": " +
             py::str(exc).cast<std::string>();
    };
    std::string out = name_of(e.value());
    // __cause__ is set by an explicit 'raise from' and is None otherwise, so an error that merely
    // occurred during another adds nothing. One level is followed.
    py::object cause = e.value().attr("__cause__");
    if (!cause.is_none()) out += " <- " + name_of(cause);
    return out;
  }
}

// Runs `f` under warnings.catch_warnings(record=True) with filter `action`;
// returns the outcome and the messages of the warnings caught.
template <class F>
std::pair<std::string, std::vector<std::string>> with_warnings(const char* action, F&& f) {
  // Drives the context manager by hand. The filter is set after __enter__, so that __exit__ undoes
  // it, and outcome() turns a Python error into text, so that __exit__ is reached even when the
  // call fails.
  auto warnings = py::module_::import("warnings");
  py::object ctx = warnings.attr("catch_warnings")(py::arg("record") = true);
  py::list caught = ctx.attr("__enter__")();
  warnings.attr("simplefilter")(action);
  std::string got = outcome(f);
  ctx.attr("__exit__")(py::none(), py::none(), py::none());
  std::vector<std::string> texts;
  for (auto w : caught) {
    texts.push_back(py::str(w.attr("category").attr("__name__")).cast<std::string>() + ": " +
                    py::str(w.attr("message")).cast<std::string>());
  }
  return {got, texts};
}

constexpr const char* kChoices =
    "hand_profile must be KivoHandProfile.KIVO_HAND, KivoHandProfile.KIVO_HAND_2, 'kivohand', "
    "'kivohand2', or None";
// Carries its category because a recorded warning and a raised one are both rendered as 'Type:
// text', which lets one constant serve for both.
const std::string kDeprecated =
    "DeprecationWarning: hand_profile is deprecated and ignored: calibration now always produces "
    "one hand model per side using the canonical baseline. Remove this argument.";

TEST(ExtArgs, DeviceAndInputTakeTheirClassesOnly) {
  // The outer error names the argument, and the inner one is the bare conversion failure, kept as
  // its cause.
  EXPECT_EQ(outcome_and_cause([] { (void)extract_device_arg(py::int_(5)); }),
            "TypeError: argument 'device': 'int' object cannot be cast as 'KivoDevice' <- "
            "TypeError: 'int' object cannot be cast as 'KivoDevice'");
  EXPECT_EQ(outcome_and_cause([] { (void)extract_input_arg(eval("kivo_sdk.Pose([0.0]*3, "
                                                                "kivo_sdk.Quaternion(0,0,0,1))")); }),
            "TypeError: argument 'input': 'Pose' object cannot be cast as 'EmfPoseArray' <- "
            "TypeError: 'Pose' object cannot be cast as 'EmfPoseArray'");

  auto client =
      std::make_shared<sdk::testing::FakeClient>("EXT1", std::vector<sdk::testing::TableRow>{});
  auto handle = py::cast(KivoDeviceHandle{"d", sdk::Device("EXT1", client, nullptr, nullptr, true)});
  sdk::Device got = extract_device_arg(handle);
  EXPECT_EQ(got.client(), client);

  // The copy does not follow later changes of the Python object.
  py::object poses = eval(
      "kivo_sdk.EmfPoseArray(kivo_sdk.FrameHeader(7, 9), [kivo_sdk.EmfPose(kivo_sdk.Pose([1.0, "
      "2.0, 3.0], kivo_sdk.Quaternion(0, 0, 0, 1)), 0.5)])");
  records::EmfPoseArray copy = extract_input_arg(poses);
  // The cast to a reference reaches the records inside the Python object, so clearing them would
  // empty the copy if it shared its poses.
  poses.cast<records::EmfPoseArray&>().poses.clear();
  ASSERT_EQ(copy.poses.size(), 1u);
  EXPECT_EQ(copy.header.seq, 7u);
  EXPECT_EQ(copy.poses[0].pose.position, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(ExtArgs, HandProfileForms) {
  // An empty outcome stands for a refusal of which the start of the text is checked, not the
  // whole.
  struct Case {
    const char* expr;  // null: absent
    const char* outcome;
    const char* text;  // the profile given back
    bool warns;
  };
  // These texts are named variables because the table keeps their c_str() pointers, which would
  // dangle if taken from temporaries.
  const std::string got_upper = std::string("ValueError: ") + kChoices + "; got \"KIVOHAND\"";
  const std::string got_escaped =
      std::string("ValueError: ") + kChoices + "; got \"a\\\"b\\\\c\\n\\t\\u{1}é\"";
  const std::string got_empty = std::string("ValueError: ") + kChoices + "; got \"\"";
  const std::string short_text = std::string("ValueError: ") + kChoices;
  // An object with a text value attribute is taken like the enum, whatever its class; if that
  // attribute is not text, the conversion error comes through instead. Matching is exact, so
  // capitals or a leading space are refused. The warning belongs to accepted profiles: None and
  // refused values give none.
  const Case cases[] = {
      {nullptr, "ok", "", false},
      {"None", "ok", "", false},
      {"kivo_sdk.KivoHandProfile.KIVO_HAND_2", "ok", "kivohand2", true},
      {"kivo_sdk.KivoHandProfile.KIVO_HAND", "ok", "kivohand", true},
      {"'kivohand2'", "ok", "kivohand2", true},
      {"type('P', (), {'value': 'kivohand'})()", "ok", "kivohand", true},
      {"'KIVOHAND'", got_upper.c_str(), "", false},
      {"'a\"b\\\\c\\n\\t\\x01\\u00e9'", got_escaped.c_str(), "", false},
      {"''", got_empty.c_str(), "", false},
      {"' kivohand'", "", "", false},
      {"3", short_text.c_str(), "", false},
      {"b'kivohand'", short_text.c_str(), "", false},
      {"type('E', (), {'value': 3})()", "TypeError: 'int' object cannot be cast as 'str'", "",
       false},
      {"type('E', (), {'value': 'x'})()", "", "", false},
  };
  for (const auto& c : cases) {
    const char* name = c.expr ? c.expr : "absent";
    std::optional<std::string> text;
    // Both steps run inside, so a warning or error of either is seen. 'always' matters because
    // Python's default filters can drop a warning repeated from one place.
    auto [got, warned] = with_warnings("always", [&] {
      auto arg = c.expr ? extract_hand_profile_arg(eval(c.expr)) : extract_hand_profile_arg({});
      text = parse_hand_profile(arg);
    });
    if (*c.outcome != '\0') {
      EXPECT_EQ(got, c.outcome) << name;
    } else {
      EXPECT_TRUE(got.starts_with("ValueError: " + std::string(kChoices) + "; got ")) << got;
    }
    EXPECT_EQ(text.value_or(""), c.text) << name;
    EXPECT_EQ(warned, c.warns ? std::vector<std::string>{kDeprecated} : std::vector<std::string>{})
        << name;
  }
  // A filter that turns the warning into an error ends the call with it.
  auto [got, warned] = with_warnings(
      "error", [&] { (void)parse_hand_profile(extract_hand_profile_arg(eval("'kivohand'"))); });
  EXPECT_EQ(got, kDeprecated);
}

TEST(ExtArgs, TimeoutToSecondsAndNanoseconds) {
  struct Case {
    const char* expr;  // null: not given
    const char* outcome;
    Timeout value;
  };
  const char* kBad = "ValueError: timeout_s must be a finite positive number";
  // The sign is judged before rounding, so 2**-31 passes and becomes 0 ns while 0 itself is
  // refused. The nanoseconds stay below one second: 999999999.999 ns rounds to 1000000000 and is
  // carried, giving 1 s and 0 ns.
  const Case cases[] = {
      {nullptr, "ok", {900, 0}},
      {"None", "ok", {900, 0}},
      {"1", "ok", {1, 0}},
      {"2.5", "ok", {2, 500'000'000}},
      {"1 + 1/1024", "ok", {1, 976'562}},  // 976562.5 ns: ties to even
      {"3/1024", "ok", {0, 2'929'688}},     // 2929687.5 ns: ties to even
      {"2**-31", "ok", {0, 0}},             // 0.47 ns
      {"5e-324", "ok", {0, 0}},             // subnormal: positive, rounds to nothing
      {"0.999999999999", "ok", {1, 0}},     // rounds up into the next second
      {"18446744073709549568.0", "ok", {18446744073709549568ull, 0}},  // largest below 2^64
      {"np.float32(0.25)", "ok", {0, 250'000'000}},
      {"0", kBad, {}},
      {"-0.0", kBad, {}},
      {"-1.0", kBad, {}},
      {"float('inf')", kBad, {}},
      {"float('nan')", kBad, {}},
      {"2.0**64", kBad, {}},
      {"10**30", kBad, {}},
      {"'5'", "TypeError: argument 'timeout_s': must be real number, not str", {}},
  };
  for (const auto& c : cases) {
    const char* name = c.expr ? c.expr : "absent";
    Timeout got;
    EXPECT_EQ(outcome([&] { got = parse_timeout(c.expr ? eval(c.expr) : py::handle()); }),
              c.outcome)
        << name;
    if (std::string(c.outcome) == "ok") {
      EXPECT_EQ(got, c.value) << name << ": " << got.secs << " s " << got.nanos << " ns";
    }
  }
  EXPECT_EQ(outcome_and_cause([] { (void)parse_timeout(eval("'5'")); }),
            "TypeError: argument 'timeout_s': must be real number, not str <- TypeError: must be "
            "real number, not str");
}

TEST(ExtArgs, FeedbackHolderOwnsOneReference) {
  EXPECT_EQ(wrap_on_feedback(py::none()), nullptr);
  EXPECT_EQ(wrap_on_feedback(py::handle()), nullptr);
  py::object fn = eval("lambda *a: None");
  // Later counts are compared with this one, since other references to fn may exist. One more
  // means that the holder took its own reference, and the same number after reset() that it gave
  // it back.
  const auto before = Py_REFCNT(fn.ptr());
  auto holder = wrap_on_feedback(fn);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->callable.get().ptr(), fn.ptr());
  EXPECT_EQ(Py_REFCNT(fn.ptr()), before + 1);
  {
    // The block closes before reset(), so the mutex is unlocked before the holder lets go of it.
    std::lock_guard lock(holder->mutex);
    holder->callable.get()(1);
  }
  holder.reset();
  EXPECT_EQ(Py_REFCNT(fn.ptr()), before);
  // Not checked to be callable.
  EXPECT_NE(wrap_on_feedback(py::int_(3)), nullptr);
}

TEST(ExtArgs, JointSelection) {
  struct Case {
    const char* expr;
    const char* outcome;
    std::vector<std::uint8_t> mask;
  };
  // The sequence holds one flag per joint, not joint numbers: (1, 0, 2) gives the mask 1, 0, 1. A
  // nonzero value, negative or not, becomes 1. A str is a sequence to Python and gets its own
  // refusal, even '10101'. 2**70 does not fit 64 bits, and its error comes without the argument's
  // name.
  const Case cases[] = {
      {"(1, 0, 2)", "ok", {1, 0, 1}},
      {"[]", "ok", {}},
      {"[True, False, np.int64(-3)]", "ok", {1, 0, 1}},
      {"np.array([0, 5, 0])", "ok", {0, 1, 0}},
      {"range(3)", "ok", {0, 1, 1}},
      {"'10101'", "TypeError: argument 'joints': Can't extract `str` to `Vec`", {}},
      {"{1: 2}", "TypeError: argument 'joints': 'dict' object cannot be cast as 'Sequence'", {}},
      {"{1, 2}", "TypeError: argument 'joints': 'set' object cannot be cast as 'Sequence'", {}},
      {"(i for i in [1])",
       "TypeError: argument 'joints': 'generator' object cannot be cast as 'Sequence'", {}},
      {"5", "TypeError: argument 'joints': 'int' object cannot be cast as 'Sequence'", {}},
      {"[1, 1.0]",
       "TypeError: argument 'joints': 'float' object cannot be interpreted as an integer", {}},
      {"[2**70]", "OverflowError: int too big to convert", {}},
  };
  for (const auto& c : cases) {
    // Unset means that no selection was given, which differs from [], a selection with an empty
    // mask.
    std::optional<std::vector<std::int64_t>> got;
    EXPECT_EQ(outcome([&] { got = extract_joints_arg(eval(c.expr)); }), c.outcome) << c.expr;
    if (std::string(c.outcome) == "ok") {
      ASSERT_TRUE(got) << c.expr;
      EXPECT_EQ(joint_mask_bytes(*got), c.mask) << c.expr;
    }
  }
  EXPECT_FALSE(extract_joints_arg(py::none()));
  EXPECT_FALSE(extract_joints_arg(py::handle()));
  // Extraction keeps the numbers as given; joint_mask_bytes is what reduces them to 0 or 1.
  EXPECT_EQ(*extract_joints_arg(eval("[7, -1]")), (std::vector<std::int64_t>{7, -1}));
  EXPECT_EQ(outcome_and_cause([] { (void)extract_joints_arg(eval("'1'")); }),
            "TypeError: argument 'joints': Can't extract `str` to `Vec` <- TypeError: Can't "
            "extract `str` to `Vec`");
}

TEST(ExtArgs, MitParamForms) {
  const char* kBad = "TypeError: MIT param must be a MitParam or a (kp, kd) tuple";
  struct Case {
    const char* expr;
    const char* outcome;
    float kp, kd;
  };
  // The pair must be a tuple of two: a list with the same numbers is refused. Items go through
  // number conversion, so an int, a NumPy float and True (as 1.0) work, while 'a' and None get the
  // general message.
  const Case cases[] = {
      {"(5.0, 0.1)", "ok", 5.0f, 0.1f},
      {"kivo_sdk.MitParam(5.0, 0.1)", "ok", 5.0f, 0.1f},
      {"(5, 1)", "ok", 5.0f, 1.0f},
      {"(np.float64(2.5), True)", "ok", 2.5f, 1.0f},
      {"[5.0, 0.1]", kBad, 0, 0},
      {"(1, 2, 3)", kBad, 0, 0},
      {"(1,)", kBad, 0, 0},
      {"5.0", kBad, 0, 0},
      {"('a', 1)", kBad, 0, 0},
      {"(1, None)", kBad, 0, 0},
  };
  for (const auto& c : cases) {
    core::schema::MitParam got;
    EXPECT_EQ(outcome([&] { got = parse_mit_param(eval(c.expr)); }), c.outcome) << c.expr;
    if (std::string(c.outcome) == "ok") {
      EXPECT_EQ(got, (core::schema::MitParam{c.kp, c.kd})) << c.expr;
    }
  }
  // The items 'a' and None fail to convert and end in another error; a Python error left pending
  // from them would surface in a later, unrelated call.
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(ExtArgs, JointCommandLists) {
  struct Case {
    const char* expr;
    const char* outcome;
    std::size_t count;
  };
  // The length is not judged here: 0, 3 and 20 are accepted. An object array works like a list,
  // but a tuple does not stand in for a JointCommand, unlike the pair taken for a MitParam.
  const Case cases[] = {
      {"[kivo_sdk.JointCommand(0.0, 0.0, 0.0)] * 20", "ok", 20},
      {"[]", "ok", 0},
      {"np.array([kivo_sdk.JointCommand(1.0, 2.0, 3.0)] * 3, dtype=object)", "ok", 3},
      {"[(0.0, 0.0, 0.0)] * 20",
       "TypeError: argument 'joints': 'tuple' object cannot be cast as 'JointCommand'", 0},
      {"'abc'", "TypeError: argument 'joints': Can't extract `str` to `Vec`", 0},
      {"5", "TypeError: argument 'joints': 'int' object cannot be cast as 'Sequence'", 0},
  };
  for (const auto& c : cases) {
    std::vector<core::schema::JointCommand> got;
    EXPECT_EQ(outcome([&] { got = joint_command_from_py(eval(c.expr)); }), c.outcome) << c.expr;
    EXPECT_EQ(got.size(), c.count) << c.expr;
  }
  auto got = joint_command_from_py(
      eval("[kivo_sdk.JointCommand(1.5, -2.0, 0.25), kivo_sdk.JointCommand(0, 0, 1)]"));
  // The first command has a different number in each field, so swapped fields would show; the
  // integers of the second become floats.
  EXPECT_EQ(got, (std::vector<core::schema::JointCommand>{{1.5f, -2.0f, 0.25f}, {0, 0, 1}}));
}

}  // namespace
}  // namespace kivo::python
