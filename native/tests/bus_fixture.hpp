#pragma once

// Tests on the stand-in library's simulated bus: every test starts from an
// empty bus and leaves it empty.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native/bridge.hpp"
#include "native/devlib/sim/control.hpp"

namespace kivo::native::testing {

namespace sim = kivohandcpp::sim;

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override { bus().reset(); }
  void TearDown() override { bus().reset(); }

  static sim::Bus& bus() { return sim::Bus::instance(); }

  /// A hand whose joints all carry `enabled` as their enable flag and whose
  /// position k is 0.01 x k.
  static sim::SimHand add_hand(sim::HandSpec spec, std::uint8_t enabled = 1) {
    auto hand = bus().add_hand(std::move(spec));
    kivo_hand_native::JointArray positions{};
    for (int k = 0; k < 20; ++k) {
      hand.set_register(sim::joint_register(k / 4, k % 4, 11), sim::to_buffer(enabled));
      positions[static_cast<std::size_t>(k / 4)][static_cast<std::size_t>(k % 4)] = 0.01 * k;
    }
    hand.set_positions(positions);
    return hand;
  }
};

/// The error text of a bridged call, or "ok".
inline std::string text_of(const kivo_hand_native::BridgeOutcome& outcome) {
  return outcome ? *outcome : std::string("ok");
}

/// The register indexes of a list of requests.
inline std::vector<std::int32_t> indexes_of(const std::vector<sim::Request>& requests) {
  std::vector<std::int32_t> out;
  for (const auto& r : requests) out.push_back(r.index);
  return out;
}

/// Register index of joint k (grid order) at `offset`.
inline std::int32_t joint_reg(int k, int offset) {
  return sim::joint_register(k / 4, k % 4, offset);
}

}  // namespace kivo::native::testing
