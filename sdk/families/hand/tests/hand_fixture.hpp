#pragma once

// First hands on the stand-in library's simulated bus, connected through an
// SDK manager with the real native port, in a temporary HOME.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "native/tests/bus_fixture.hpp"
#include "sdk/families/hand/composite.hpp"
#include "sdk/manager/manager.hpp"

namespace kivo::sdk::families::hand::testing {

namespace sim = kivohandcpp::sim;
using core::schema::HandJointCommand;
using core::schema::HandJointStates;

/// Names of this process's threads that begin with `prefix`.
inline std::vector<std::string> threads_named(std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

/// Joint command bytes with `positions` and nothing else.
inline std::vector<std::uint8_t> command_bytes(std::vector<double> positions) {
  HandJointCommand command;
  command.position = std::move(positions);
  return core::payload::postcard_encode(command);
}
/// Positions 0.1 x (i + 1) for i in 0..count.
inline std::vector<double> ramp(std::size_t count) {
  std::vector<double> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(0.1 * static_cast<double>(i + 1));
  return out;
}

/// The error text of a result, or "ok".
template <class R>
std::string text_of(const R& result) {
  return result ? std::string("ok") : result.error().message();
}

class HandTest : public native::testing::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    home_.emplace();
    manager_ = SdkManager::create({});
  }
  void TearDown() override {
    (void)manager_->disconnect_all();
    manager_.reset();
    // Closed backends end their threads within one status period.
    EXPECT_TRUE(kivo::testing::eventually([] { return threads_named("kivo_hand_").empty(); }));
    home_.reset();
    BusTest::TearDown();
  }

  /// A hand "KH-1" (right, product serial "KH0001") with positions 0.01 x k.
  static sim::SimHand add_first_hand(sim::HandSpec spec = {.usb_serial = "KH-1"},
                                     std::uint8_t side = 0, const std::string& product_sn = "KH0001") {
    auto hand = add_hand(std::move(spec));
    hand.set_register(0, sim::to_buffer(side));
    set_product_sn(hand, product_sn);
    hand.set_register(11, sim::to_buffer(36.5f));
    hand.set_register(12, sim::to_buffer(24.25f));
    return hand;
  }
  static void set_product_sn(sim::SimHand& hand, const std::string& text) {
    for (int r = 0; r < 6; ++r) {
      sim::Buffer8 value{};
      for (std::size_t b = 0; b < 4; ++b) {
        const std::size_t i = 4 * static_cast<std::size_t>(r) + b;
        value[b] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
      }
      hand.set_register(4 + r, value);
    }
  }

  SdkResult<Device> connect(std::optional<std::string> sn = "KH-1", bool with_tactile = true,
                            const std::string& name = "hand") {
    return manager_->connect(NativeTarget{std::move(sn), with_tactile}, name);
  }
  /// Connects the hand "KH-1"; fails the test when it cannot.
  Device connected(bool with_tactile = true) {
    auto device = connect("KH-1", with_tactile);
    EXPECT_TRUE(device.has_value()) << text_of(device);
    return std::move(*device);
  }
  static std::shared_ptr<KivoHandComposite> composite(const Device& device) {
    return Device::handler_as<KivoHandComposite>(*device.client());
  }

  std::optional<kivo::testing::TempHome> home_;
  std::shared_ptr<SdkManager> manager_;
};

}  // namespace kivo::sdk::families::hand::testing
