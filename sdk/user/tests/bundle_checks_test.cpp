#include "sdk/user/bundle_checks.hpp"

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "base/testing/support.hpp"
#include "sdk/user/tests/bundle_test_support.hpp"

namespace kivo::sdk::bundle {
namespace {

namespace t = testing;

std::string message(const SdkError& e) { return e.message(); }

TEST(BundleChecks, PathSegments) {
  for (std::string_view ok : {"SN-01", "run_20250101", "a.b", "\xc3\xa9t\xc3\xa9", "..."}) {
    EXPECT_TRUE(user::validate_path_segment(ok)) << ok;
  }
  struct Case {
    std::string segment;
    const char* shown;
  };
  const Case refused[] = {
      {"", R"("")"},          {".", R"(".")"},           {"..", R"("..")"},
      {"a/b", R"("a/b")"},    {"a\\b", R"("a\\b")"},    {"a\tb", R"("a\tb")"},
      {"a\x7f", R"("a\u{7f}")"}, {"a\xc2\x85", R"("a\u{85}")"}, {std::string("a\0b", 3), R"("a\0b")"},
      {"\xff", R"("\xff")"},
  };
  for (const Case& c : refused) {
    auto r = user::validate_path_segment(c.segment);
    ASSERT_FALSE(r) << c.shown;
    EXPECT_EQ(message(r.error()), std::string("Invalid data: unsafe path segment: ") + c.shown);
  }
}

TEST(BundleChecks, EntryNames) {
  struct Case {
    std::string name;
    const char* normalised;  // null: refused
  };
  const Case cases[] = {
      {"./devices/x", "devices/x"}, {"devices//x/./y", "devices/x/y"}, {".", ""},
      {"./", ""},                   {"", ""},                          {"a\\b", "a\\b"},
      {"user/", "user"},            {"a/../b", nullptr},               {"/etc/passwd", nullptr},
      {"..", nullptr},              {std::string("user/a\0b", 8), nullptr},
  };
  for (const Case& c : cases) {
    auto r = safe_entry_path(c.name);
    if (c.normalised) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->string(), c.normalised);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(message(r.error()), "Invalid data: unsafe zip entry: " + c.name);
    }
  }
}

TEST(BundleChecks, HandModelEntries) {
  EXPECT_EQ(hand_model_entry_name(Handedness::Left), "user/hand-models/left_hand.urdf");
  EXPECT_EQ(hand_model_component_name(Handedness::Right), "hand_model.right");
  auto ok = check_hand_model_entry(Handedness::Left, "user/hand-models/./left_hand.urdf");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->string(), "user/hand-models/left_hand.urdf");
  auto wrong = check_hand_model_entry(Handedness::Left, "user/hand-models/right_hand.urdf");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(message(wrong.error()),
            "Invalid data: hand model path \"user/hand-models/right_hand.urdf\" does not match "
            "expected user/hand-models/left_hand.urdf");
}

TEST(BundleChecks, Digests) {
  kivo::testing::TempDir dir;
  fs::path file = dir.path() / "f";
  t::write_file(file, "abc");
  const std::string digest = base::sha256_hex(std::string_view("abc"));
  EXPECT_TRUE(verify_sha256(file, digest, "contact.npz"));
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto mismatch = verify_sha256(file, upper, "contact.npz");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(message(mismatch.error()),
            "Invalid data: contact.npz sha256 mismatch: " + digest + " != " + upper);
  auto missing = verify_sha256(dir.path() / "none", digest, "contact.npz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()),
            "Invalid data: bundle missing contact.npz: " + (dir.path() / "none").string());
  auto unreadable = sha256_file_hex(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(message(unreadable.error()),
            "Internal error: failed to read " + dir.path().string() + ": Is a directory");
}

TEST(BundleChecks, CompleteRuns) {
  const std::vector<std::string> all{"x/step1_a.bag", "x/step2_a.bag", "x/step3_a.bag",
                                     "x/step4_b.bag", "x/notes.bag"};
  struct Case {
    const char* run;
    std::vector<std::string> bags;
    bool complete;
  };
  const Case cases[] = {
      {"run_1", all, true},
      {"run_1.partial", all, false},
      {"calib_1", all, false},
      {"run_1", {"step1_a.bag", "step2_a.bag", "step3_a.bag", "notes.bag"}, false},
      {"run_1", {"step1_a.bag", "step2_a.bag", "step3_a.bag", "step4_a.bagx"}, false},
      {"run_1", {"step1_a.bag", "step2_a.bag", "step3_a.bag", "step4.bag"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_complete_run(c.run, c.bags), c.complete) << c.run << " " << c.bags.back();
  }
}

DeviceManifest device_with_bags(std::vector<std::string> paths) {
  DeviceManifest d;
  d.device_sn = "KG1A";
  for (auto& p : paths) d.bags.push_back({std::move(p), "", 0});
  return d;
}

TEST(BundleChecks, RunBagsBelongToTheirDeviceAndRun) {
  const fs::path staging = "/staging";
  auto run = [](int step) { return "devices/KG1A/tactile-runs/run_1/step" + std::to_string(step) + "_a.bag"; };
  auto bags = collect_run_bags(
      device_with_bags({run(1), "devices/KG1A/tactile-runs/run_0/step1_a.bag", run(2), run(3),
                        "./" + run(4)}),
      staging, "run_1");
  ASSERT_TRUE(bags) << message(bags.error());
  ASSERT_EQ(bags->size(), 4u);  // the other run's bag is skipped
  EXPECT_EQ((*bags)[3], (RunBag{staging / run(4), "step4_a.bag"}));

  struct Case {
    std::vector<std::string> paths;
    const char* error;
  };
  const Case cases[] = {
      {{"user/x.bag"}, "Internal error: bag path is outside devices/: user/x.bag"},
      {{"devices/KG1B/tactile-runs/run_9/a.bag"},
       "Internal error: bag path does not belong to glove KG1A: devices/KG1B/tactile-runs/run_9/a.bag"},
      {{"devices/KG1A/runs/run_1/a.bag"},
       "Internal error: bag path is outside tactile-runs: devices/KG1A/runs/run_1/a.bag"},
      {{"devices/KG1A/tactile-runs"},
       "Invalid data: bag path does not belong to run run_1: devices/KG1A/tactile-runs"},
      {{"devices/KG1A/tactile-runs/run_1"},
       "Invalid data: bag path has no filename: devices/KG1A/tactile-runs/run_1"},
      {{"devices/KG1A/tactile-runs/run_1/a/b.bag"},
       "Invalid data: bag path is too deep: devices/KG1A/tactile-runs/run_1/a/b.bag"},
      {{"devices/KG1A/tactile-runs/run_0/a.bag"},
       "Internal error: present tactile run run_1 has no bag files"},
      {{run(1), run(1)}, "Internal error: duplicate bag filename in run run_1: step1_a.bag"},
      {{run(1), run(2), run(3)},
       "Internal error: present tactile run run_1 is incomplete: expected one bag per motion "
       "step (step1..step4)"},
      {{"devices/../x"}, "Invalid data: unsafe zip entry: devices/../x"},
  };
  for (const Case& c : cases) {
    auto r = collect_run_bags(device_with_bags(c.paths), staging, "run_1");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(message(r.error()), c.error);
  }
}

class BagContract : public ::testing::Test {
 protected:
  std::string bag(std::vector<std::string> options) {
    fs::path p = dir_.path() / "b.bag";
    t::write_bag(p, std::move(options));
    return t::read_file(p);
  }
  /// The contract check, its error as text (always of the bag contract's kind).
  static std::expected<std::uint32_t, std::string> check(const std::string& bytes) {
    auto r = check_bag_contract(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (r) return *r;
    EXPECT_EQ(r.error().kind(), user::UserDataError::Kind::BagContract);
    return std::unexpected(r.error().message());
  }
  kivo::testing::TempDir dir_;
};

TEST_F(BagContract, FrameCountsOfGoodBags) {
  struct Case {
    std::vector<std::string> options;
    std::uint32_t frames;
  };
  const Case cases[] = {{{"--frames", "3"}, 3}, {{"--frames", "0"}, 0},
                        {{"--frames", "2", "--extra", "17"}, 2}};
  for (const Case& c : cases) {
    auto r = check(bag(c.options));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.frames);
  }
}

TEST_F(BagContract, BrokenContracts) {
  struct Case {
    std::vector<std::string> options;
    const char* error;
  };
  const Case cases[] = {
      {{"--schema", "other\t"}, "bag schema \"other\\t\" != kivohand_nc"},
      {{"--rows", "31", "--cols", "24"}, "bag tactile dims 31x24 != expected 24x31"},
      {{"--frames", "2", "--t", "1"}, "bag t len 1 != frames 2"},
      {{"--frames", "2", "--qpos", "39"}, "bag qpos len 39 != frames*20 = 40"},
      {{"--frames", "2", "--pressure", "1489"}, "bag pressure len 1489 != frames*744 = 1488"},
  };
  for (const Case& c : cases) {
    auto r = check(bag(c.options));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(BagContract, DecodingIsBoundsCheckedWithoutWrapping) {
  const std::string good = bag({"--frames", "1"});
  auto patch_u64 = [&](std::size_t at, std::uint64_t v) {
    std::string b = good;
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    return b;
  };
  // Four texts (8 + 11, 8 + 5, 8 + 4, 8 + 10 bytes), then frames, rows, cols.
  const std::size_t t_count = 62 + 4 + 2 + 2;
  const std::size_t qpos_count = t_count + 8 + 8;
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  std::string bad_utf8 = good;
  bad_utf8[8 + 11 + 8] = '\xff';
  const Case cases[] = {
      {"every cut", "", nullptr},
      {"a sequence count of 2^62", patch_u64(t_count, 1ull << 62),
       "bag decode failed: sequence of 4611686018427387904 elements at byte 70 overruns the input"},
      {"a count whose byte size wraps", patch_u64(qpos_count, (1ull << 61) + 1),
       "bag decode failed: sequence of 2305843009213693953 elements at byte 86 overruns the input"},
      {"a text length past the end", patch_u64(0, ~0ull),
       "bag decode failed: text length 18446744073709551615 at byte 0 overruns the input"},
      {"invalid UTF-8 in an unchecked text", bad_utf8,
       "bag decode failed: text at byte 19 is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error == nullptr) {
      // Every prefix short of the last field's end fails to decode.
      for (std::size_t n = 0; n < good.size(); n += n + 1 < good.size() - 8 ? 7 : 1) {
        auto r = check(good.substr(0, n));
        ASSERT_FALSE(r) << n;
        EXPECT_TRUE(r.error().starts_with("bag decode failed: ")) << r.error();
      }
      continue;
    }
    auto r = check(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace kivo::sdk::bundle
