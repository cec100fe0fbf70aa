#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "telvar/api/calibrate_error.hpp"
#include "telvar/api/urdf_edit.hpp"
#include "telvar/api/urdf_mirror.hpp"

namespace kivo::telvar::api {
namespace {

std::string robot(const std::string& name, const std::string& body) {
  return "<robot name=\"" + name + "\">\n" + body + "</robot>";
}

TEST(MirrorUrdf, EdgeCases) {
  const struct {
    const char* name;
    std::string input;
    std::string want;  // the mirrored text, or the error message
    bool fails = false;
  } cases[] = {
      {"no origins: only the robot name changes", robot("right_hand", "  <link name=\"a\" />\n"),
       robot("left_hand", "  <link name=\"a\" />\n")},
      {"full origin without a blank before />",
       robot("right_hand", "<origin xyz=\"0.01 0.02 0.03\" rpy=\"0.1 0.2 0.3\"/>"),
       robot("left_hand",
             "<origin xyz=\"0.0100000000 -0.0200000000 0.0300000000\" rpy=\"-0.1000000000 "
             "0.2000000000 -0.3000000000\" />")},
      {"mirrored zeros carry no minus sign", robot("left_hand", "<origin xyz=\"0 0 0\" />"),
       robot("right_hand", "<origin xyz=\"0.0000000000 0.0000000000 0.0000000000\" />")},
      {"rpy before xyz stays as written",
       robot("right_hand", "<origin rpy=\"0.1 0.2 0.3\" xyz=\"1 2 3\" />"),
       robot("left_hand", "<origin rpy=\"0.1 0.2 0.3\" xyz=\"1 2 3\" />")},
      {"further attribute or not self-closing stays",
       robot("right_hand", "<origin xyz=\"1 2 3\" rpy=\"0 0 0\" a=\"b\" /><origin xyz=\"1 2 3\">"),
       robot("left_hand", "<origin xyz=\"1 2 3\" rpy=\"0 0 0\" a=\"b\" /><origin xyz=\"1 2 3\">")},
      {"tabs, newlines and Unicode blanks still match",
       robot("right_hand", "<origin\t\nxyz=\"1\u00a02 3\"\n rpy=\"0 0\u20030\"\t/>"),
       robot("left_hand",
             "<origin xyz=\"1.0000000000 -2.0000000000 3.0000000000\" rpy=\"0.0000000000 "
             "0.0000000000 0.0000000000\" />")},
      {"two numbers in a position", robot("right_hand", "<origin xyz=\"1 2\" rpy=\"0 0 0\" />"),
       "expected 3 components, got 2: \"1 2\"", true},
      {"a letter in a position", robot("right_hand", "<origin xyz=\"1 y 3\" />"),
       "parse \"y\": invalid float literal", true},
      {"the angles are read when the position is good",
       robot("right_hand", "<origin xyz=\"1 2 3\" rpy=\"0 0\" />"),
       "expected 3 components, got 2: \"0 0\"", true},
      {"the position's message wins over the angles'",
       robot("right_hand", "<origin xyz=\"1 q 3\" rpy=\"0 0\" />"), "parse \"q\": invalid float literal",
       true},
      {"the first bad origin's message wins",
       robot("right_hand",
             "<origin xyz=\"1 2 3\" rpy=\"0 0 0\" /><origin xyz=\"a 2 3\" rpy=\"0 0 0\" />"
             "<origin xyz=\"1 2 3\" /><origin xyz=\"1 b 3\" rpy=\"0 0 0\" />"),
       "parse \"a\": invalid float literal", true},
      {"a bad position-only origin fails in the second pass",
       robot("right_hand", "<origin xyz=\"1 2 3\" rpy=\"0 0 0\" /><origin xyz=\"1 2 3 4\" />"),
       "expected 3 components, got 4: \"1 2 3 4\"", true},
      {"only the first left_hand robot is renamed",
       "<robot name=\"left_hand\"><robot name=\"left_hand\">",
       "<robot name=\"right_hand\"><robot name=\"left_hand\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = mirror::mirror_urdf_y(c.input);
    if (c.fails) {
      ASSERT_FALSE(out.has_value()) << *out;
      EXPECT_EQ(out.error(), c.want);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(*out, c.want);
    }
  }
}

TEST(MirrorUrdf, TwiceGivesTheFirstNameAndValuesBack) {
  const std::string input = robot(
      "right_hand", "  <origin xyz=\"0.0125 -0.5 3\" rpy=\"0.25 -1 2\" />\n  <origin xyz=\"1 2 3\" />\n");
  auto once = mirror::mirror_urdf_y(input);
  ASSERT_TRUE(once.has_value());
  auto twice = mirror::mirror_urdf_y(*once);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, robot("right_hand",
                          "  <origin xyz=\"0.0125000000 -0.5000000000 3.0000000000\" "
                          "rpy=\"0.2500000000 -1.0000000000 2.0000000000\" />\n"
                          "  <origin xyz=\"1.0000000000 2.0000000000 3.0000000000\" />\n"));
}

TEST(UrdfNumbers, ParseAndFormat) {
  const struct {
    const char* text;
    std::string want;  // formatted triple, or the error
  } cases[] = {
      {"1 2 3", "1.0000000000 2.0000000000 3.0000000000"},
      {"  -1.5e-3\t+2.\n.25  ", "-0.0015000000 2.0000000000 0.2500000000"},
      {"1\u20282\u30003", "1.0000000000 2.0000000000 3.0000000000"},
      {"", "expected 3 components, got 0: \"\""},
      {"1 2 3 4", "expected 3 components, got 4: \"1 2 3 4\""},
      {"1 \"2 3", "parse \"\\\"2\": invalid float literal"},
      {"1 2 0x3", "parse \"0x3\": invalid float literal"},
      {"1 2 1e", "parse \"1e\": invalid float literal"},
      {"1 . 3", "parse \".\": invalid float literal"},
      {"1 nan(1) 3", "parse \"nan(1)\": invalid float literal"},
      {"1e400 -1e400 1e-400", "inf -inf 0.0000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_vec3(c.text);
    EXPECT_EQ(v ? *format_vec3(*v) : v.error(), c.want);
  }
  auto special = parse_vec3("INF -Infinity NaN");
  ASSERT_TRUE(special.has_value());
  EXPECT_EQ((*special)[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ((*special)[1], -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan((*special)[2]));

  EXPECT_EQ(format_urdf_number(0.0125), "0.0125000000");
  EXPECT_EQ(format_urdf_number(-0.0), "0.0000000000");
  EXPECT_EQ(format_urdf_number(-1e-12), "-0.0000000000");
  EXPECT_EQ(format_vec3(std::nullopt), std::nullopt);
}

TEST(UrdfNumbers, RebuildOrigin) {
  xml::Reader reader("<origin rpy=\"0  0 1\" a=\"x\" xyz=\"9 9 9\"/><origin/>");
  auto full = reader.next();
  auto bare = reader.next();
  ASSERT_TRUE(full && *full && bare && *bare);
  const Triple xyz{0.01, -0.0, 2.0};
  const Triple rpy{0.5, 0.0, -0.25};
  EXPECT_EQ(rebuild_origin((*full)->tag, xyz, std::nullopt),
            "<origin xyz=\"0.0100000000 0.0000000000 2.0000000000\" rpy=\"0  0 1\" />");
  EXPECT_EQ(rebuild_origin((*full)->tag, std::nullopt, rpy),
            "<origin xyz=\"9 9 9\" rpy=\"0.5000000000 0.0000000000 -0.2500000000\" />");
  EXPECT_EQ(rebuild_origin((*full)->tag, std::nullopt, std::nullopt),
            "<origin xyz=\"9 9 9\" rpy=\"0  0 1\" />");
  EXPECT_EQ(rebuild_origin((*bare)->tag, std::nullopt, std::nullopt),
            "<origin xyz=\"0 0 0\" rpy=\"0 0 0\" />");
}

TEST(CalibrateErrorText, EveryVariant) {
  const struct {
    CalibrateError error;
    const char* text;
  } cases[] = {
      {CalibrateError::missing_pose("four_finger_bend_90"),
       "missing required pose: four_finger_bend_90"},
      {CalibrateError::no_frames("flat_open"), "pose 'flat_open' has no frames"},
      {CalibrateError::finger_count("pinch_middle", 0, 5, 4),
       "pose 'pinch_middle' frame 0: expected 5 fingers, got 4"},
      {CalibrateError::config("skeleton_init", "failed to parse skeleton JSON string"),
       "config error during skeleton_init"},
      {CalibrateError::io_error("tempfile create", "Permission denied"),
       "io error during tempfile create"},
      {CalibrateError::urdf_reroot(UrdfEditError::parse("bad")), "urdf reroot failed"},
      {CalibrateError::urdf_mirror("expected 3 components, got 2: \"1 2\""),
       "urdf y-mirror failed"},
      {CalibrateError::urdf_generation("XML parse error: x"),
       "urdf generation failed: XML parse error: x"},
      {CalibrateError::optimize("InvalidArgs", 12.345678),
       "optimization failed: NLopt code InvalidArgs, final cost = 12.3457"},
      {CalibrateError::optimize("Failure", std::nan("")),
       "optimization failed: NLopt code Failure, final cost = NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  // Causes stay in the value.
  EXPECT_EQ(CalibrateError::urdf_reroot(UrdfEditError::parse("bad")).urdf->reason, "bad");
  EXPECT_EQ(CalibrateError::urdf_mirror("m").source, "m");
}

}  // namespace
}  // namespace kivo::telvar::api
