// The offline pipeline's solve cache: one solve per distinct recorded frame.
#include <gtest/gtest.h>

#include "sdk/families/glove/hand_model.hpp"
#include "core/payload/codec.hpp"
#include "sdk/families/glove/offline_pipeline.hpp"
#include "sdk/families/glove/testing/hand_fk.hpp"

namespace kivo::sdk::families::glove::offline_pipeline {
namespace {

using core::schema::EmfPoseArray;
using core::schema::FingertipPoses;
using core::schema::HandSkeleton;

class OfflineCacheTest : public ::testing::Test {
 protected:
  OfflineCacheTest() : fk_(builtin_hand_model(true)->text) {}

  static OfflineHandIkCache make_cache() {
    auto solver = algorithms::hand_solver::build(builtin_hand_model(true)->text, true);
    EXPECT_TRUE(solver) << solver.error().message();
    return OfflineHandIkCache(std::move(*solver));
  }

  EmfPoseArray frame(double bend, std::uint32_t seq) {
    std::array<double, 21> theta{};
    theta[1] = -0.4;  // an abducted thumb keeps its coil off the transmitter's plane
    for (std::size_t o = 5; o < 21; o += 4) theta[o] = bend;
    fk_.set_theta(theta);
    return fk_.coil_frame(seq, 1000 + seq);
  }

  // Solves as a caller does: key first, then the cache.
  static SdkResult<void> solve(OfflineHandIkCache& cache, const EmfPoseArray& input) {
    auto key = encode_input(input);
    EXPECT_TRUE(key);
    return solve_joint_angles(cache, input, std::move(*key));
  }

  // Fills the derived records as the offline fingertip and skeleton calls do.
  static void derive(OfflineHandIkCache& cache) {
    cache.tip_poses = FingertipPoses{};
    cache.skeleton = HandSkeleton{};
  }

  testing::HandFk fk_;
};

TEST_F(OfflineCacheTest, KeyIsThePostcardEncoding) {
  const EmfPoseArray a = frame(0.3, 7);
  auto key = encode_input(a);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, core::payload::postcard_encode(a));
  auto back = core::payload::postcard_decode<EmfPoseArray>(*key);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.seq, 7u);
  EXPECT_EQ(back->poses.size(), 5u);
}

TEST_F(OfflineCacheTest, EachDistinctInputSolvesOnceAndOnlyTheLatestIsKept) {
  OfflineHandIkCache cache = make_cache();
  const EmfPoseArray a = frame(0.3, 1);
  const EmfPoseArray b = frame(0.6, 2);

  ASSERT_TRUE(solve(cache, a));
  ASSERT_TRUE(cache.output);
  EXPECT_EQ(cache.output->angles.header.seq, 1u);
  derive(cache);
  // Joint angles, fingertips and skeleton of the same frame: no new solve, so
  // what was derived stays.
  ASSERT_TRUE(solve(cache, a));
  ASSERT_TRUE(solve(cache, a));
  EXPECT_TRUE(cache.tip_poses && cache.skeleton);

  // A, B, A: three solves; the cache ends keyed by A with nothing derived.
  ASSERT_TRUE(solve(cache, b));
  EXPECT_FALSE(cache.tip_poses || cache.skeleton);
  EXPECT_EQ(cache.output->angles.header.seq, 2u);
  derive(cache);
  ASSERT_TRUE(solve(cache, a));
  EXPECT_FALSE(cache.tip_poses || cache.skeleton);
  EXPECT_EQ(*cache.last_input_key, *encode_input(a));
  EXPECT_EQ(cache.output->angles.header.seq, 1u);
}

TEST_F(OfflineCacheTest, AnyHeaderFieldMakesANewInput) {
  OfflineHandIkCache cache = make_cache();
  EmfPoseArray a = frame(0.3, 1);
  ASSERT_TRUE(solve(cache, a));
  derive(cache);
  a.header.seq = 2;  // same poses, another seq
  ASSERT_TRUE(solve(cache, a));
  EXPECT_FALSE(cache.tip_poses || cache.skeleton);
  EXPECT_EQ(cache.output->angles.header.seq, 2u);
  derive(cache);
  a.header.frame_id = "r_hand_emf_tx";
  ASSERT_TRUE(solve(cache, a));
  EXPECT_FALSE(cache.tip_poses || cache.skeleton);
}

TEST_F(OfflineCacheTest, AFailedSolveKeepsThePreviousResults) {
  OfflineHandIkCache cache = make_cache();
  const EmfPoseArray a = frame(0.3, 1);
  ASSERT_TRUE(solve(cache, a));
  derive(cache);
  const auto angles = cache.output->angles.fingers;

  EmfPoseArray four = frame(0.6, 2);
  four.poses.pop_back();
  auto failed = solve(cache, four);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Internal error: hand_solver(Right): expected 5 EMF poses, got 4");
  EXPECT_EQ(*cache.last_input_key, *encode_input(a));
  EXPECT_TRUE(cache.tip_poses && cache.skeleton);
  ASSERT_EQ(cache.output->angles.fingers.size(), angles.size());
  EXPECT_EQ(cache.output->angles.fingers[1].angles, angles[1].angles);
  // The next valid frame is compared with the last valid one: A again is free.
  ASSERT_TRUE(solve(cache, a));
  EXPECT_TRUE(cache.tip_poses && cache.skeleton);
}

}  // namespace
}  // namespace kivo::sdk::families::glove::offline_pipeline
