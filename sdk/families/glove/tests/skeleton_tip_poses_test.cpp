// The skeleton and fingertip handlers: what each joint-angle value emits,
// and what they log.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sdk/families/glove/handlers/skeleton_tip_poses.hpp"
#include "sdk/families/glove/handlers/values.hpp"
#include "sdk/families/glove/testing/handler_bed.hpp"

namespace kivo::sdk::families::glove {
namespace {

using namespace std::chrono_literals;
using handlers::JointAnglesValue;
using log::Level;
using testing::HandlerBed;

/// The value `hand_joint_angles` publishes for one solve of frame `seq`.
JointAnglesValue solved(std::uint32_t seq) {
  JointAnglesValue v;
  v.solve.angles.header = {seq, 1000u + seq, "l_hand_emf_tx"};
  // A different confidence for each finger, so that a value given to the wrong finger is noticed.
  v.solve.finger_confidence = {0.9, 0.8, 0.7, 0.6, 0.5};
  for (std::size_t i = 0; i < 5; ++i) {
    // The x of a tip tells its finger and the y its frame, which lets the reader test prove that a
    // pose came from this very solve.
    v.solve.tips[i] = {{0.01F * static_cast<float>(i), static_cast<float>(seq), 0.0F},
                       {0.0F, 0.0F, 0.0F, 1.0F}};
  }
  for (std::size_t j = 0; j < 21; ++j) {
    // The joints carry a confidence of 0 here, so a published confidence above 0 must have come
    // from the finger confidences.
    v.solve.joints.push_back(
        {"j" + std::to_string(j), {{static_cast<float>(j), 0.0F, 0.0F}, {0.0F, 0.0F, 0.0F, 1.0F}}, 0.0F});
  }
  return v;
}

struct Reader {
  const char* name;
  hub::HandlerFactory factory;
  std::string_view target;
};

// Every value is one solve and emits one record of it, whatever its seq:
// the skeleton keeps the frame's seq, the fingertips count their records.
TEST(FkReaders, EachJointAngleValueEmitsItsSolve) {
  // A repeated 9, the largest 32-bit value followed by 0, and a step back to 3: a handler that
  // dropped duplicates or older frames would fail on one of these.
  const std::vector<std::uint32_t> seqs{6, 7, 9, 9, 4294967295u, 0, 3};
  const std::vector<Reader> readers{
      {"hand_skeleton", &handlers::hand_skeleton::spawn, handlers::hand_skeleton::kTarget},
      {"tip_poses", &handlers::tip_poses::spawn, handlers::tip_poses::kTarget},
  };
  int device = 0;
  for (const auto& reader : readers) {
    for (const bool right : {false, true}) {
      SCOPED_TRACE(fmt::format("{} / {}", reader.name, right ? "right" : "left"));
      // Four runs with four serials, 0000 to 0003, keep whatever is held per device apart.
      HandlerBed bed(fmt::format("GLV1-FK-{:04}", device++));
      bed.set_hand_side(right ? "right" : "left");
      ASSERT_TRUE(bed.start(reader.factory));
      // Restarts with each handler. Frames 6, 7 and 9 thus leave the fingertip handler as records
      // 1, 2 and 3, and the second 9 as record 4.
      std::uint32_t emit = 0;
      for (const std::uint32_t seq : seqs) {
        bed.feed_value(solved(seq));
        ++emit;
        if (reader.target == handlers::hand_skeleton::kTarget) {
          auto out = bed.next<core::schema::HandSkeleton>();
          ASSERT_TRUE(out);
          // The frame id follows the device's hand side. The solve's own id, "l_hand_emf_tx", does
          // not come through even on the left hand.
          EXPECT_EQ(out->header, (core::schema::FrameHeader{seq, 1000u + seq, right ? "r_wrist" : "l_wrist"}));
          ASSERT_EQ(out->joints.size(), 21u);
          EXPECT_EQ(out->joints[5].name, "j5");
          EXPECT_EQ(out->joints[5].pose.position[0], 5.0F);
          EXPECT_FLOAT_EQ(out->joints[0].confidence, 0.7F);
          // After joint 0 each finger owns four joints in a row, 1 + 5 * 4 = 21: joints 1 to 4
          // take the first finger's 0.9 and joints 17 to 20 the fifth's 0.5.
          for (std::size_t j = 1; j <= 4; ++j) EXPECT_FLOAT_EQ(out->joints[j].confidence, 0.9F);
          for (std::size_t j = 17; j <= 20; ++j) EXPECT_FLOAT_EQ(out->joints[j].confidence, 0.5F);
        } else {
          auto out = bed.next<core::schema::FingertipPoses>();
          ASSERT_TRUE(out);
          EXPECT_EQ(out->header, (core::schema::FrameHeader{emit, 1000u + seq, right ? "r_wrist" : "l_wrist"}));
          ASSERT_EQ(out->poses.size(), 5u);
          const std::vector<float> want{0.9F, 0.8F, 0.7F, 0.6F, 0.5F};
          for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_FLOAT_EQ(out->poses[i].confidence, want[i]);
            // Both sides pass through float, so 4294967295, which rounds to 4294967296, still
            // compares equal.
            EXPECT_EQ(out->poses[i].pose.position[1], static_cast<float>(seq));
          }
        }
      }
      // No value may bring a second record after the one already read.
      EXPECT_TRUE(bed.quiet_for(30ms));
      EXPECT_TRUE(bed.messages(Level::Debug, reader.target).empty());
      EXPECT_TRUE(bed.messages(Level::Warn, reader.target).empty());
    }
  }
}

// Joint angles as a device's bytes (a glove that offers them itself) carry
// no solve: nothing is emitted, at debug level.
TEST(FkReaders, JointAnglesWithoutTheirSolveEmitNothing) {
  for (const Reader reader : {Reader{"hand_skeleton", &handlers::hand_skeleton::spawn,
                                     handlers::hand_skeleton::kTarget},
                              Reader{"tip_poses", &handlers::tip_poses::spawn,
                                     handlers::tip_poses::kTarget}}) {
    SCOPED_TRACE(reader.name);
    HandlerBed bed;
    ASSERT_TRUE(bed.start(reader.factory));
    // Fed as an encoded record and not as a value, so the angles arrive intact but without the
    // solve that both handlers read from.
    bed.feed_record(solved(4).solve.angles);
    // Awaited before the quiet check, so the silence is measured after the frame was handled.
    ASSERT_TRUE(bed.logged(Level::Debug, reader.target,
                           fmt::format("{}: FK snapshot not yet available, skipping frame",
                                       reader.name)));
    EXPECT_TRUE(bed.quiet_for(30ms));
  }
}

}  // namespace
}  // namespace kivo::sdk::families::glove
