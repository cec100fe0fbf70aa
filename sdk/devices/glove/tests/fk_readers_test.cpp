// The skeleton and fingertip handlers: what a wake-up emits from the FK
// share, and what it logs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/algorithms/fk_snapshot_share.hpp"
#include "sdk/devices/glove/handlers/fk_readers.hpp"
#include "sdk/devices/glove/testing/handler_bed.hpp"

namespace kivo::sdk::devices::glove {
namespace {

using namespace std::chrono_literals;
using algorithms::fk_snapshot_share::FkSnapshot;
using log::Level;
using testing::HandlerBed;

std::shared_ptr<const FkSnapshot> snapshot(std::uint32_t seq) {
  auto s = std::make_shared<FkSnapshot>();
  s->seq = seq;
  s->timestamp_us = 1000u + seq;
  s->finger_confidence = {0.9, 0.8, 0.7, 0.6, 0.5};
  for (std::size_t i = 0; i < 5; ++i) {
    s->tips[i] = {{0.01F * static_cast<float>(i), static_cast<float>(seq), 0.0F}, {0.0F, 0.0F, 0.0F, 1.0F}};
  }
  for (std::size_t j = 0; j < 21; ++j) {
    s->joints.push_back({"j" + std::to_string(j), {{static_cast<float>(j), 0.0F, 0.0F}, {0.0F, 0.0F, 0.0F, 1.0F}}, 0.0F});
  }
  return s;
}

struct Publish {
  std::uint32_t seq;
};
/// A wake-up and what it must do: emit the snapshot of `emits`, log `debug`
/// ("{}" for the handler's name) first, or both.
struct Wake {
  std::optional<std::uint32_t> emits;
  std::string debug;
};
using Step = std::variant<Publish, Wake>;

struct Case {
  const char* name;
  std::vector<Step> steps;
};

struct Reader {
  const char* name;
  hub::HandlerFactory factory;
  std::string_view target;
};

TEST(FkReaders, WhatAWakeUpEmitsAndLogs) {
  const std::vector<Case> cases{
      {"no snapshot yet",
       {Wake{std::nullopt, "{}: FK snapshot not yet available, skipping frame"}, Publish{3},
        Wake{3, ""}}},
      {"first wake emits the newest, silently", {Publish{7}, Publish{8}, Wake{8, ""}}},
      {"gap, then duplicate",
       {Publish{6}, Wake{6, ""}, Publish{7}, Publish{8},
        Wake{8, "{}: share advanced 2 frames since last emit (seq 6 → 8), consumer lag"},
        Wake{std::nullopt, "{}: duplicate trigger for share seq=8, skipping"}}},
      {"seq wraps", {Publish{4294967295u}, Wake{4294967295u, ""}, Publish{0}, Wake{0, ""}}},
      {"seq jumps back",
       {Publish{10}, Wake{10, ""}, Publish{3},
        Wake{3, "{}: share advanced 4294967289 frames since last emit (seq 10 → 3), consumer lag"}}},
  };
  const std::vector<Reader> readers{
      {"hand_skeleton", &handlers::hand_skeleton::spawn, handlers::hand_skeleton::kTarget},
      {"tip_poses", &handlers::tip_poses::spawn, handlers::tip_poses::kTarget},
  };
  int device = 0;
  for (const auto& reader : readers) {
    for (const auto& c : cases) {
      for (const bool right : {false, true}) {
        SCOPED_TRACE(fmt::format("{} / {} / {}", reader.name, c.name, right ? "right" : "left"));
        HandlerBed bed(fmt::format("GLV1-FK-{:04}", device++));
        bed.set_hand_side(right ? "right" : "left");
        ASSERT_TRUE(bed.start(reader.factory));
        auto share = algorithms::fk_snapshot_share::share_for(bed.store().device_sn());
        std::uint32_t emit = 0;
        std::vector<std::string> debug;
        for (const auto& step : c.steps) {
          if (const auto* p = std::get_if<Publish>(&step)) {
            algorithms::fk_snapshot_share::publish(*share, snapshot(p->seq));
            continue;
          }
          const auto& wake = std::get<Wake>(step);
          bed.feed({});
          if (!wake.debug.empty()) {
            debug.push_back(fmt::format(fmt::runtime(wake.debug), reader.name));
            ASSERT_TRUE(bed.logged(Level::Debug, reader.target, debug.back()));
          }
          if (!wake.emits) continue;
          const std::uint32_t seq = *wake.emits;
          ++emit;
          if (reader.target == handlers::hand_skeleton::kTarget) {
            auto out = bed.next<core::schema::HandSkeleton>();
            ASSERT_TRUE(out);
            EXPECT_EQ(out->header, (core::schema::FrameHeader{seq, 1000u + seq, right ? "r_wrist" : "l_wrist"}));
            ASSERT_EQ(out->joints.size(), 21u);
            EXPECT_EQ(out->joints[5].name, "j5");
            EXPECT_EQ(out->joints[5].pose.position[0], 5.0F);
            EXPECT_FLOAT_EQ(out->joints[0].confidence, 0.7F);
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
              EXPECT_EQ(out->poses[i].pose.position[1], static_cast<float>(seq));
            }
          }
        }
        EXPECT_TRUE(bed.quiet_for(30ms));
        EXPECT_EQ(bed.messages(Level::Debug, reader.target), debug);
        EXPECT_TRUE(bed.messages(Level::Warn, reader.target).empty());
      }
    }
  }
}

TEST(FkReaders, OneShareForEveryHandlerOfADevice) {
  EXPECT_EQ(algorithms::fk_snapshot_share::share_for("GLV1-FK-SAME"),
            algorithms::fk_snapshot_share::share_for("GLV1-FK-SAME"));
  EXPECT_NE(algorithms::fk_snapshot_share::share_for("GLV1-FK-SAME"),
            algorithms::fk_snapshot_share::share_for("GLV1-FK-OTHER"));
}

}  // namespace
}  // namespace kivo::sdk::devices::glove
