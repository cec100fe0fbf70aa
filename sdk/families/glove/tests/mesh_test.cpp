// The built-in hand meshes and their skinning.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "sdk/algorithms/mesh_data.hpp"
#include "sdk/algorithms/mesh_skinning.hpp"

namespace kivo::sdk::algorithms::mesh_skinning {
namespace {

using mesh_data::HandMesh;
using mesh_data::kBones;
using mesh_data::kVertices;

// A bone's position in this list is its index in the mesh arrays, in Mesh joints and in
// kJointBone. Middle is 0 to 4, ring 5 to 9, index 10 to 14, thumb 15 to 18, pinky 19 to 23 and
// the wrist 24. The thumb has four bones where the fingers have five, hence 4 * 5 + 4 + 1 = 25.
// Reordering it breaks the numeric indices used throughout the tests.
constexpr std::array<std::string_view, 25> kBoneOrder{
    "middle-finger-metacarpal", "middle-finger-phalanx-proximal",
    "middle-finger-phalanx-intermediate", "middle-finger-phalanx-distal", "middle-finger-tip",
    "ring-finger-metacarpal", "ring-finger-phalanx-proximal", "ring-finger-phalanx-intermediate",
    "ring-finger-phalanx-distal", "ring-finger-tip", "index-finger-metacarpal",
    "index-finger-phalanx-proximal", "index-finger-phalanx-intermediate",
    "index-finger-phalanx-distal", "index-finger-tip", "thumb-metacarpal",
    "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip", "pinky-finger-metacarpal",
    "pinky-finger-phalanx-proximal", "pinky-finger-phalanx-intermediate",
    "pinky-finger-phalanx-distal", "pinky-finger-tip", "wrist"};

void expect_vec(const Vec3& a, const Vec3& b, float tol = 1e-6F) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << k;
}

TEST(MeshDataTest, BuiltInMeshesMeetTheirCountsAndTellingRows) {
  const HandMesh& m = *mesh_data::left_mesh();
  EXPECT_EQ(m.positions.size(), kVertices);
  EXPECT_EQ(m.indices.size(), mesh_data::kIndices);
  EXPECT_EQ(m.bind_translations.size(), kBones);
  std::vector<std::string_view> names;
  std::string_view text = m.bone_names;
  // The names are joined by newlines with none after the last one. A trailing newline would give
  // one more, empty name here, and the comparison with kBoneOrder would fail.
  for (std::size_t at = 0; at != std::string_view::npos;) {
    const auto end = text.find('\n', at);
    names.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    at = end == std::string_view::npos ? end : end + 1;
  }
  EXPECT_EQ(names, std::vector<std::string_view>(kBoneOrder.begin(), kBoneOrder.end()));
  const std::array<float, 16> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(m.mesh_bind_matrix, identity);
  // With no parents, each bind translation and rotation is already in the mesh frame, so the
  // inverse bind check below needs no walk up a bone chain.
  EXPECT_EQ(m.parents, std::vector<std::int16_t>(25, -1));

  // An unknown name gives 25, one past the last bone, so callers must spell the name exactly as in
  // kBoneOrder.
  auto bone = [&](std::string_view name) {
    return static_cast<std::size_t>(std::find(kBoneOrder.begin(), kBoneOrder.end(), name) -
                                    kBoneOrder.begin());
  };
  EXPECT_EQ(m.bind_translations[bone("wrist")], (Vec3{0, 0, 0}));
  // Quaternions are stored x, y, z, w, so this is a half turn about y and not the identity, which
  // is (0, 0, 0, 1).
  EXPECT_EQ(m.bind_rotations[bone("wrist")], (Quat{0, 1, 0, 0}));
  for (auto meta : {"middle-finger-metacarpal", "ring-finger-metacarpal", "index-finger-metacarpal",
                    "thumb-metacarpal", "pinky-finger-metacarpal"}) {
    EXPECT_EQ(m.bind_translations[bone(meta)], (Vec3{0, 0, 0})) << meta;
  }
  EXPECT_EQ(m.bind_translations[bone("middle-finger-phalanx-proximal")],
            (Vec3{-0.0012F, -0.0916F, -0.0049F}));
  EXPECT_EQ(m.bind_translations[bone("middle-finger-tip")], (Vec3{-0.0083F, -0.1793F, -0.0162F}));
  EXPECT_EQ(m.bind_rotations[bone("middle-finger-tip")], (Quat{0, 0.7071F, -0.7071F, 0}));
  EXPECT_EQ(m.bind_translations[bone("thumb-tip")], (Vec3{0.0926F, -0.0895F, 0.0291F}));

  // The starting values lie outside the mesh's extent, so the first vertex replaces them.
  float lo = 1, hi = -1, ymin = 1;
  for (const Vec3& p : m.positions) {
    lo = std::min(lo, p[0]);
    hi = std::max(hi, p[0]);
    ymin = std::min(ymin, p[1]);
  }
  EXPECT_EQ(lo, -0.0776F);
  EXPECT_EQ(hi, 0.0951F);
  EXPECT_NEAR(ymin, -0.18F, 0.01F);  // fingertips near y = -0.18
  for (std::size_t v = 0; v < kVertices; ++v) {
    float sum = 0;
    for (int k = 0; k < 4; ++k) {
      // Skinning does not divide by the weight total, as AxisConventionsAndWeights shows, so a sum
      // off 1 would shrink or stretch the vertex. The joint check also covers slots of weight 0,
      // which must still name an existing bone.
      sum += m.weights[v][k];
      EXPECT_LT(m.joints[v][k], kBones);
    }
    ASSERT_NEAR(sum, 1.0F, 1e-6F) << v;
  }
  for (auto i : m.indices) ASSERT_LT(i, kVertices);
  // Each inverse bind matrix undoes its bone's bind pose.
  for (const auto* mesh : {&m, mesh_data::right_mesh().get()}) {
    for (std::size_t b = 0; b < kBones; ++b) {
      const Mat4 world = math_utils::from_translation_rotation(mesh->bind_translations[b],
                                                               mesh->bind_rotations[b]);
      // Bind pose times its inverse must be the identity. The tolerance is there for float
      // rounding in the matrices.
      const Mat4 prod = math_utils::mat_mul(world, mesh->inverse_bind_matrices[b]);
      for (int k = 0; k < 16; ++k) ASSERT_NEAR(prod[k], identity[k], 1e-5F) << b << " " << k;
    }
  }
}

TEST(MeshDataTest, TheRightMeshIsTheLeftMirroredInX) {
  const HandMesh& l = *mesh_data::left_mesh();
  const HandMesh& r = *mesh_data::right_mesh();
  for (std::size_t v = 0; v < kVertices; ++v) {
    // Vertex numbers are the same on both sides, so one table of vertex indices, such as the taxel
    // map, serves both hands.
    ASSERT_EQ(r.positions[v], (Vec3{-l.positions[v][0], l.positions[v][1], l.positions[v][2]}));
  }
  for (std::size_t b = 0; b < kBones; ++b) {
    const Vec3& t = l.bind_translations[b];
    const Quat& q = l.bind_rotations[b];
    EXPECT_EQ(r.bind_translations[b], (Vec3{-t[0], t[1], t[2]}));
    // Mirroring in x keeps the x part of a rotation axis and flips y and z, giving (x, -y, -z, w).
    // The stored value is that quaternion negated, which is the same rotation, but this comparison
    // is by component and accepts only the stored sign.
    EXPECT_EQ(r.bind_rotations[b], (Quat{-q[0], q[1], q[2], -q[3]}));
  }
  // A mirror turns triangles inside out, so the last two corners are swapped to keep the faces
  // outward: (a, b, c) on the left is (a, c, b) on the right.
  for (std::size_t i = 0; i < mesh_data::kIndices; i += 3) {
    ASSERT_EQ(r.indices[i], l.indices[i]);
    ASSERT_EQ(r.indices[i + 1], l.indices[i + 2]);
    ASSERT_EQ(r.indices[i + 2], l.indices[i + 1]);
  }
  EXPECT_EQ(r.joints, l.joints);
  EXPECT_EQ(r.weights, l.weights);
  EXPECT_EQ(r.bone_names, l.bone_names);
}

TEST(MeshDataTest, EightThreadsShareOneMesh) {
  // Both sides may already be built by another test; what matters is that all
  // callers at once get the same object.
  std::vector<const HandMesh*> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 8; ++i) {
    threads.emplace_back([&got, i] {
      // Each thread writes only its own slot, and the slots are read after the joins, so no lock
      // is needed. Even slots hold the left mesh and odd ones the right.
      got[i] = (i % 2 == 0 ? mesh_data::left_mesh() : mesh_data::right_mesh()).get();
    });
  }
  for (auto& t : threads) t.join();
  // Slots 0 and 1 are the references for their side: slot 6 is compared with slot 0 and slot 7
  // with slot 1.
  for (std::size_t i = 2; i < 8; ++i) EXPECT_EQ(got[i], got[i % 2]);
  EXPECT_NE(got[0], got[1]);
}

TEST(MeshDataTest, CountChecks) {
  const auto good = mesh_data::builtin_bytes(false);
  // The uncut bytes must build first, so that a failure below can come only from the cut.
  EXPECT_NO_THROW((void)mesh_data::build_mesh(good));
  // One way to spoil the input: cut shortens a single field, and error is the whole message that
  // build_mesh must throw for it.
  struct Case {
    const char* name;
    std::function<void(mesh_data::MeshBytes&)> cut;
    std::string error;
  };
  // Most cuts keep whole elements, so they pass the element size check and reach the count check:
  // 12 bytes are one position of three floats, 64 one matrix of sixteen. The last case keeps 13
  // bytes, which is not a whole number of positions, and must fail on the size instead.
  const std::vector<Case> cases{
      {"positions", [](auto& b) { b.positions = b.positions.first(12); }, "positions count mismatch"},
      {"joints", [](auto& b) { b.joints = b.joints.first(8); }, "joints count mismatch"},
      {"weights", [](auto& b) { b.weights = b.weights.first(16); }, "weights count mismatch"},
      {"IBMs", [](auto& b) { b.inverse_bind_matrices = b.inverse_bind_matrices.first(64); },
       "IBM count mismatch"},
      {"indices", [](auto& b) { b.indices = b.indices.first(6); }, "indices count mismatch"},
      {"translations", [](auto& b) { b.bind_translations = b.bind_translations.first(12); },
       "bind_translations count mismatch"},
      {"rotations", [](auto& b) { b.bind_rotations = b.bind_rotations.first(16); },
       "bind_rotations count mismatch"},
      {"names", [](auto& b) { b.bone_names = b.bone_names.substr(0, b.bone_names.rfind('\n')); },
       "bone_names count mismatch: expected 25, got 24"},
      {"ragged bytes", [](auto& b) { b.positions = b.positions.first(13); },
       "raw byte length 13 is not a multiple of element size 12"},
  };
  for (const Case& c : cases) {
    // Each case cuts its own copy, so the cuts do not add up.
    auto b = good;
    c.cut(b);
    try {
      (void)mesh_data::build_mesh(b);
      // Reached only when build_mesh accepted the cut input. An exception that is not a
      // logic_error leaves the try block and fails the test too.
      ADD_FAILURE() << c.name;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

// A small mesh over the 25 bones: bone b at (0.01 b, -0.01 b, 0), bind
// rotation identity except where a test sets it, one vertex per bone.
std::shared_ptr<HandMesh> tiny_mesh() {
  // The triangle indices stay empty, as skinning these vertices does not need them.
  auto m = std::make_shared<HandMesh>();
  std::string names;
  for (std::size_t b = 0; b < kBones; ++b) {
    names += std::string(kBoneOrder[b]) + (b + 1 < kBones ? "\n" : "");
    const Vec3 t{0.01F * static_cast<float>(b), -0.01F * static_cast<float>(b), 0};
    // The wrist goes to the origin instead of (0.24, -0.24, 0). Bone 0 is there as well, so the
    // two share a bind position.
    m->bind_translations.push_back(b == 24 ? Vec3{0, 0, 0} : t);
    m->bind_rotations.push_back({0, 0, 0, 1});
  }
  static std::vector<std::string> keep;  // bone_names is a view
  // Being static, the list keeps the text alive after the function returns. Entries must not be
  // removed while a mesh from an earlier call is in use.
  keep.push_back(names);
  m->bone_names = keep.back();
  m->parents.assign(kBones, -1);
  for (std::size_t b = 0; b < kBones; ++b) {
    Mat4 ibm{};
    (void)math_utils::invert(
        math_utils::from_translation_rotation(m->bind_translations[b], m->bind_rotations[b]), ibm);
    m->inverse_bind_matrices.push_back(ibm);
    m->positions.push_back({0.01F, 0.02F, 0.03F});
    // Vertex b hangs on bone b alone, since the other three slots have weight 0. All vertices
    // share one rest position, so any difference between outputs comes from the bones or the
    // weights.
    m->joints.push_back({static_cast<std::uint16_t>(b), 0, 0, 0});
    m->weights.push_back({1, 0, 0, 0});
  }
  m->mesh_bind_matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  return m;
}

// Joint i of a skeleton placed exactly on the bind positions of its bones.
std::array<Vec3, 21> bind_skeleton(const Skinner& s, bool right,
                                   const std::array<int, 21>& joint_bone) {
  std::array<Vec3, 21> j{};
  for (std::size_t i = 0; i < 21; ++i) {
    // Joint 1 has no bone (-1) and stays at the origin.
    if (joint_bone[i] < 0) continue;
    const Vec3& p = s.world_bind_positions()[static_cast<std::size_t>(joint_bone[i])];
    // Turns the mesh frame into the skeleton frame. The point (0.01, 0.02, 0.03) becomes (0.01,
    // -0.03, 0.02) for the left hand and (-0.01, 0.03, 0.02) for the right. Both maps are plain
    // rotations, so lengths and angles are kept. The same formulas are written out in the tests
    // below and must change together.
    j[i] = right ? Vec3{-p[0], p[2], p[1]} : Vec3{p[0], -p[2], p[1]};
  }
  return j;
}

// Skeleton joint -> bone index in kBoneOrder.
constexpr std::array<int, 21> kJointBone{24, -1, 16, 17, 18, 11, 12, 13, 14, 1, 2,
                                         3,  4,  6,  7,  8,  9,  20, 21, 22, 23};

TEST(SkinnerTest, TheBindSkeletonGivesTheRestPose) {
  for (bool right : {false, true}) {
    SCOPED_TRACE(right ? "right" : "left");
    auto mesh = right ? mesh_data::right_mesh() : mesh_data::left_mesh();
    Skinner s(mesh, right);
    const auto joints = bind_skeleton(s, right, kJointBone);
    // With the joints on their bind positions no bone has to turn, so skinning must hand back the
    // mesh's own vertices, changed only by the frame conversion.
    const auto& out = s.skin(joints);
    ASSERT_EQ(out.size(), kVertices);
    for (std::size_t v = 0; v < kVertices; v += 7) {
      const Vec3& p = mesh->positions[v];
      const Vec3 want = right ? Vec3{-p[0], p[2], p[1]} : Vec3{p[0], -p[2], p[1]};
      expect_vec(out[v], want, 1e-5F);
    }
    for (std::size_t b = 0; b < kBones; ++b) {
      const Quat& q = s.bone_rotations()[b];
      const Quat& bind = mesh->bind_rotations[b];
      // A quaternion and its negative are the same rotation, so the sign of the dot product is
      // dropped. The value is the cosine of half the angle between the two; 0.9999 allows about
      // 1.6 degrees.
      const float d = std::abs(q[0] * bind[0] + q[1] * bind[1] + q[2] * bind[2] + q[3] * bind[3]);
      EXPECT_NEAR(d, 1.0F, 1e-4F) << b;
    }
  }
}

TEST(SkinnerTest, AxisConventionsAndWeights) {
  auto mesh = tiny_mesh();
  mesh->weights[24] = {0.5F, 0, 0, 0};  // the wrist's vertex: weights summing to 0.5
  for (bool right : {false, true}) {
    Skinner s(mesh, right);
    auto joints = bind_skeleton(s, right, kJointBone);
    // Only the wrist moves: its vertex follows its skin matrix, scaled by 0.5.
    const Vec3 shift_mesh{0.001F, 0.002F, 0.003F};
    const Vec3 w = s.world_bind_positions()[24];
    const Vec3 moved{w[0] + shift_mesh[0], w[1] + shift_mesh[1], w[2] + shift_mesh[2]};
    // Only joint 0, the wrist, leaves its bind position. Vertex 5, on the ring metacarpal, must
    // stay put, which shows that a metacarpal does not follow the wrist's shift.
    joints[0] = right ? Vec3{-moved[0], moved[2], moved[1]} : Vec3{moved[0], -moved[2], moved[1]};
    const auto& out = s.skin(joints);
    // A vertex of weight (1, 0, 0, 0) on an unmoved bone: (0.01, 0.02, 0.03)
    // in the mesh frame comes out converted.
    expect_vec(out[5], right ? Vec3{-0.01F, 0.03F, 0.02F} : Vec3{0.01F, -0.03F, 0.02F});
    // The weighted sum is not normalised: 0.5 * (0.011, 0.022, 0.033) = (0.0055, 0.011, 0.0165),
    // which for the left hand comes out as (0.0055, -0.0165, 0.011).
    const Vec3 half{0.5F * (0.01F + shift_mesh[0]), 0.5F * (0.02F + shift_mesh[1]),
                    0.5F * (0.03F + shift_mesh[2])};
    expect_vec(out[24], right ? Vec3{-half[0], half[2], half[1]} : Vec3{half[0], -half[2], half[1]});
  }
}

TEST(SkinnerTest, AimRulesAndTipsFollowTheirDistalPhalanx) {
  auto mesh = tiny_mesh();
  Skinner s(mesh, false);
  auto joints = bind_skeleton(s, false, kJointBone);
  auto to_skel = [](const Vec3& p) { return Vec3{p[0], -p[2], p[1]}; };
  const auto& bind = s.world_bind_positions();
  // Index PIP (bone 12) lands on its own target's child (bone 13): no direction.
  joints[6] = joints[7];
  // Ring proximal (bone 6) aims straight back: its child goes past it the other way.
  const Vec3 d{bind[7][0] - bind[6][0], bind[7][1] - bind[6][1], bind[7][2] - bind[6][2]};
  // Joint 14 drives bone 7, the child of bone 6. Bone 6 is at (0.06, -0.06, 0) and its child at
  // (0.07, -0.07, 0), so the child is put at (0.05, -0.05, 0). Opposite directions define no
  // single axis to turn about.
  joints[14] = to_skel({bind[6][0] - d[0], bind[6][1] - d[1], bind[6][2] - d[2]});
  // Middle distal (bone 3) turns: its tip moves sideways.
  joints[12] = to_skel({bind[4][0] + 0.02F, bind[4][1], bind[4][2] + 0.01F});
  (void)s.skin(joints);
  const auto& q = s.bone_rotations();
  // Without a usable direction a bone keeps its bind rotation, identity in this mesh. The match is
  // exact because no turn is applied.
  EXPECT_EQ(q[12], (Quat{0, 0, 0, 1}));
  EXPECT_EQ(q[6], (Quat{0, 0, 0, 1}));
  EXPECT_NE(q[3], (Quat{0, 0, 0, 1}));
  // A tip has no child to aim at, so it takes the rotation of the bone before it.
  EXPECT_EQ(q[4], q[3]);  // middle tip copies middle distal
  EXPECT_EQ(q[24], (Quat{0, 0, 0, 1}));  // the wrist keeps its bind rotation
}

TEST(SkinnerTest, SingularMeshBindAndMissingWrist) {
  auto mesh = tiny_mesh();
  // All zeros, so the determinant is 0 and there is no inverse.
  mesh->mesh_bind_matrix = {};
  // Must exist before the Skinner, whose constructor logs the warning.
  log::ScopedCapture capture;
  Skinner s(mesh, false);
  const auto warnings = capture.find("mesh_bind_matrix is singular, using identity inverse",
                                     kSkinnerTarget);
  EXPECT_EQ(warnings.size(), 1u);
  const auto& out = s.skin(bind_skeleton(s, false, kJointBone));
  // The identity fallback gives the same point as an unspoilt tiny mesh, whose bind matrix is the
  // identity.
  expect_vec(out[5], Vec3{0.01F, -0.03F, 0.02F});
  // Still one record after skin(), so the warning is not repeated per frame.
  EXPECT_EQ(capture.records().size(), 1u);

  auto no_wrist = tiny_mesh();
  // Static because bone_names only views the text. Renaming the last entry keeps 25 names, so the
  // error must come from the search for the wrist and not from a count.
  static const std::string renamed = [] {
    std::string n(tiny_mesh()->bone_names);
    n.replace(n.rfind("wrist"), 5, "carpus");
    return n;
  }();
  no_wrist->bone_names = renamed;
  try {
    Skinner bad(no_wrist, false);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "wrist bone not found");
  }
}

}  // namespace
}  // namespace kivo::sdk::algorithms::mesh_skinning
