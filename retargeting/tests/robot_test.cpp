/*
 * Checks how RobotModel is built from URDF text and how it computes link poses, keypoints and
 * Jacobians. The build tests write a synthetic five-finger hand with hand_urdf, change a detail
 * through HandOptions or the tip list, and compare the error text or the resulting tables. The
 * kinematics tests compare with positions worked out by hand, with central differences, or with a
 * second evaluation at another setting. The last tests pin the built-in models to literal tables
 * and check that one joint moves one finger. Where poses are random, the seed goes into a scoped
 * trace so a failure can be tied to its seed.
 */
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "retargeting/robot.hpp"
#include "retargeting/tests/support.hpp"

namespace kivo::retargeting {
namespace {

using test::Random;

// The defaults describe a hand that builds without error, so a test changes only the fields it is
// about. The strings are pasted in as raw XML and their place matters: a jointless link is
// rejected in before_links but accepted in extra_links, as ErrorTexts and TreeEdgeCases show.
struct HandOptions {
  std::size_t revolute = 20;
  std::string before_links;  // links listed before the palm
  std::string extra_links;
  std::string extra_joints;
  std::string axis = "0 1 0";
};

// Five fingers of revolute joints hanging off "palm"; each finger ends in a
// fixed tip. `revolute` joints are spread finger by finger.
std::string hand_urdf(const HandOptions& o = {}) {
  std::string links = o.before_links + "<link name=\"palm\"/>";
  std::string joints;
  std::size_t left = o.revolute;
  for (int f = 1; f <= 5; ++f) {
    // Fingers 1 to 4 take at most four joints and finger 5 takes whatever remains, so a total of
    // 19 leaves finger 5 with 3 joints and 21 gives it 5.
    const std::size_t count = std::min<std::size_t>(left, f == 5 ? left : 4);
    left -= count;
    std::string parent = "palm";
    for (std::size_t j = 1; j <= count; ++j) {
      const std::string child = fmt::format("f{}_l{}", f, j);
      links += fmt::format("<link name=\"{}\"/>", child);
      // The upper limit encodes finger and joint as f + 0.1 * j, so a mixed-up joint order shows
      // in the limits. Only a finger's first joint is shifted sideways, by 0.02 * f; the later
      // ones just stack 0.03 along z.
      joints += fmt::format(
          "<joint name=\"f{}_j{}\" type=\"revolute\"><parent link=\"{}\"/><child link=\"{}\"/>"
          "<origin xyz=\"{} 0 0.03\"/><axis xyz=\"{}\"/><limit lower=\"-0.5\" upper=\"{}\"/>"
          "</joint>",
          f, j, parent, child, j == 1 ? 0.02 * f : 0.0, o.axis, f + 0.1 * static_cast<double>(j));
      parent = child;
    }
    links += fmt::format("<link name=\"f{}_tip\"/>", f);
    joints += fmt::format(
        "<joint name=\"f{}_fix\" type=\"fixed\"><parent link=\"{}\"/><child link=\"f{}_tip\"/>"
        "<origin xyz=\"0 0 0.02\"/></joint>",
        f, parent, f);
  }
  // Extra links follow the generated ones, so a duplicate name placed there is the later of the
  // two in the document.
  return "<robot name=\"t\">" + links + o.extra_links + joints + o.extra_joints + "</robot>";
}

const std::array<std::string, 5> kTips{"f1_tip", "f2_tip", "f3_tip", "f4_tip", "f5_tip"};

// Gives "(ok)" when the build succeeds, so that a case expecting an error fails with a readable
// value instead of asking for an error that does not exist.
std::string build_error(const std::string& urdf,
                        const std::array<std::string, 5>& tips = kTips) {
  auto m = RobotModel::from_urdf(urdf, HandSide::Left, tips);
  return m ? std::string("(ok)") : m.error().message();
}

std::string joint(const std::string& name, const std::string& type, const std::string& parent,
                  const std::string& child, const std::string& body = "") {
  return fmt::format(
      "<joint name=\"{}\" type=\"{}\"><parent link=\"{}\"/><child link=\"{}\"/>{}</joint>", name,
      type, parent, child, body);
}

// The exact wording is part of the check, including the joint, link and count named in the
// message.
TEST(RobotBuild, ErrorTexts) {
  struct Case {
    std::string name;
    std::string urdf;
    std::array<std::string, 5> tips = kTips;
    std::string expected;
  };
  // Renders the default hand with one edit applied, so the rest stays valid and the edit alone
  // accounts for the error.
  auto with = [](auto&& edit) {
    HandOptions o;
    edit(o);
    return hand_urdf(o);
  };
  // The last two cases keep the URDF intact and move one tip. Tip f1_l3 lies on finger 1, so its
  // chain meets f1_j1 a second time. Tip f2_l2 stops two joints short of the fingertip, which
  // leaves 20 - 2 = 18 joints covered.
  std::vector<Case> cases = {
      {"reader", "<robot name=\"x\"><link name=\"a\"", kTips, "urdf error: ..."},
      {"unknown parent",
       "<robot name=\"x\"><link name=\"a\"/>" + joint("j", "fixed", "nope", "a") + "</robot>",
       kTips, "urdf error: unknown parent link 'nope'"},
      {"unknown child",
       "<robot name=\"x\"><link name=\"a\"/>" + joint("j", "fixed", "a", "gone") + "</robot>",
       kTips, "urdf error: unknown child link 'gone'"},
      {"zero axis", with([](HandOptions& o) { o.axis = "0 0 1e-11"; }), kTips,
       "urdf error: zero axis vector on joint 'f1_j1'"},
      {"continuous outside fingers",
       with([](HandOptions& o) {
         // The joint leads to a link on no finger chain, so the error shows that joint types are
         // checked across the whole tree.
         o.extra_links = "<link name=\"x\"/>";
         o.extra_joints = joint("spin", "continuous", "palm", "x");
       }),
       kTips, "urdf error: unsupported joint type Continuous on 'spin'"},
      {"prismatic", with([](HandOptions& o) {
         o.extra_links = "<link name=\"x\"/>";
         o.extra_joints = joint("slide", "prismatic", "palm", "x");
       }),
       kTips, "urdf error: unsupported joint type Prismatic on 'slide'"},
      {"floating", with([](HandOptions& o) {
         o.extra_links = "<link name=\"x\"/>";
         o.extra_joints = joint("fl", "floating", "palm", "x");
       }),
       kTips, "urdf error: unsupported joint type Floating on 'fl'"},
      {"planar", with([](HandOptions& o) {
         o.extra_links = "<link name=\"x\"/>";
         o.extra_joints = joint("pl", "planar", "palm", "x");
       }),
       kTips, "urdf error: unsupported joint type Planar on 'pl'"},
      {"two parents", with([](HandOptions& o) { o.extra_joints = joint("again", "fixed", "palm", "f3_l2"); }),
       kTips, "urdf error: link 'f3_l2' has multiple parent joints"},
      {"no root",
       "<robot name=\"x\"><link name=\"a\"/><link name=\"b\"/>" + joint("j1", "fixed", "a", "b") +
           joint("j2", "fixed", "b", "a") + "</robot>",
       kTips, "urdf error: no root link found"},
      {"stray link first", with([](HandOptions& o) { o.before_links = "<link name=\"stray\"/>"; }),
       kTips, "urdf error: URDF is not a single connected tree"},
      {"19 joints", with([](HandOptions& o) { o.revolute = 19; }), kTips,
       "config error: I/O contract expects 20 joints, URDF has 19"},
      {"21 joints", with([](HandOptions& o) { o.revolute = 21; }), kTips,
       "config error: I/O contract expects 20 joints, URDF has 21"},
      {"missing tip", hand_urdf(), {"f1_tip", "f2_tip", "nail", "f4_tip", "f5_tip"},
       "link not found: 'nail'"},
      {"shared chain", hand_urdf(), {"f1_tip", "f1_l3", "f3_tip", "f4_tip", "f5_tip"},
       "urdf error: joint 'f1_j1' shared by multiple finger chains"},
      {"partial cover", hand_urdf(), {"f1_tip", "f2_l2", "f3_tip", "f4_tip", "f5_tip"},
       "urdf error: finger chains cover 18/20 actuated joints; URDF/link_naming mismatch"},
  };
  for (const Case& c : cases) {
    const std::string got = build_error(c.urdf, c.tips);
    // A trailing "..." asks for a prefix match on the text before it, which leaves the detail of a
    // parse failure free to vary.
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << c.name << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

// Covers input that is odd but accepted: an axis that is not of unit length, and a link without a
// joint listed after the palm.
TEST(RobotBuild, TreeEdgeCases) {
  HandOptions o;
  o.axis = "0 0 0.5";
  o.extra_links = "<link name=\"stray\"/>";
  auto m = RobotModel::from_urdf(hand_urdf(o), HandSide::Left, kTips);
  ASSERT_TRUE(m) << m.error().message();
  for (const TraversalJoint& j : m->joints) {
    if (j.actuated) {
      // The axis (0, 0, 0.5) has to come back normalized.
      EXPECT_EQ(j.axis, Eigen::Vector3d(0, 0, 1));
    }
  }
  EXPECT_EQ(m->joint_names[0], "f1_j1");
  EXPECT_EQ(m->joint_names[19], "f5_j4");
  // Entry 6 is finger 2 joint 3, since 6 = 4 * 1 + 2, so its upper limit is 2 + 0.1 * 3.
  EXPECT_EQ(m->joint_limits[6], (std::pair<double, double>{-0.5, 2.3}));

  FkBuffers fk;
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  m->forward_kinematics(rnd.joints_within(*m), fk);
  // No joint leads to this link, so it must keep the identity pose whatever the random angles are.
  const std::uint32_t stray = *m->link_index("stray");
  EXPECT_EQ(fk.links[stray].translation, Eigen::Vector3d::Zero());
  EXPECT_TRUE(fk.links[stray].rotation.isApprox(Eigen::Quaterniond::Identity()));
  EXPECT_EQ(fk.links[*m->link_index("palm")].translation, Eigen::Vector3d::Zero());
}

TEST(RobotBuild, LinkLookupAndNearestJoint) {
  HandOptions o;
  // A second link named f2_l1: the later one is the one joints and lookups use.
  o.extra_links = "<link name=\"cap\"/><link name=\"f2_l1\"/>";
  o.extra_joints = joint("cap_fix", "fixed", "palm", "cap");
  auto hand = RobotModel::from_urdf(hand_urdf(o), HandSide::Left, kTips);
  ASSERT_TRUE(hand) << hand.error().message();
  const std::uint32_t later = *hand->link_index("f2_l1");
  EXPECT_EQ(later, hand->link_names.size() - 1);
  // Finger 2 owns entries 4 to 7. Its tip hangs on a fixed joint, so the search has to go up to
  // the fourth revolute joint, entry 7, while f2_l1 is moved directly by entry 4.
  EXPECT_EQ(*hand->nearest_actuated_joint("f2_tip"), 7u);
  EXPECT_EQ(*hand->nearest_actuated_joint("f2_l1"), 4u);
  // The only joint above this link is fixed and leads to the palm, so the search runs out of
  // joints at the root.
  EXPECT_EQ(hand->nearest_actuated_joint("cap").error().message(),
            "urdf error: link 'cap' has no actuated ancestor joint");
  EXPECT_EQ(hand->nearest_actuated_joint("none").error().message(), "link not found: 'none'");
  FkBuffers fk;
  hand->forward_kinematics(JointVector::Constant(0.2), fk);
  for (std::uint32_t l = 0; l < hand->link_names.size(); ++l) {
    // The earlier duplicate is attached to nothing, so it stays at the origin although all joints
    // are bent by 0.2.
    if (hand->link_names[l] == "f2_l1" && l != later) {
      EXPECT_EQ(fk.links[l].translation, Eigen::Vector3d::Zero());
    }
  }

  // A model filled by hand with just the fields these lookups need. "palm_link" is not a key, so
  // it has to resolve with the side name in front, as left_palm_link; the key palm_link_x, which
  // merely starts with it, must not win.
  RobotModel m;
  m.side_name = "left";
  m.link_index_map = {{"left_palm_link", 0}, {"palm_link_x", 1}};
  EXPECT_EQ(*m.link_index("palm_link"), 0u);
  EXPECT_EQ(*m.link_index("left_palm_link"), 0u);
  EXPECT_EQ(m.link_index("thumb").error().message(), "link not found: 'thumb'");
}

TEST(RobotKinematics, ZeroPoseComposesOrigins) {
  // A turned origin: the next origin's x offset lands on the parent's y axis.
  std::string urdf = hand_urdf();
  const std::string turned = "<origin xyz=\"0.02 0 0.03\"/>";
  // Only the first match is replaced, which belongs to f1_j1. If hand_urdf stops producing this
  // text, find returns npos and replace throws std::out_of_range, so the test cannot pass on an
  // unedited hand.
  urdf.replace(urdf.find(turned), turned.size(),
               "<origin xyz=\"0.02 0 0.03\" rpy=\"0 0 1.5707963267948966\"/>");
  // The limit is part of the search text because many joints share the origin; 1.2 = 1 + 0.1 * 2
  // singles out finger 1 joint 2.
  const std::string next = "<origin xyz=\"0 0 0.03\"/><axis xyz=\"0 1 0\"/><limit lower=\"-0.5\" upper=\"1.2\"/>";
  urdf.replace(urdf.find(next), next.size(),
               "<origin xyz=\"0.1 0 0\"/><axis xyz=\"0 1 0\"/><limit lower=\"-0.5\" upper=\"1.2\"/>");
  auto m = RobotModel::from_urdf(urdf, HandSide::Right, kTips);
  ASSERT_TRUE(m) << m.error().message();
  FkBuffers fk;
  m->forward_kinematics(JointVector::Zero(), fk);
  const auto at = [&](const char* name) { return fk.links[*m->link_index(name)].translation; };
  EXPECT_TRUE(at("f1_l1").isApprox(Eigen::Vector3d(0.02, 0, 0.03), 1e-15));
  // The quarter turn about z sends the offset (0.1, 0, 0) to (0, 0.1, 0), which is then added to
  // (0.02, 0, 0.03).
  EXPECT_TRUE(at("f1_l2").isApprox(Eigen::Vector3d(0.02, 0.1, 0.03), 1e-12));
  // Two more joints and the tip follow along z: 0.03 + 2 * 0.03 + 0.02 = 0.11.
  EXPECT_TRUE(at("f1_tip").isApprox(Eigen::Vector3d(0.02, 0.1, 0.11), 1e-12));
  // Finger 3 is unedited, so x = 0.02 * 3 and z = 4 * 0.03 + 0.02 = 0.14.
  EXPECT_TRUE(at("f3_tip").isApprox(Eigen::Vector3d(0.06, 0, 0.14), 1e-12));
  EXPECT_EQ(at("palm"), Eigen::Vector3d::Zero());
}

// Returns the largest absolute gap between a returned Jacobian entry and (p(q + h) - p(q - h)) /
// 2h, over all given keypoints and joints. The two spans run in parallel, and a parent is a
// position in links, not a link index of the model.
double max_jacobian_error(const RobotModel& m, const JointVector& q,
                          std::span<const std::uint32_t> links,
                          std::span<const std::optional<std::uint32_t>> parents, double backoff) {
  KeypointBuffers at, plus, minus;
  m.keypoints_and_jacobians(q, links, parents, 1e-8, backoff, at);
  double worst = 0.0;
  // The truncation error shrinks with h squared while rounding grows as 1 / h; this step keeps
  // both well under the caller's 1e-6 tolerance.
  const double h = 1e-6;
  for (std::size_t j = 0; j < kJointCount; ++j) {
    JointVector qp = q, qm = q;
    qp[static_cast<Eigen::Index>(j)] += h;
    qm[static_cast<Eigen::Index>(j)] -= h;
    m.keypoints_and_jacobians(qp, links, parents, 1e-8, backoff, plus);
    m.keypoints_and_jacobians(qm, links, parents, 1e-8, backoff, minus);
    for (std::size_t k = 0; k < links.size(); ++k) {
      const Eigen::Vector3d numeric = (plus.positions[k] - minus.positions[k]) / (2 * h);
      worst = std::max(worst, (numeric - at.jacobians[k].col(static_cast<Eigen::Index>(j)))
                                  .cwiseAbs()
                                  .maxCoeff());
    }
  }
  return worst;
}

TEST(RobotKinematics, JacobiansMatchCentralDifferences) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  for (const test::Builtin& b : test::kBuiltins) {
    const TopoOptimizer opt = test::builtin_optimizer(b);
    // With a non-zero back-off a keypoint also depends on the direction to its parent, so the
    // Jacobian has extra terms that the zero case leaves untested.
    for (double backoff : {0.0, 0.004}) {
      for (int trial = 0; trial < 5; ++trial) {
        const JointVector q = rnd.joints_within(opt.model);
        EXPECT_LT(max_jacobian_error(opt.model, q, opt.keypoint_links, opt.keypoint_parents,
                                     backoff),
                  1e-6)
            << b.name << " backoff " << backoff;
      }
    }
  }
}

TEST(RobotKinematics, BackOff) {
  const TopoOptimizer opt = test::builtin_optimizer(test::kBuiltins[1]);
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  const JointVector q = rnd.joints_within(opt.model);
  KeypointBuffers plain, pulled;
  opt.model.keypoints_and_jacobians(q, opt.keypoint_links, opt.keypoint_parents, 1e-8, 0.0, plain);
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    // Without back-off the position must be the link origin itself, hence the exact comparison.
    EXPECT_EQ(plain.positions[i], plain.fk.links[opt.keypoint_links[i]].translation);
  }
  const double b = 0.005;
  opt.model.keypoints_and_jacobians(q, opt.keypoint_links, opt.keypoint_parents, 1e-8, b, pulled);
  // Keypoint 0 has no parent to be pulled towards.
  EXPECT_EQ(pulled.positions[0], plain.positions[0]);
  for (std::size_t i = 1; i < kKeypointCount; ++i) {
    // The edge is measured between unpulled positions, and the shift has length b whatever the
    // edge length: a keypoint 0.030 from its parent ends 0.025 from where that parent was.
    const Eigen::Vector3d d = plain.positions[i] - plain.positions[*opt.keypoint_parents[i]];
    EXPECT_TRUE(pulled.positions[i].isApprox(plain.positions[i] - b * d.normalized(), 1e-12)) << i;
  }
  // A parent within edge_eps leaves the keypoint alone: keypoint 2's parent is 2 itself here.
  const std::array<std::uint32_t, 3> links{opt.keypoint_links[0], opt.keypoint_links[5],
                                           opt.keypoint_links[5]};
  // Entries 1 and 2 sit on the same link, so the edge from 1 to 2 has zero length and no
  // direction. Entry 1 still has entry 0 as its parent and does move, which shows that the
  // distance is not taken to the pulled parent: that one would be b away, far above 1e-8.
  const std::array<std::optional<std::uint32_t>, 3> parents{std::nullopt, 0u, 1u};
  KeypointBuffers same;
  opt.model.keypoints_and_jacobians(q, links, parents, 1e-8, b, same);
  EXPECT_EQ(same.positions[2], plain.positions[5]);
  EXPECT_NE(same.positions[1], plain.positions[5]);
}

TEST(RobotBuiltin, NamesAxesAndLimits) {
  // Limits in joint entry order, four per finger with the thumb first. Both sides are expected to
  // share them.
  const std::pair<double, double> first[20] = {
      {0.0475, 1.6033},  {-0.1387, 0.9324}, {-0.4642, 1.5623}, {-0.4699, 1.5568},
      {-0.1585, 1.5604}, {-0.37, 0.37},     {-0.4777, 1.5485}, {-0.4683, 1.5753},
      {-0.1644, 1.5516}, {-0.37, 0.37},     {-0.4739, 1.5512}, {-0.4684, 1.5745},
      {-0.1554, 1.5585}, {-0.37, 0.37},     {-0.4765, 1.5487}, {-0.4777, 1.5634},
      {-0.1626, 1.5585}, {-0.37, 0.37},     {-0.4768, 1.549},  {-0.4683, 1.5735}};
  const std::pair<double, double> thumb2[4] = {
      {-1.187, 1.291}, {-1.484, 0.698}, {-1.047, 1.57}, {-1.047, 1.57}};
  const std::pair<double, double> finger2[4] = {
      {-1.047, 1.57}, {-0.698, 0.698}, {-1.047, 2.094}, {-1.047, 1.57}};
  const char* fingers2[5] = {"thumb", "index_finger", "middle_finger", "ring_finger", "pinky"};
  for (const test::Builtin& b : test::kBuiltins) {
    SCOPED_TRACE(b.name);
    const TopoOptimizer opt = test::builtin_optimizer(b);
    const RobotModel& m = opt.model;
    const bool left = b.side == HandSide::Left;
    const bool second = b.model == HandModel::KivoHand2;
    EXPECT_EQ(m.link_names.size(), second ? 27u : 26u);
    // In a single tree each link but the root has one parent joint, so the joint count is one
    // below the link count.
    EXPECT_EQ(m.joints.size(), second ? 26u : 25u);
    EXPECT_EQ(m.link_names[0], second ? (left ? "l_base" : "r_base")
                                      : (left ? "left_palm_link" : "right_palm_link"));
    EXPECT_FALSE(m.link_parent_joint[0]);
    std::array<Eigen::Vector3d, kJointCount> axes;
    for (const TraversalJoint& j : m.joints) {
      // Traversal order need not be entry order, so axes are sorted by io_index before they are
      // compared.
      if (j.actuated) axes[j.io_index] = j.axis;
    }
    for (std::size_t io = 0; io < kJointCount; ++io) {
      // Entry 6 gives f = 1 and r = 2, which is left_finger2_joint3 on one model and
      // l_index_finger_pip on the other.
      const std::size_t f = io / 4, r = io % 4;
      std::string name;
      std::pair<double, double> limit;
      Eigen::Vector3d axis;
      if (!second) {
        name = fmt::format("{}_finger{}_joint{}", left ? "left" : "right", f + 1, r + 1);
        limit = first[io];
        // On this model the sides differ in one axis only, the thumb's second joint, which is
        // negated on the left.
        axis = Eigen::Vector3d(0, left && io == 1 ? -1 : 1, 0);
      } else {
        const char* roles[4] = {"mcp_flex", "mcp_abd", "pip", "dip"};
        const char* thumb_roles[4] = {"cmc_flex", "cmc_abd", "mcp", "ip"};
        name = fmt::format("{}_{}_{}", left ? "l" : "r", fingers2[f],
                           f == 0 ? thumb_roles[r] : roles[r]);
        limit = f == 0 ? thumb2[r] : finger2[r];
        // Here the abduction joints turn about y on both sides, and the remaining axes change sign
        // between left and right.
        axis = r == 1 ? Eigen::Vector3d(0, 1, 0) : Eigen::Vector3d(left ? -1 : 1, 0, 0);
      }
      EXPECT_EQ(m.joint_names[io], name) << io;
      EXPECT_EQ(m.joint_limits[io], limit) << io;
      EXPECT_EQ(axes[io], axis) << io;
    }
  }
}

TEST(RobotBuiltin, EntryFiveMovesOnlyItsFinger) {
  const TopoOptimizer opt = test::builtin_optimizer(test::kBuiltins[0]);
  const RobotModel& m = opt.model;
  FkBuffers a, b;
  JointVector q = JointVector::Zero();
  m.forward_kinematics(q, a);
  // Entry 5 is the second joint of finger 2, so left_finger2_link1 sits above it and must stay
  // still.
  q[5] = 0.3;
  m.forward_kinematics(q, b);
  for (std::size_t l = 0; l < m.link_names.size(); ++l) {
    const bool below = m.link_names[l] == "left_finger2_link2" ||
                       m.link_names[l] == "left_finger2_link3" ||
                       m.link_names[l] == "left_finger2_link4" ||
                       m.link_names[l] == "left_finger2_tip_link";
    // Comparing rotations is enough, because a turn of 0.3 changes the orientation of whatever
    // hangs below the joint.
    const bool moved = !b.links[l].rotation.isApprox(a.links[l].rotation, 1e-12);
    EXPECT_EQ(moved, below) << m.link_names[l];
  }
  KeypointBuffers k;
  m.keypoints_and_jacobians(q, opt.keypoint_links, opt.keypoint_parents, 1e-8, 0.0, k);
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    // Keypoints 5 to 8 are the ones on this finger; for the others the column must be exactly
    // zero, not merely small.
    if (i < 5 || i > 8) {
      EXPECT_EQ(k.jacobians[i].col(5), Eigen::Vector3d::Zero()) << i;
    }
  }
}

}  // namespace
}  // namespace kivo::retargeting
