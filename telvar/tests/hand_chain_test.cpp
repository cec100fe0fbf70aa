/*
 * Checks the hand chain that is loaded from a URDF against the analytic model the file was made
 * from. The loading test covers files that are absent, malformed or lack a joint; the others set
 * angles first and then read tips, the wrist transform, coil poses and the Jacobian, which depend
 * on the angles last stored. The chain works in metres and the model in millimetres, hence the
 * divisions by 1000. A final test covers the URDF parser on its own.
 */
#include "telvar/algo/hand_chain.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/testing/support.hpp"
#include "telvar/algo/hand_model.hpp"
#include "telvar/internal_error.hpp"
#include "telvar/tests/hand_urdf_fixture.hpp"
#include "telvar/urdf/urdf_document.hpp"

namespace kivo::telvar::algo {
namespace {

class HandChainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Returns the path so that a table of cases can write its files while it is being initialised.
  // The temporary stream closes the file before the return.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  UrdfHandChain load_fixture() {
    // The file is generated from model_, so the chain and finger_fk describe the same hand and can
    // be compared.
    auto chain = UrdfHandChain::load(write("hand.urdf", fixture::tx_base_urdf(model_)));
    EXPECT_TRUE(chain.has_value()) << chain.error();
    return std::move(*chain);
  }

  // Must stay ahead of dir_, which is initialised from it; members are set up in order of
  // declaration.
  kivo::testing::TempDir tmp_{"telvar-chain"};
  std::filesystem::path dir_ = tmp_.path();
  HandModel model_ = fixture::hand_model();
};

std::string renamed(std::string text, const std::string& joint) {
  // The closing quote is part of the match, so a longer joint name with the same beginning is left
  // alone. If the joint is not in the text, replace throws and the test fails rather than using an
  // unchanged file. The links stay connected, so the missing name is the only fault.
  const std::string from = "name=\"" + joint + "\"";
  text.replace(text.find(from), from.size(), "name=\"" + joint + "_renamed\"");
  return text;
}

TEST_F(HandChainTest, LoaderFailures) {
  const std::string good = fixture::tx_base_urdf(model_);
  const std::string missing_file = (dir_ / "absent.urdf").string();
  // The inner link is never closed, which makes the XML itself malformed.
  const std::string broken = write("broken.urdf", "<robot name=\"x\"><link name=\"a\"></robot>");
  const struct {
    std::string path;
    std::string want_prefix;
    // When false, only the start of the message is compared, because the rest comes from the
    // parser's own wording.
    bool exact;
  } cases[] = {
      {write("no_ring_coil.urdf", renamed(good, "ring_rx_coil_fixed")),
       "URDF missing joint 'ring_rx_coil_fixed'", true},
      {write("no_pinky_tip.urdf", renamed(good, "pinky_tip_fixed")),
       "URDF missing joint 'pinky_tip_fixed'", true},
      {write("no_wrist.urdf", renamed(good, "emf_tx_to_wrist")),
       "URDF missing joint 'emf_tx_to_wrist'", true},
      {missing_file, "Failed to load URDF " + missing_file + ": No such file or directory", true},
      {broken, "Failed to load URDF " + broken + ": ", false},
      {write("two_roots.urdf", "<robot name=\"x\"><link name=\"a\"/><link name=\"b\"/></robot>"),
       "Failed to load URDF " + (dir_ / "two_roots.urdf").string() + ": expected one root link",
       false},
  };
  for (const auto& c : cases) {
    auto chain = UrdfHandChain::load(c.path);
    ASSERT_FALSE(chain.has_value()) << c.path;
    if (c.exact) {
      EXPECT_EQ(chain.error(), c.want_prefix);
    } else {
      // Searching backwards from position 0 can only match at the start, so this tests for a
      // prefix.
      EXPECT_EQ(chain.error().rfind(c.want_prefix, 0), 0U) << chain.error();
      // The message must go on after the prefix, so that it says more than that loading failed.
      EXPECT_GT(chain.error().size(), c.want_prefix.size()) << chain.error();
    }
  }
}

TEST_F(HandChainTest, SetAnglesWritesOnlyWhatItIsGiven) {
  UrdfHandChain chain = load_fixture();
  EXPECT_EQ(chain.finger_dof(0), 5U);
  for (std::size_t f = 1; f < 5; ++f) EXPECT_EQ(chain.finger_dof(f), 4U);
  const struct {
    std::size_t finger;
    std::vector<double> angles;
    std::vector<double> want;
  } cases[] = {
      {2, {0.1, 0.2, 0.3}, {0.1, 0.2, 0.3, 0.0}},
      {0, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, {0.1, 0.2, 0.3, 0.4, 0.5}},
      {4, {7.0, -9.0, 0.0, 4.0}, {7.0, -9.0, 0.0, 4.0}},  // beyond every limit, stored as given
  };
  // All cases share one chain but use different fingers, so the check after the loop can show that
  // finger 1 was never touched.
  for (const auto& c : cases) {
    chain.set_angles(c.finger, c.angles);
    EXPECT_EQ(chain.joint_positions(c.finger), c.want) << "finger " << c.finger;
  }
  EXPECT_EQ(chain.joint_positions(1), std::vector<double>(4, 0.0));
  // Fingers run from 0 to 4, so 5 is the first invalid index.
  EXPECT_THROW(chain.set_angles(5, cases[0].angles), InternalError);
  EXPECT_THROW((void)chain.tip_position(5), InternalError);
}

TEST_F(HandChainTest, TipsAndWristMatchTheModel) {
  UrdfHandChain chain = load_fixture();
  const std::vector<double> zeros(5, 0.0);
  for (std::size_t f = 0; f < 5; ++f) {
    // Frame 4 of the model is the fingertip; the coil is frame 5.
    const Vec3 want = finger_fk(model_, f, zeros).frames[4].position / 1000.0;
    EXPECT_LT((chain.tip_position(f) - want).norm(), 1e-9) << "finger " << f;
  }
  // Bent joints also check the axes and the order of rotations, which a pose at zero angles cannot
  // reveal.
  const std::vector<double> bent{0.4, 0.1, 0.6, 0.2};
  chain.set_angles(3, bent);
  EXPECT_LT((chain.tip_position(3) - finger_fk(model_, 3, bent).frames[4].position / 1000.0).norm(),
            1e-9);
  const Rigid tx = emf_tx_transform(model_);
  EXPECT_LT((chain.wrist_rotation().toRotationMatrix() - tx.rotation).norm(), 1e-9);
  EXPECT_LT((chain.wrist_translation() - tx.translation / 1000.0).norm(), 1e-9);
  EXPECT_NEAR(chain.wrist_rotation().norm(), 1.0, 1e-15);
}

TEST_F(HandChainTest, JacobianMatchesCentralDifferences) {
  UrdfHandChain chain = load_fixture();
  // A new seed on each run covers more poses over time; the trace prints it so that a failure can
  // be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> angle(-0.8, 0.8);
  // The error of a central difference grows with h squared and the rounding error with 1/h. At
  // 1e-6 both stay far below the tolerance of 1e-6.
  constexpr double h = 1e-6;
  for (std::size_t f = 0; f < 5; ++f) {
    std::vector<double> q(chain.finger_dof(f));
    for (double& v : q) v = angle(rng);
    chain.set_angles(f, q);
    FingerJacobian jac;
    Rigid end;
    chain.jacobian(f, jac, end);
    // Taken before any joint is shifted, because the rotation at q is needed for every column
    // below.
    const Rigid pose = chain.coil_pose(f);
    EXPECT_LT((end.translation - pose.translation).norm(), 1e-15);
    ASSERT_EQ(jac.cols(), static_cast<Eigen::Index>(q.size()));
    for (std::size_t j = 0; j < q.size(); ++j) {
      // Both lists start from q, so only joint j differs and nothing is left over from the
      // previous column.
      std::vector<double> plus = q;
      std::vector<double> minus = q;
      plus[j] += h;
      minus[j] -= h;
      chain.set_angles(f, plus);
      const Rigid a = chain.coil_pose(f);
      chain.set_angles(f, minus);
      const Rigid b = chain.coil_pose(f);
      const Vec3 dp = (a.translation - b.translation) / (2 * h);
      const Mat3 dr = (a.rotation - b.rotation) / (2 * h);
      // The derivative of a rotation times its transpose is the skew matrix of the angular
      // velocity, expressed in the fixed frame. Its entries (2,1), (0,2) and (1,0) are the x, y
      // and z components.
      const Mat3 w = dr * pose.rotation.transpose();  // [omega]x
      const Vec3 omega(w(2, 1), w(0, 2), w(1, 0));
      const auto col = static_cast<Eigen::Index>(j);
      // Rows 0 to 2 of a column hold the linear part and rows 3 to 5 the angular part, per radian
      // of the joint.
      EXPECT_LT((jac.block<3, 1>(0, col) - dp).norm(), 1e-6) << "finger " << f << " joint " << j;
      EXPECT_LT((jac.block<3, 1>(3, col) - omega).norm(), 1e-6) << "finger " << f << " joint " << j;
    }
    chain.set_angles(f, q);
  }
}

TEST(UrdfDocument, ReadsJointsWithDefaults) {
  // The number lists mix leading and trailing blanks, a tab, an exponent and an explicit plus
  // sign, all of which must be accepted.
  const char* text = R"(<robot name="r">
  <link name="a"/><link name="b"/><link name="c"/>
  <joint name="j1" type="revolute"><parent link="a"/><child link="b"/>
    <origin xyz=" 1 2.5e-1	-3 " rpy="0.1 0 0"/><axis xyz="0 0 1"/>
    <limit lower="-1.5" upper="+1.5" effort="2" velocity="3"/></joint>
  <joint name="j2" type="fixed"><parent link="b"/><child link="c"/></joint>
</robot>)";
  auto doc = urdf::parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->robot_name, "r");
  ASSERT_EQ(doc->links.size(), 3U);
  ASSERT_EQ(doc->joints.size(), 2U);
  const urdf::Joint& j1 = doc->joints[0];
  EXPECT_EQ(j1.origin_xyz, (urdf::Vec3{1.0, 0.25, -3.0}));
  EXPECT_EQ(j1.origin_rpy, (urdf::Vec3{0.1, 0.0, 0.0}));
  EXPECT_EQ(j1.axis, (urdf::Vec3{0.0, 0.0, 1.0}));
  ASSERT_TRUE(j1.limit.has_value());
  EXPECT_EQ(j1.limit->lower, -1.5);
  EXPECT_EQ(j1.limit->upper, 1.5);
  const urdf::Joint& j2 = doc->joints[1];
  // The second joint gives neither origin nor axis, so these are the defaults: no offset and the x
  // axis.
  EXPECT_EQ(j2.origin_xyz, (urdf::Vec3{0.0, 0.0, 0.0}));
  EXPECT_EQ(j2.axis, (urdf::Vec3{1.0, 0.0, 0.0}));
  EXPECT_FALSE(j2.limit.has_value());

  // The snippets declare no links and mostly differ in one attribute, so the wanted message points
  // to the joint and attribute at fault. Non-finite values are reported in one spelling whatever
  // the input: -INF becomes -inf and +infinity becomes inf.
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"(<robot><joint name="j" type="fixed"><parent link="a"/><child link="b"/><origin xyz="0,5 0 0"/></joint></robot>)",
       "joint 'j': xyz of <origin>: invalid number '0,5'"},
      {R"(<robot><joint name="j" type="fixed"><parent link="a"/><child link="b"/><axis xyz="1 0"/></joint></robot>)",
       "joint 'j': xyz of <axis>: expected 3 numbers, got 2"},
      {R"(<robot><joint name="j" type="fixed"><child link="b"/></joint></robot>)",
       "joint 'j' has no parent link"},
      {"<robo/>", "the root element is not <robot>"},
      // Numbers that parse but are not finite would turn every pose into NaN.
      {R"(<robot><joint name="j" type="fixed"><parent link="a"/><child link="b"/><origin xyz="0 nan 0"/></joint></robot>)",
       "joint 'j': xyz of <origin>: not a finite number: nan"},
      {R"(<robot><joint name="j" type="fixed"><parent link="a"/><child link="b"/><origin rpy="0 0 -INF"/></joint></robot>)",
       "joint 'j': rpy of <origin>: not a finite number: -inf"},
      {R"(<robot><joint name="j" type="revolute"><parent link="a"/><child link="b"/><axis xyz="+infinity 0 0"/></joint></robot>)",
       "joint 'j': xyz of <axis>: not a finite number: inf"},
      {R"(<robot><joint name="j" type="revolute"><parent link="a"/><child link="b"/><limit lower="-1" upper=" NaN "/></joint></robot>)",
       "joint 'j': upper of <limit>: not a finite number: nan"},
  };
  for (const auto& c : bad) {
    auto r = urdf::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error);
    // Loaders that word other faults their own way still name this one.
    const bool non_finite = r.error().find("not a finite number") != std::string::npos;
    // The helper must return the same message as parse for a non-finite number and nothing for
    // other faults, even when the text does not parse.
    EXPECT_EQ(urdf::non_finite_number(c.text),
              non_finite ? std::optional<std::string>(c.error) : std::nullopt);
  }
  // A valid document must not be reported either.
  EXPECT_EQ(urdf::non_finite_number(text), std::nullopt);
}

}  // namespace
}  // namespace kivo::telvar::algo
