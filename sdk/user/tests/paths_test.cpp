#include "sdk/user/paths.hpp"

#include <gtest/gtest.h>

#include "sdk/params/param_file.hpp"
#include "sdk/params/tests/temp_home.hpp"
#include "sdk/user/user_operations.hpp"

namespace kivo::sdk::user {
namespace {

std::string error_of(const SdkResult<void>& r) { return r ? "ok" : r.error().message(); }

class UserPathsTest : public testing::TempHomeTest {};

TEST_F(UserPathsTest, UserIdAndSerialRules) {
  const std::string id80(80, 'a');
  struct Case {
    std::string id;
    std::string text;  // "ok" or the message
  };
  const std::vector<Case> ids = {
      {"", "ok"},
      {id80, "ok"},
      {"u_0123-ABC.z", "ok"},
      {id80 + "a", "Internal error: invalid SDK user id for storage: \"" + id80 + "a\""},
      {".", "Internal error: invalid SDK user id for storage: \".\""},
      {"..", "Internal error: invalid SDK user id for storage: \"..\""},
      {"a b", "Internal error: invalid SDK user id for storage: \"a b\""},
      {"é", "Internal error: invalid SDK user id for storage: \"é\""},
      {"a/b", "Internal error: invalid SDK user id for storage: \"a/b\""},
      {"a\\b", "Internal error: invalid SDK user id for storage: \"a\\\\b\""},
      {"a\tb\"\x1b", "Internal error: invalid SDK user id for storage: \"a\\tb\\\"\\u{1b}\""},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(error_of(validate_user_id(c.id)), c.text);
  }
  const std::string sn_text = "; expected a non-empty safe device serial name";
  const std::vector<Case> serials = {
      {"", "Internal error: invalid device serial number ''" + sn_text},
      {std::string(64, 'S'), "ok"},
      {std::string(65, 'S'), "Internal error: invalid device serial number '" + std::string(65, 'S') + "'" + sn_text},
      {"..", "Internal error: invalid device serial number '..'" + sn_text},
      {"a/b", "Internal error: invalid device serial number 'a/b'" + sn_text},
  };
  for (const auto& c : serials) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(error_of(validate_device_sn(c.id)), c.text);
  }
}

TEST_F(UserPathsTest, LayoutOfDefaultAndNamedUsers) {
  const auto root = sdk_root();
  EXPECT_EQ(sdk_root_dir(), root);
  EXPECT_EQ(registry_path(), root / "users/registry.toml");
  EXPECT_EQ(user_base_dir(""), root);
  EXPECT_EQ(user_base_dir("bob"), root / "users/bob");
  EXPECT_EQ(hand_model_path("", Handedness::Left).value(), root / "models/left_hand.urdf");
  EXPECT_EQ(hand_model_path("bob", Handedness::Right).value(), root / "users/bob/models/right_hand.urdf");
  EXPECT_EQ(params::param_file_path("", "S1").value(), root / "params/S1.toml");
  EXPECT_EQ(params::param_file_path("bob", "S1").value(), root / "users/bob/params/S1.toml");
  EXPECT_EQ(tactile_dir_text("", "S").value(), (root / "tactile/S").string());
  EXPECT_EQ(tactile_run_dir_text("bob", "S").value(),
            (root / "users/bob/tactile/S/calibration-data").string());
  auto model = tactile_model_paths_map("", "S").value();
  EXPECT_EQ(model["dir"], (root / "tactile/S/model").string());
  EXPECT_EQ(model["safetensors"], model["dir"] + "/contact.safetensors");
  EXPECT_EQ(model["npz"], model["dir"] + "/contact.npz");
  // User id first, then serial.
  EXPECT_EQ(tactile_dir_text("..", "").error().message(),
            "Internal error: invalid SDK user id for storage: \"..\"");
  EXPECT_FALSE(tactile_dir_text("bob", "").has_value());
  EXPECT_FALSE(std::filesystem::exists(home_ / ".kivo"));

  ::unsetenv("HOME");  // falls back to the user database; never empty here
  EXPECT_FALSE(sdk_root_dir().empty());
  ::setenv("HOME", "", 1);
  EXPECT_NE(sdk_root_dir(), std::filesystem::path("/.kivo/sdk"));
}

TEST_F(UserPathsTest, HandModelFileTestsAndSides) {
  const auto models = sdk_root() / "users/bob/models";
  struct Case {
    std::filesystem::path path;
    bool managed;
    bool staged;
  };
  const std::vector<Case> cases = {
      {models / "left_hand.urdf", true, false},
      {models / "right_hand.urdf", true, false},
      {std::filesystem::path(models.string() + "//") / "left_hand.urdf", true, false},
      {models / "deeper/left_hand.urdf", false, false},
      {models / "my_hand_v2.urdf", false, true},
      {models / "my_hand_v2.URDF", false, false},
      {models / "hand.urdf", false, false},
      {sdk_root() / "models/my_hand.urdf", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_sdk_managed_hand_model("bob", c.path), c.managed);
    EXPECT_EQ(is_staged_hand_model_file("bob", c.path), c.staged);
  }
  EXPECT_FALSE(is_sdk_managed_hand_model("..", sdk_root() / "users/../models/left_hand.urdf"));
  EXPECT_TRUE(is_sdk_managed_hand_model("", sdk_root() / "models/right_hand.urdf"));

  EXPECT_EQ(hand_side_from_serial("ABCJ1"), Handedness::Left);
  EXPECT_EQ(hand_side_from_serial("ABCK"), Handedness::Right);
  EXPECT_EQ(hand_side_from_serial("ABC"), std::nullopt);
  EXPECT_EQ(hand_side_from_serial("ABCj1"), std::nullopt);
}

}  // namespace
}  // namespace kivo::sdk::user
