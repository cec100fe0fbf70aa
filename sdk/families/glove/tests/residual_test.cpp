// The tactile residual: the network's forward pass, one frame's arithmetic,
// and the handler around it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "sdk/algorithms/baseline_mlp_fast.hpp"
#include "sdk/algorithms/contact_baseline.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/handlers/hand_joint_angles.hpp"
#include "sdk/families/glove/handlers/tactile_residual.hpp"
#include "sdk/families/glove/handlers/tactile_shared.hpp"
#include "sdk/families/glove/handlers/values.hpp"
#include "sdk/families/glove/testing/hand_fk.hpp"
#include "sdk/families/glove/testing/handler_bed.hpp"
#include "sdk/algorithms/tests/contact_fixture.hpp"

namespace kivo::sdk::families::glove {
namespace {

using namespace std::chrono_literals;
namespace cb = algorithms::contact_baseline;
namespace mlp = algorithms::baseline_mlp_fast;
using core::schema::HandJointAngles;
using core::schema::TactileFrame;
using core::schema::TactileResidual;
using handlers::tactile_residual::ResidualCompute;
using log::Level;
using testing::HandlerBed;

constexpr std::string_view kTarget = handlers::tactile_residual::kTarget;
// All models built in memory here give a log-sigma head output of 0, where the softplus is ln 2 =
// 0.693. With the floor of 0.1 sigma is about 0.793, and the expected scores below divide by it.
const float kSigma0 = std::log(2.0F) + 0.1F;  // softplus(0) + floor

TEST(BaselineMlpTest, ForwardPassMatchesADoublePrecisionReference) {
  kivo::testing::TempDir tmp;
  algorithms::testing::write_contact_model(tmp.path(), {"--random", "7"});
  auto loaded = cb::load_safetensors(tmp.path(), "GLV1-MLP");
  // Checked before the weights are dereferenced, since the comparison below is worth something
  // only on a model that loaded.
  ASSERT_FALSE(loaded.fail_closed);
  const mlp::BaselineMlpWeights& w = *loaded.value.weights;
  std::vector<float> x(40);
  // Values between -2 and 2, of both signs and different from index to index, so that two inputs
  // taken in the wrong order would change the result.
  for (std::size_t i = 0; i < 40; ++i) x[i] = std::sin(0.7F * static_cast<float>(i)) * 2.0F;
  mlp::MlpScratch s;
  mlp::forward_into(w, x, s);

  // One dense layer in double precision. The matrix is row-major with one row per output, so entry
  // (r, c) sits at r * in.size() + c and `m` must hold b.size() * in.size() values. The sum starts
  // from the bias, and ReLU comes after it.
  auto layer = [](const std::vector<float>& m, const std::vector<float>& b,
                  const std::vector<double>& in, bool relu) {
    std::vector<double> out(b.size());
    for (std::size_t r = 0; r < b.size(); ++r) {
      double acc = b[r];
      for (std::size_t c = 0; c < in.size(); ++c) acc += double{m[r * in.size() + c]} * in[c];
      out[r] = relu ? std::max(acc, 0.0) : acc;
    }
    return out;
  };
  const std::vector<double> xd(x.begin(), x.end());
  const auto h1 = layer(w.fc1_weight, w.fc1_bias, xd, true);
  const auto h2 = layer(w.fc2_weight, w.fc2_bias, h1, true);
  // Both heads read the second hidden layer and go without ReLU, because a mean or a log sigma may
  // be negative.
  const auto mu = layer(w.mu_head_weight, w.mu_head_bias, h2, false);
  const auto ls = layer(w.log_sigma_head_weight, w.log_sigma_head_bias, h2, false);
  double worst = 0;
  for (std::size_t i = 0; i < 744; ++i) {
    // Softplus log(1 + e^x) in the form max(x, 0) + log1p(e^-|x|), whose exponent is never
    // positive. For x = 1000 it gives 1000, where exp(1000) would overflow a double.
    const double sigma = std::max(ls[i], 0.0) + std::log1p(std::exp(-std::abs(ls[i]))) + 0.1;
    worst = std::max({worst, std::abs(mu[i] - s.mu[i]), std::abs(sigma - s.sigma[i])});
  }
  // The tested pass returns floats and the reference doubles, so the worst of the 744 means and
  // sigmas may differ by rounding but not by more.
  EXPECT_LT(worst, 1e-5);
  EXPECT_GT(std::abs(mu[0]), 1e-3);  // the reference is not trivially zero
  // An input one value short of 40 is refused with an exception.
  EXPECT_THROW(mlp::forward_into(w, std::span(x).first(39), s), std::logic_error);
}

// A model made in memory: zero weights with head biases `mu` and 0.
cb::ContactModel model(float mu, float bias = 0.0F, std::uint8_t mask = 1, double rate_std = 1.0) {
  cb::ContactModel m = cb::default_model();
  // The weights are held through a shared pointer, so the mean is set in a copy and whatever the
  // default model points to stays as it was.
  auto w = std::make_shared<mlp::BaselineMlpWeights>(*m.weights);
  w->mu_head_bias.assign(744, mu);
  m.weights = w;
  m.calibration.valid_mask.assign(744, mask);
  m.calibration.bias_offset.assign(744, bias);
  // Inputs 20 to 39 are the joint rates. Only their standard deviation changes, so the angle
  // inputs 0 to 19 keep the default scaling.
  for (std::size_t i = 20; i < 40; ++i) m.calibration.state_std[i] = rate_std;
  return m;
}

HandJointAngles angles(double value, std::uint64_t ts = 1) {
  HandJointAngles a;
  a.header = {1, ts, "r_wrist"};
  a.fingers.resize(5);
  // Five fingers with four used angles make the 20 angle inputs. The fifth angle stays at 9.0 from
  // frame to frame, so its rate is 0: if it slipped into the last input, the check of input 39 in
  // the rates test would fail.
  for (auto& f : a.fingers) f.angles = {value, value, value, value, 9.0};
  return a;
}

TEST(ResidualComputeTest, OneFrame) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Taxel 0 stays at an ordinary 1.0; the next three take the negative, the NaN and the
  // below-the-mean case.
  std::vector<float> a(744, 1.0F);
  a[1] = -0.5F;
  a[2] = nan;
  a[3] = 0.2F;
  // 0.5 and 0.125 are exact in binary, which lets the checks below compare some results with plain
  // equality.
  ResidualCompute c(model(0.5F, 0.125F));
  c.compute(angles(0.1), 1'000'000, a);
  // residual = clamp(a - mu) - bias; score = max(r - bias, 0) / sigma.
  EXPECT_FLOAT_EQ(c.residual()[0], 0.5F - 0.125F);
  // Worked through: 1.0 - 0.5 = 0.5, less the bias 0.125 is 0.375, and over a sigma of 0.793 the
  // score is about 0.473. On a first frame there is no earlier value to smooth with.
  EXPECT_FLOAT_EQ(c.score()[0], (0.5F - 0.125F) / kSigma0);
  // The mark replaces the arithmetic: neither the mean nor the bias enters, and the size of the
  // negative reading is lost.
  EXPECT_EQ(c.residual()[1], -1.0F);  // negative reading
  EXPECT_EQ(c.score()[1], -1.0F);
  // A NaN counts as a residual of 0 before the bias comes off, so no NaN reaches the output.
  EXPECT_EQ(c.residual()[2], -0.125F);  // NaN reading
  // The residual keeps its sign at -0.425, while the score of the same taxel stops at 0.
  EXPECT_FLOAT_EQ(c.residual()[3], 0.2F - 0.5F - 0.125F);
  EXPECT_EQ(c.score()[3], 0.0F);
  // Rates are 0 on the first frame; angles enter as they are (mean 0, std 1).
  EXPECT_FLOAT_EQ(c.input()[0], 0.1F);
  EXPECT_EQ(c.input()[20], 0.0F);

  // The next frame smooths: e = 0.4 (r - b) + 0.6 e.
  std::vector<float> b(744, 0.5F);
  c.compute(angles(0.1), 1'010'000, b);
  // The reading now equals the mean, so r is 0 and e = 0.4 * -0.125 + 0.6 * 0.375 = 0.175, a score
  // of about 0.22. Without smoothing the score would have dropped to 0 at once.
  const float e = 0.4F * (0.0F - 0.125F) + 0.6F * (0.5F - 0.125F);
  EXPECT_FLOAT_EQ(c.score()[0], e / kSigma0);

  // Masked taxels publish 0 (or -1 for a negative reading).
  ResidualCompute masked(model(0.5F, 0.125F, 0));
  masked.compute(angles(0.1), 1'000'000, a);
  // The mask takes the bias away too: unmasked, taxel 0 gave 0.375 and the NaN taxel -0.125. The
  // mark for a negative reading outranks the mask.
  EXPECT_EQ(masked.residual()[0], 0.0F);
  EXPECT_EQ(masked.residual()[1], -1.0F);
  EXPECT_EQ(masked.residual()[2], 0.0F);

  // A mean beyond the clamp: 1.0 - clamp(3.5) = -1.0.
  ResidualCompute high(model(3.5F));
  high.compute(angles(0.1), 1'000'000, std::vector<float>(744, 1.0F));
  // Without a clamp the result would be -2.5. The -1.0 here is a computed residual that happens to
  // equal the negative-reading mark, as the reading itself is 1.0.
  EXPECT_EQ(high.residual()[0], -1.0F);
}

TEST(ResidualComputeTest, RatesAndHistory) {
  const std::vector<float> a(744, 1.0F);
  struct Case {
    const char* name;
    double q1, q2;
    std::uint64_t t1, t2;
    double rate_std;
    // The normalized rate expected in input 20 and, because all used joints move alike, in input
    // 39 as well.
    float x20;
  };
  // A rate is the angle difference over the time difference in seconds, the timestamps being
  // microseconds. In order: 0.5 / 1.0 = 0.5; 0.02 / 0.01 = 2.0; 0.8 / 0.01 = 80, limited to 50 and
  // divided by 20 = 2.5, where an unlimited rate would give 4.0; and 50 / 1 = 50, limited to 5 as
  // an input.
  const std::vector<Case> cases{
      {"same timestamp: dt 1.0", 0.1, 0.6, 1'000'000, 1'000'000, 1.0, 0.5F},
      {"10 ms apart", 0.1, 0.12, 1'000'000, 1'010'000, 1.0, 2.0F},
      {"rate 80 enters as 50", 0.1, 0.9, 1'000'000, 1'010'000, 20.0, 2.5F},
      {"input clamp 5", 0.1, 0.9, 1'000'000, 1'010'000, 1.0, 5.0F},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new object for each case, as history left from the case before would give the first frame
    // a rate.
    ResidualCompute c(model(0.0F, 0.0F, 1, k.rate_std));
    // This call only lays down the history; the rate under test comes from the second one.
    c.compute(angles(k.q1), k.t1, a);
    c.compute(angles(k.q2), k.t2, a);
    EXPECT_NEAR(c.input()[20], k.x20, 1e-4);
    EXPECT_NEAR(c.input()[39], k.x20, 1e-4);
  }
  // A fallback forgets the history: rates 0 and e = r - b again.
  ResidualCompute c(model(0.5F));
  c.compute(angles(0.1), 1'000'000, a);
  c.compute(angles(0.2), 1'010'000, a);
  std::vector<float> neg(744, 0.0F);
  neg[0] = -3.0F;
  // The path for a frame without usable joint angles: negative readings still become -1, the other
  // taxels 0, and no model output enters.
  c.fallback(neg);
  EXPECT_EQ(c.residual()[0], -1.0F);
  EXPECT_EQ(c.residual()[1], 0.0F);
  EXPECT_EQ(c.score()[0], -1.0F);
  // With the history kept, the rate would be 0.7 / 0.01 = 70 and input 20 would reach its limit of
  // 5. The smoothed value would be 0.4 * -0.5 + 0.6 * 0.5 = 0.1, a score above 0. Both being 0
  // shows that angles and smoothing were forgotten together.
  c.compute(angles(0.9), 1'020'000, std::vector<float>(744, 0.0F));
  EXPECT_EQ(c.input()[20], 0.0F);
  EXPECT_FLOAT_EQ(c.score()[0], 0.0F);
  EXPECT_FLOAT_EQ(c.residual()[0], -0.5F);
}

TactileFrame frame(std::uint32_t seq, std::uint64_t ts, float value = 1.0F, std::size_t n = 744) {
  TactileFrame f;
  f.header = {seq, ts, "tactile"};
  f.data.assign(n, value);
  // One negative reading in each frame long enough to hold it, so every handler test also sees the
  // -1 mark at taxel 7.
  if (n > 7) f.data[7] = -2.0F;
  return f;
}

// The joint-angle handler of `sn`, fed one frame at `ts`, so that the
// newest joint angles it publishes carry that time.
class JointAngles {
 public:
  // gtest's ASSERT macros cannot be used in a constructor, so a start that fails is recorded and
  // the test goes on.
  explicit JointAngles(const std::string& sn) : bed_(sn), fk_(builtin_hand_model(true)->text) {
    bed_.set_hand_side("right");
    EXPECT_TRUE(bed_.start(&handlers::hand_joint_angles::spawn));
  }
  /// A receiver of its joint angles: the residual handler's second input.
  hub::HubReceiver output() const { return bed_.subscribe_output(); }
  void at(std::uint64_t ts) {
    std::array<double, 21> theta{};
    theta[1] = -0.4;
    fk_.set_theta(theta);
    bed_.feed_record(fk_.coil_frame(++seq_, ts));
    // Waits for the solve to come out, so when `at` returns the new angles have been published and
    // the next tactile frame can be judged against them.
    EXPECT_TRUE(bed_.next<HandJointAngles>(20s));
  }

 private:
  HandlerBed bed_;
  testing::HandFk fk_;
  std::uint32_t seq_ = 0;
};

// What a residual handler published: the residual and, in the same value,
// the scores the binary handler reads.
const handlers::ResidualValue* residual_value(const std::optional<hub::HubFrame>& frame) {
  // Null when no frame came. The result is a plain pointer into what the frame holds, so callers
  // keep the frame in a local for as long as they read it.
  return frame ? frame->value<handlers::ResidualValue>() : nullptr;
}

TEST(ResidualHandlerTest, FreshAnglesComputeAndStaleOnesFallBack) {
  const std::string sn = "GLV1-RES-01";
  JointAngles ja(sn);
  HandlerBed bed(sn);
  auto dir = cb::model_dir(bed.store());
  ASSERT_TRUE(dir);
  // Written before the handler starts, because the model is loaded at the start.
  algorithms::testing::write_contact_model(*dir, {"--mu", "0.5"});
  std::vector<hub::HubReceiver> angles;
  // Subscribed before any angles are published, then moved into the handler, which owns the
  // receiver from there on.
  angles.push_back(ja.output());
  ASSERT_TRUE(bed.start(&handlers::tactile_residual::spawn, hub::HandlerRun::OwnTask,
                        std::move(angles)));
  ASSERT_TRUE(bed.logged(Level::Info, cb::kTarget,
                         "contact_baseline: loaded trained model from " +
                             (*dir / "contact.safetensors").string()));
  ja.at(10'000'000);
  struct Case {
    std::uint64_t ts;
    float residual;  // 0.5: computed; 0.0: the fallback
  };
  // The angles carry 10'000'000. A frame 150 ms later still computes 1.0 - 0.5 = 0.5, and one
  // microsecond more falls back. A frame a full second older than the angles computes too, so the
  // age limit works in one direction only. A timestamp of 0 falls back.
  std::uint32_t seq = 0;
  for (auto [ts, residual] : {Case{10'150'000, 0.5F}, Case{10'150'001, 0.0F},
                              Case{9'000'000, 0.5F}, Case{0, 0.0F}}) {
    SCOPED_TRACE(ts);
    bed.feed_record(frame(++seq, ts));
    const auto made = bed.next_frame();
    const auto* value = residual_value(made);
    ASSERT_NE(value, nullptr);
    const auto& out = value->residual;
    EXPECT_EQ(out.header.seq, seq);
    EXPECT_EQ(out.header.timestamp_us, ts);
    EXPECT_FLOAT_EQ(out.data[0], residual);
    // Expected on both paths: the negative mark does not depend on fresh angles.
    EXPECT_EQ(out.data[7], -1.0F);
    // The scores travel with the residual of the same frame.
    ASSERT_EQ(value->scores.size(), 744u);
    EXPECT_EQ(value->scores[7], -1.0F);
  }
  bed.close_upstream();
  EXPECT_TRUE(bed.output_closes());
  EXPECT_TRUE(bed.logged(Level::Debug, kTarget, "tactile_residual handler: source closed"));
}

TEST(ResidualHandlerTest, NoModelPublishesZerosAndQueuedFramesComputeOnce) {
  const std::string sn = "GLV1-RES-02";
  HandlerBed bed(sn);
  for (std::uint32_t seq = 1; seq <= 5; ++seq) bed.feed_record(frame(seq, 1000 * seq, 3.0F));
  bed.feed_record(frame(6, 6000, 1.0F, 768));  // the newest is a legacy frame: nothing
  bed.feed_record(frame(7, 7000, 3.0F));
  // Started only after the frames were fed, so they are all waiting at once and the handler, on a
  // task of its own, skips ahead to the last.
  ASSERT_TRUE(bed.start(&handlers::tactile_residual::spawn, hub::HandlerRun::OwnTask));
  const auto made = bed.next_frame();
  const auto* value = residual_value(made);
  ASSERT_NE(value, nullptr);
  const auto* out = &value->residual;
  EXPECT_EQ(out->header.seq, 7u);  // one computation, on the newest
  // The readings are 3.0, yet without a model both residual and scores are 0 everywhere but at the
  // negative taxel.
  for (std::size_t i = 0; i < 744; ++i) ASSERT_EQ(out->data[i], i == 7 ? -1.0F : 0.0F) << i;
  for (std::size_t i = 0; i < 744; ++i) ASSERT_EQ(value->scores[i], i == 7 ? -1.0F : 0.0F) << i;

  bed.feed_record(frame(8, 8000, 1.0F, 768));
  ASSERT_TRUE(bed.logged(
      Level::Error, "kivo_sdk::devices::kivo_glove::handlers::shared",
      fmt::format("tactile_len_mismatch: legacy 768 firmware/recording detected; expected 744 "
                  "(24x31). sn={} topic=tactile schema_id=0x0100 actual=768 — rejecting (not "
                  "derived/rendered/recorded as new contract)",
                  sn)));
  // The 120th processed step (seq 7, then 9 to 127) logs the timing;
  // drained and dropped frames do not count.
  for (std::uint32_t seq = 9; seq <= 126; ++seq) {
    bed.feed_record(frame(seq, 1000 * seq));
    ASSERT_TRUE(bed.next<TactileResidual>());
    EXPECT_TRUE(bed.messages(Level::Info, kTarget).empty()) << seq;
  }
  bed.feed_record(frame(127, 127'000));
  ASSERT_TRUE(bed.next<TactileResidual>());
  const auto info = bed.messages(Level::Info, kTarget);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].starts_with("tactile_residual step timing (n=120): avg=")) << info[0];
  // Its last subscriber gone, the hub lets go of it and of its input.
  bed.stop();
  EXPECT_EQ(bed.upstream_receivers(), 0u);
}

TEST(ResidualHandlerTest, FailClosedPublishesNothingUntilAGoodModel) {
  const std::string sn = "GLV1-RES-03";
  HandlerBed bed(sn);
  auto dir = cb::model_dir(bed.store());
  ASSERT_TRUE(dir);
  algorithms::testing::write_contact_model(*dir, {"--tensor", "fc1.weight=bf16"});
  // The start succeeds although the model is unusable; the failure shows as an error in the log
  // and as silence on the output.
  ASSERT_TRUE(bed.start(&handlers::tactile_residual::spawn, hub::HandlerRun::OwnTask));
  ASSERT_TRUE(bed.logged(
      Level::Error, kTarget,
      fmt::format("tactile_residual: contact model INCOMPATIBLE for sn={}: Internal error: "
                  "baseline_mlp_fast: tensor fc1.weight dtype BF16 != F32; expected 744-dim "
                  "(24x31). Fail-closed: NOT publishing residual until a 744-dim contact model is "
                  "provided (no all-zero 'no contact' output).",
                  sn)));
  std::filesystem::remove_all(*dir);
  algorithms::testing::write_contact_model(*dir, {"--mu", "0.25"});
  // Two writes in quick succession can carry the same or nearly the same file time. Five seconds
  // more on both files makes the new model plainly newer than the broken one.
  const auto later = std::filesystem::last_write_time(*dir / "contact.safetensors") + 5s;
  std::filesystem::last_write_time(*dir / "contact.safetensors", later);
  std::filesystem::last_write_time(*dir / "contact.npz", later);
  std::optional<TactileResidual> out;
  // The reload comes after some number of processed frames, so frames are fed until one is
  // answered. The bound of 300 waits of 20 ms ends the test after about 6 seconds if no answer
  // comes.
  for (std::uint32_t seq = 1; seq <= 300 && !out; ++seq) {
    bed.feed_record(frame(seq, 1000 * seq));
    out = bed.next<TactileResidual>(20ms);
  }
  ASSERT_TRUE(out);
  EXPECT_TRUE(bed.logged(Level::Info, kTarget,
                         fmt::format("tactile_residual: reloaded contact model for sn={} from "
                                     "Some(\"{}\")",
                                     sn, dir->string())));
}

}  // namespace
}  // namespace kivo::sdk::families::glove
