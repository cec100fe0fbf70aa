#include "telvar/algo/hand_model.hpp"

#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "telvar/algo/hand_chain.hpp"
#include "telvar/internal_error.hpp"
#include "telvar/tests/hand_urdf_fixture.hpp"

namespace kivo::telvar::algo {
namespace {

constexpr double kPi = std::numbers::pi;

HandModel bare_model() {
  HandModel m;
  for (std::size_t f = 0; f < 5; ++f) m.finger(f).bones = {40.0 + f, 25.0 + f, 20.0 + f};
  return m;
}

TEST(FingerKinematics, EdgeCases) {
  const HandModel bare = bare_model();
  const HandModel model = fixture::hand_model();
  const std::vector<double> zeros(5, 0.0);
  const struct {
    const char* name;
    std::function<void()> check;
  } cases[] = {
      {"zero pose tip lies down -Z; axes X except mcp_abd",
       [&] {
         for (std::size_t f = 1; f < 5; ++f) {
           const FingerChain c = finger_fk(bare, f, zeros);
           const Vec3& b = bare.finger(f).bones;
           EXPECT_LT((c.frames[4].position - Vec3(0, 0, -(b[0] + b[1] + b[2]))).norm(), 1e-12);
           for (int j = 0; j < 4; ++j) {
             EXPECT_EQ(Vec3(c.joint_axes.col(j)), j == 1 ? Vec3::UnitY() : Vec3::UnitX()) << j;
           }
         }
       }},
      {"thumb cmc_rot of a quarter turn turns cmc_flex onto Y",
       [&] {
         const FingerChain c = finger_fk(bare, 0, std::vector<double>{kPi / 2, 0, 0, 0, 0});
         EXPECT_LT((Vec3(c.joint_axes.col(1)) - Vec3::UnitY()).norm(), 1e-12);
         EXPECT_EQ(Vec3(c.joint_axes.col(0)), Vec3::UnitZ());
       }},
      {"frames 1 and 2 share rotation, 2 is one proximal bone further",
       [&] {
         const FingerChain c = finger_fk(model, 2, std::vector<double>{0.3, -0.2, 0.5, 0.4});
         EXPECT_EQ(c.frames[1].rotation, c.frames[2].rotation);
         const Vec3 step = c.frames[1].rotation * bone_offset(model.finger(2).bones[0]);
         EXPECT_LT((c.frames[2].position - c.frames[1].position - step).norm(), 1e-12);
       }},
      {"from_vec of to_vec keeps the template's meta y",
       [&] {
         HandModel tmpl = model;
         for (std::size_t f = 0; f < 5; ++f) tmpl.finger(f).meta_pos.y() = 100.0 + f;
         const HandModel back = HandModel::from_vec(tmpl, model.to_vec());
         HandModel want = model;
         for (std::size_t f = 0; f < 5; ++f) want.finger(f).meta_pos.y() = 100.0 + f;
         EXPECT_EQ(back.to_vec(), want.to_vec());
         for (std::size_t f = 0; f < 5; ++f)
           EXPECT_EQ(back.finger(f).meta_pos, want.finger(f).meta_pos);
       }},
      {"emf_base_pose of an identity emf_tx is zero",
       [&] {
         for (double v : emf_base_pose(bare)) EXPECT_EQ(v, 0.0);
       }},
      {"mirroring observations twice gives them back",
       [&] {
         std::vector<FingerObservation> obs;
         for (std::size_t f = 0; f < 5; ++f) obs.push_back(finger_fk(model, f, zeros).frames[5]);
         const auto twice = mirror_observations_y(mirror_observations_y(obs));
         ASSERT_EQ(twice.size(), obs.size());
         for (std::size_t i = 0; i < obs.size(); ++i) {
           EXPECT_EQ(twice[i].position, obs[i].position);
           EXPECT_EQ(twice[i].rotation, obs[i].rotation);
         }
         const auto once = mirror_observations_y(obs);
         EXPECT_EQ(once[1].position.y(), -obs[1].position.y());
       }},
      {"joint_limit_violation is 0 at the bound and negative below",
       [&] {
         const JointLimits limits = joint_limits::default_limits();
         const double lower = limits[3][2].lower;
         EXPECT_EQ(joint_limit_violation(limits, 3, 2, lower), 0.0);
         EXPECT_EQ(joint_limit_violation(limits, 3, 2, limits[3][2].upper + 1.0), 0.0);
         EXPECT_LT(joint_limit_violation(limits, 3, 2, std::nextafter(lower, -1.0)), 0.0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(FingerKinematics, HandFramesUndoTheTransmitter) {
  const HandModel model = fixture::hand_model();
  const std::vector<double> angles{0.1, 0.2, -0.1, 0.4, 0.3};
  const FingerChain tx = finger_fk(model, 0, angles);
  const auto hand = finger_frames_in_hand(model, 0, angles);
  const Rigid t = emf_tx_transform(model);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_LT((t * hand[i].position - tx.frames[i].position).norm(), 1e-12);
    EXPECT_LT((t.rotation * hand[i].rotation - tx.frames[i].rotation).norm(), 1e-12);
  }
  const auto base = emf_base_pose(model);
  const Rigid inv = t.inverse();
  EXPECT_LT((Vec3(base[0], base[1], base[2]) - inv.translation).norm(), 1e-12);
  EXPECT_LT((rpy_to_matrix({base[3], base[4], base[5]}) - inv.rotation).norm(), 1e-12);
}

TEST(RollPitchYaw, RebuildsTheMatrixAtAndAwayFromThePoles) {
  const Vec3 cases[] = {{0.3, -0.4, 2.0},      {-2.5, 1.2, -0.7},    {0.7, kPi / 2, 0.4},
                        {-1.1, kPi / 2, -2.2}, {0.7, -kPi / 2, 0.4}, {2.9, -kPi / 2, 1.3}};
  for (const Vec3& rpy : cases) {
    const Mat3 r = rpy_to_matrix(rpy);
    EXPECT_LT((rpy_to_matrix(matrix_to_rpy(r)) - r).norm(), 1e-12) << rpy.transpose();
  }
  EXPECT_EQ(rpy_to_matrix({0.7, kPi / 2, 0.4})(2, 0), -1.0);
  EXPECT_EQ(rpy_to_matrix({0.7, -kPi / 2, 0.4})(2, 0), 1.0);
}

TEST(FingerKinematics, CallerErrorsAreThrownWithTheirMessage) {
  const HandModel model = fixture::hand_model();
  const std::vector<double> four(4, 0.0);
  const std::vector<double> three(3, 0.0);
  const std::vector<double> sixty(60, 0.0);
  const struct {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"thumb FK requires 5 DOF", [&] { finger_fk(model, 0, four); }},
      {"four-finger FK requires 4 DOF", [&] { finger_fk(model, 2, three); }},
      {"index out of bounds: the len is 4 but the index is 4", [&] { finger_fk(model, 5, four); }},
      {"internal error: entered unreachable code", [&] { theta_offset(5); }},
      {"assertion `left == right` failed\n  left: 60\n right: 61",
       [&] { HandModel::from_vec(model, sixty); }},
      {"range end index 21 out of range for slice of length 20",
       [&] { theta_slice(4, std::vector<double>(20, 0.0)); }},
      {"index out of bounds: the len is 4 but the index is 4",
       [&] { joint_limit_violation(joint_limits::default_limits(), 1, 4, 0.0); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_NO_THROW(finger_fk(model, 1, std::vector<double>(7, 0.1)));  // extra angles ignored
}

TEST(FingerKinematics, AgreesWithTheUrdfWrittenFromTheModel) {
  const HandModel model = fixture::hand_model();
  auto doc = urdf::parse(fixture::tx_base_urdf(model));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  auto chain = UrdfHandChain::from_document(*doc, "fixture");
  ASSERT_TRUE(chain.has_value()) << chain.error();
  const JointLimits limits = joint_limits::default_limits();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int sample = 0; sample < 20; ++sample) {
    for (std::size_t f = 0; f < 5; ++f) {
      std::vector<double> angles;
      for (const JointRange& r : limits[f]) {
        angles.push_back(std::uniform_real_distribution<double>(r.lower, r.upper)(rng));
      }
      chain->set_angles(f, angles);
      const Rigid coil = chain->coil_pose(f);
      const Frame want = finger_fk(model, f, angles).frames[5];
      EXPECT_LT((coil.translation - want.position / 1000.0).norm(), 1e-9) << "finger " << f;
      EXPECT_LT((coil.rotation - want.rotation).norm(), 1e-9) << "finger " << f;
    }
  }
}

}  // namespace
}  // namespace kivo::telvar::algo
