// Contact model files: where they are found, what they must hold, how a
// broken or hostile file is refused, and the reload watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "core/frame/device_kind.hpp"
#include "sdk/algorithms/contact_baseline.hpp"
#include "sdk/algorithms/npy.hpp"
#include "sdk/algorithms/tests/contact_fixture.hpp"
#include "sdk/params/param_store.hpp"

namespace kivo::sdk::algorithms::contact_baseline {
namespace {

using algorithms::testing::write_contact_model;
namespace fs = std::filesystem;

constexpr std::string_view kResidualTarget =
    "kivo_sdk::devices::kivo_glove::handlers::tactile_residual";
constexpr std::string_view kBinaryTarget = "kivo_sdk::devices::kivo_glove::handlers::tactile_binary";
constexpr std::string_view kSn = "GLV1-CONTACT-01";

// The INCOMPATIBLE line's error text, or "" when none was logged.
std::string incompatible_error(const log::ScopedCapture& capture, std::string_view target) {
  for (const auto& r : capture.records()) {
    if (r.level != log::Level::Error || r.target != target) continue;
    const std::string& m = r.message;
    const auto from = m.find(": Internal error: ");
    const auto to = m.find("; expected 744-dim (24x31). Fail-closed: NOT publishing ");
    if (from == std::string::npos || to == std::string::npos) continue;
    return m.substr(from + 2, to - from - 2);
  }
  return "";
}

void set_mtime(const fs::path& p, std::int64_t sec, std::int64_t nsec = 0) {
  const timespec ts[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

class ContactModelTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "model"; }
  kivo::testing::TempDir tmp_{"kivo-contact"};
  log::ScopedCapture capture_;
};

TEST_F(ContactModelTest, NoModelGivesTheDefaultsSilently) {
  // No directory, a relative one, one with only the archive.
  write_contact_model(dir(), {"--only", "npz"});
  for (const std::optional<fs::path>& d :
       {std::optional<fs::path>{}, std::optional<fs::path>{"model"}, std::optional<fs::path>{""},
        std::optional<fs::path>{dir()}, std::optional<fs::path>{tmp_.path() / "absent"}}) {
    SCOPED_TRACE(d ? d->string() : "none");
    auto m = load_safetensors(d, kSn);
    EXPECT_FALSE(m.fail_closed);
    EXPECT_EQ(m.value.calibration.z_threshold.size(), 744u);
    EXPECT_TRUE(std::isinf(m.value.calibration.z_threshold[0]));
    EXPECT_EQ(m.value.calibration.valid_mask, std::vector<std::uint8_t>(744, 0));
    EXPECT_EQ(m.value.calibration.state_std, std::vector<double>(40, 1.0));
    EXPECT_EQ(m.value.weights->mu_head_weight.size(), 744u * 256u);
    auto c = load_calibration(d, kSn);
    EXPECT_FALSE(c.fail_closed);
    EXPECT_TRUE(std::isinf(c.value.z_threshold[743]));
  }
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(ContactModelTest, AnArchiveNewerThanTheWeightsIsSkipped) {
  write_contact_model(dir(), {"--z", "0.5"});
  set_mtime(dir() / "contact.safetensors", 1'700'000'000);
  set_mtime(dir() / "contact.npz", 1'700'000'001);
  auto m = load_safetensors(dir(), kSn);
  EXPECT_FALSE(m.fail_closed);
  EXPECT_TRUE(std::isinf(m.value.calibration.z_threshold[0]));
  auto c = load_calibration(dir(), kSn);
  EXPECT_TRUE(std::isinf(c.value.z_threshold[0]));
  const std::string path = (dir() / "contact.safetensors").string();
  EXPECT_EQ(capture_.find("contact_baseline: npz newer than weights at " + path +
                              " (interrupted publish?); skipping load",
                          kTarget)
                .size(),
            1u);
  EXPECT_EQ(capture_.find("skipping calibration load", kTarget).size(), 1u);

  // Same time to the nanosecond: loads.
  set_mtime(dir() / "contact.npz", 1'700'000'000);
  m = load_safetensors(dir(), kSn);
  EXPECT_FALSE(m.fail_closed);
  EXPECT_EQ(m.value.calibration.z_threshold[0], 0.5F);
  EXPECT_EQ(capture_.find("contact_baseline: loaded trained model from " + path, kTarget).size(),
            1u);
}

TEST_F(ContactModelTest, GoodFilesLoadInEveryStoredForm) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases{
      {"stored", {}},
      {"deflated", {"--compressed"}},
      {"big-endian", {"--big-endian"}},
      {"big-endian deflated", {"--big-endian", "--compressed"}},
      {"grid thresholds", {"--field", "z_threshold=grid"}},
      {"extra entries", {"--npz", "extra"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    std::vector<std::string> args{"--z", "0.75", "--bias", "0.125", "--scale", "1.5", "--mu",
                                  "0.5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    write_contact_model(dir(), args);
    auto m = load_safetensors(dir(), kSn);
    ASSERT_FALSE(m.fail_closed) << incompatible_error(capture_, kResidualTarget);
    const ContactCalibration& cal = m.value.calibration;
    EXPECT_EQ(cal.z_threshold, std::vector<float>(744, 0.75F));
    EXPECT_EQ(cal.valid_mask, std::vector<std::uint8_t>(744, 1));
    EXPECT_EQ(cal.state_mean, std::vector<double>(40, 0.0));
    EXPECT_EQ(cal.state_std, std::vector<double>(40, 1.0));
    EXPECT_EQ(cal.bias_offset, std::vector<float>(744, 0.125F));
    EXPECT_EQ(cal.thr_scale_user, 1.5F);
    EXPECT_EQ(m.value.weights->mu_head_bias, std::vector<float>(744, 0.5F));
    EXPECT_EQ(m.value.weights->fc2_weight.size(), 256u * 256u);
  }
}

TEST_F(ContactModelTest, OptionalFieldsAndTheScaleClamp) {
  struct Case {
    std::vector<std::string> args;
    float scale;
    float bias0;
  };
  const std::vector<Case> cases{
      {{"--drop", "thr_scale_user", "--drop", "bias_offset", "--bias", "0.3"}, 1.0F, 0.0F},
      {{"--field", "thr_scale_user=5.0"}, 2.0F, 0.0F},
      {{"--field", "thr_scale_user=0.1"}, 0.3F, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    fs::remove_all(dir());
    write_contact_model(dir(), c.args);
    auto cal = load_calibration(dir(), kSn);
    ASSERT_FALSE(cal.fail_closed) << incompatible_error(capture_, kBinaryTarget);
    EXPECT_EQ(cal.value.thr_scale_user, c.scale);
    EXPECT_EQ(cal.value.bias_offset, std::vector<float>(744, c.bias0));
  }
}

// Every refused file: the INCOMPATIBLE line with this error, the defaults,
// fail-closed. Texts that end in a reader's own description are prefixes.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::string error;
  bool prefix = false;
};

void expect_refused(const log::ScopedCapture& capture, const fs::path& dir, const Refusal& c) {
  SCOPED_TRACE(c.name);
  fs::remove_all(dir);
  write_contact_model(dir, c.args);
  auto m = load_safetensors(dir, kSn);
  EXPECT_TRUE(m.fail_closed);
  EXPECT_TRUE(std::isinf(m.value.calibration.z_threshold[0]));
  EXPECT_EQ(m.value.weights->mu_head_bias, std::vector<float>(744, 0.0F));
  const std::string got = incompatible_error(capture, kResidualTarget);
  const std::string want = "Internal error: " + c.error;
  if (c.prefix) {
    EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

TEST_F(ContactModelTest, BrokenFilesFailClosedWithTheirReason) {
  const std::vector<Refusal> cases{
      {"thresholds as f8", {"--field", "z_threshold=f8"}, "npz field z_threshold: as f32: ", true},
      {"scale as f8", {"--field", "thr_scale_user=f8"}, "npz field thr_scale_user: as f32 scalar: ",
       true},
      {"scale pair", {"--field", "thr_scale_user=1.0,2.0"},
       "npz field thr_scale_user: expected scalar (len 1), got len 2"},
      {"scale NaN", {"--field", "thr_scale_user=nan"},
       "npz field thr_scale_user: non-finite scalar NaN"},
      {"scale inf", {"--field", "thr_scale_user=inf"},
       "npz field thr_scale_user: non-finite scalar inf"},
      {"mask as booleans", {"--field", "valid_mask=bool"}, "npz field valid_mask: as u8: ", true},
      {"768 thresholds", {"--field", "z_threshold=len768"},
       "contact_baseline: z_threshold length 768 != 744"},
      {"mean as f4", {"--field", "state_mean=f4"}, "npz field state_mean: as f64: ", true},
      {"41 std values", {"--field", "state_std=len41"},
       "contact_baseline: state_std length 41 != 40"},
      {"743 biases", {"--field", "bias_offset=len743"},
       "contact_baseline: bias_offset length 743 != 744"},
      {"no mask", {"--drop", "valid_mask"}, "npz field valid_mask: missing"},
      {"no thresholds", {"--drop", "z_threshold", "--compressed"}, "npz field z_threshold: missing"},
      {"no archive", {"--npz", "garbage"}, "contact_baseline: open NPZ: ", true},
      {"transposed fc1", {"--tensor", "fc1.weight=transposed"},
       "baseline_mlp_fast: tensor fc1.weight shape [40, 256] != expected [256, 40]"},
      {"bf16 fc1", {"--tensor", "fc1.weight=bf16"},
       "baseline_mlp_fast: tensor fc1.weight dtype BF16 != F32"},
      {"odd bytes", {"--tensor", "fc2.bias=odd"},
       "baseline_mlp_fast: tensor fc2.bias byte length 1023 not divisible by 4"},
      {"missing tensor", {"--tensor", "log_sigma_head.bias=missing"},
       "baseline_mlp_fast: tensor log_sigma_head.bias: ", true},
      {"not safetensors", {"--safetensors", "garbage"}, "baseline_mlp_fast: parse safetensors: ",
       true},
      // The archive is checked first.
      {"both broken", {"--safetensors", "garbage", "--npz", "garbage"},
       "contact_baseline: open NPZ: ", true},
  };
  for (const Refusal& c : cases) {
    capture_.clear();
    expect_refused(capture_, dir(), c);
  }
}

TEST_F(ContactModelTest, HostileFilesAreRefusedBeforeAnythingIsRead) {
  const std::vector<Refusal> cases{
      {"npy count overflows", {"--field", "z_threshold=overflow"},
       "npz field z_threshold: open: shape element count overflows"},
      {"npy data short", {"--field", "state_mean=short", "--compressed"},
       "npz field state_mean: open: 316 data bytes for 40 elements of 8 bytes"},
      {"npy data long", {"--field", "valid_mask=long"},
       "npz field valid_mask: open: 748 data bytes for 744 elements of 1 bytes"},
      {"entry inflates past 64 MiB", {"--npz", "bomb"}, "npz field z_threshold: open: ", true},
      {"header length beyond the file", {"--safetensors", "huge-header"},
       "baseline_mlp_fast: parse safetensors: header length 4611686018427387904 beyond the file's",
       true},
      {"offsets reversed", {"--tensor", "fc1.bias=reversed"},
       "baseline_mlp_fast: parse safetensors: tensor 'fc1.bias': data_offsets ", true},
      {"offsets outside", {"--tensor", "mu_head.weight=outside"},
       "baseline_mlp_fast: parse safetensors: tensor 'mu_head.weight': data_offsets ", true},
      {"fewer floats than the shape", {"--tensor", "mu_head.weight=short"},
       "baseline_mlp_fast: tensor mu_head.weight: 761852 data bytes for 190464 elements of 4 bytes"},
      {"deeply nested header", {"--safetensors", "deep"}, "baseline_mlp_fast: parse safetensors: ",
       true},
  };
  for (const Refusal& c : cases) {
    capture_.clear();
    expect_refused(capture_, dir(), c);
  }
}

TEST_F(ContactModelTest, FilesOver64MiBAreNotRead) {
  write_contact_model(dir());
  const fs::path weights = dir() / "contact.safetensors";
  fs::resize_file(weights, kMaxFileBytes + 1);  // sparse: costs no disk
  set_mtime(weights, 1'700'000'000);
  set_mtime(dir() / "contact.npz", 1'700'000'000);
  auto m = load_safetensors(dir(), kSn);
  EXPECT_TRUE(m.fail_closed);
  EXPECT_EQ(incompatible_error(capture_, kResidualTarget),
            "Internal error: read " + weights.string() + ": larger than 67108864 bytes");
}

TEST(NpyTest, ReadsOnlyItsOwnType) {
  // '<f4' [1.5, -2], '>f4' the same, '|b1' booleans.
  auto header = [](std::string descr, std::string shape) {
    std::string text = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape +
                       ", }";
    text.resize(117, ' ');
    text += '\n';
    std::string out = "\x93NUMPY\x01";
    out += '\0';
    out += static_cast<char>(text.size());
    out += '\0';
    return out + text;
  };
  auto bytes = [](const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  const std::string le = header("<f4", "(2,)") + std::string("\x00\x00\xc0\x3f\x00\x00\x00\xc0", 8);
  const std::string be = header(">f4", "(2,)") + std::string("\x3f\xc0\x00\x00\xc0\x00\x00\x00", 8);
  for (const std::string& s : {le, be}) {
    const auto raw = bytes(s);
    auto a = npy::parse(raw);
    ASSERT_TRUE(a) << a.error().message();
    auto v = npy::as_f32(*a);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, (std::vector<float>{1.5F, -2.0F}));
    EXPECT_FALSE(npy::as_f64(*a));
    EXPECT_FALSE(npy::as_u8(*a));
  }
  const auto flags = bytes(header("|b1", "(3,)") + std::string("\x01\x00\x01", 3));
  auto b = npy::parse(flags);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(npy::as_u8(*b).error().message(), "stored as '|b1'");
  // Every cut of a valid array is an error, never a read past the end.
  const auto raw = bytes(le);
  for (std::size_t n = 0; n < raw.size(); ++n) {
    EXPECT_FALSE(npy::parse(std::span(raw).first(n))) << n;
  }
}

TEST(ModelWatchTest, ChecksOnEveryThirtiethPollAndSeesNewWeightsOrAnotherUser) {
  kivo::testing::TempHome home;
  auto shared_store = std::make_shared<SdkParamStore>(
      "GLV1-WATCH-001", kind_code(core::frame::DeviceKind::Glove), "watch-user", ParamTable{});
  const SdkParamStore& store = *shared_store;
  const auto dir = model_dir(store);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(dir->filename(), "model");
  EXPECT_EQ(dir->parent_path().filename(), "GLV1-WATCH-001");
  ModelWatch watch = new_watch(dir);
  EXPECT_FALSE(watch.weights_time);

  // Unchanged: nothing on the 30th.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(poll_model_change(watch, store)) << i;
  write_contact_model(*dir);
  for (int i = 1; i < 30; ++i) EXPECT_FALSE(poll_model_change(watch, store)) << i;
  auto change = poll_model_change(watch, store);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->dir, dir);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(poll_model_change(watch, store)) << i;

  // A rewritten archive alone is not seen; rewritten weights are.
  set_mtime(*dir / "contact.npz", 1'800'000'000);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(poll_model_change(watch, store)) << i;
  set_mtime(*dir / "contact.safetensors", 1'800'000'000, 1);
  for (int i = 1; i < 30; ++i) (void)poll_model_change(watch, store);
  EXPECT_TRUE(poll_model_change(watch, store));
  EXPECT_EQ(debug_dir(dir), "Some(\"" + dir->string() + "\")");

  // Another SDK user: another directory, seen at the next check.
  SdkParamStore::reload_for_user("other-user", {{shared_store, ParamTable{}}});
  for (int i = 1; i < 30; ++i) EXPECT_FALSE(poll_model_change(watch, store)) << i;
  change = poll_model_change(watch, store);
  ASSERT_TRUE(change);
  ASSERT_TRUE(change->dir);
  EXPECT_NE(change->dir, dir);
  EXPECT_EQ(change->dir, model_dir(store));
  EXPECT_NE(change->dir->string().find("other-user"), std::string::npos);
  EXPECT_EQ(debug_dir(std::nullopt), "None");
}

}  // namespace
}  // namespace kivo::sdk::algorithms::contact_baseline
