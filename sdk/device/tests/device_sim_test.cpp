// Typed GET, SET and ACTION through the SDK device handle against the
// simulated device over loopback UDP, asserting on the frames it received.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "client/device/options.hpp"
#include "client/manager/device_manager.hpp"
#include "client/tests/sim_process.hpp"
#include "sdk/device/device.hpp"
#include "sdk/device/manager_client.hpp"

namespace kivo::sdk {
namespace {

constexpr std::uint8_t kGetRequest = 0x20;
constexpr std::uint8_t kSetRequest = 0x22;

class DeviceOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::filesystem::temp_directory_path() /
           fmt::format("kivo_device_sim_{}_{}.jsonl", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    sim_.emplace(std::vector<std::string>{"--fixture", KIVO_DEVICE_SIM_FIXTURE, "--log",
                                          log_.string()});
    ASSERT_TRUE(sim_->ok());
    client::ConnectOptions options;
    options.auto_time_sync_interval = std::nullopt;
    auto entry = manager_.connect_protocol(
        "dev", "fallback-sn",
        client::DiscoveredDevice{sim_->address(), std::nullopt, std::nullopt,
                                 client::TransportType::Udp, client::DeviceType::Unknown},
        options);
    ASSERT_TRUE(entry) << entry.error().message();
    auto ops = std::make_shared<device::ManagerClient>(*entry);
    const std::string sn = ops->serial_number();
    auto store = std::make_shared<SdkParamStore>(sn, 254, "", toml::table{});
    device_.emplace(sn, std::move(ops), std::move(store), nullptr, true);
  }
  void TearDown() override {
    (void)manager_.disconnect("dev");
    std::filesystem::remove(log_);
  }

  /// Requests of `type` the device has received (its state answer comes after them).
  int received(std::uint8_t type) {
    std::smatch m;
    const auto state = sim_->command(R"({"cmd":"state"})");
    const std::regex key(fmt::format(R"("rx_0x{:02x}":\s*(\d+))", type));
    return std::regex_search(state, m, key) ? std::stoi(m[1].str()) : 0;
  }

  /// GET/SET frames in the order the device saw and answered them: "rx32", "tx33", ...
  std::vector<std::string> request_frames() const {
    std::ifstream in(log_);
    const std::regex frame(R"x("dir": "(rx|tx)".*"msg_type": (32|33|34|35),)x");
    std::vector<std::string> order;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, frame) && line.find("\"fault\"") == std::string::npos) {
        order.push_back(m[1].str() + m[2].str());
      }
    }
    return order;
  }

  std::filesystem::path log_;
  std::optional<client::testing::SimProcess> sim_;
  client::DeviceManager manager_;
  std::optional<Device> device_;
};

TEST_F(DeviceOnSim, GetSetAndActionRoundTrip) {
  const Device& d = *device_;
  EXPECT_EQ(d.get<std::string>("serial").value(), "DEV-SIM-0001");
  EXPECT_EQ(d.get<std::uint16_t>("sensor.rate").value(), 100);

  ASSERT_TRUE(d.set<std::uint16_t>("sensor.rate", 250));
  ASSERT_TRUE(d.set<float>("sensor.gain", 1.25f));
  ASSERT_TRUE(d.set<std::string>("label", "left glove"));
  EXPECT_EQ(d.get<std::uint16_t>("sensor.rate").value(), 250);
  EXPECT_EQ(d.get<float>("sensor.gain").value(), 1.25f);
  EXPECT_EQ(d.get<std::string>("label").value(), "left glove");

  const int sets = received(kSetRequest);
  const auto action = d.execute_action("calibrate");
  ASSERT_TRUE(action) << fmt::format("{}", action.error());
  EXPECT_EQ(received(kSetRequest), sets + 1);
}

TEST_F(DeviceOnSim, RefusalsSendNothing) {
  const Device& d = *device_;
  const int gets = received(kGetRequest);
  const int sets = received(kSetRequest);
  struct Case {
    SdkResult<void> result;
    std::string_view text;
  };
  auto drop = [](auto r) -> SdkResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<Case> cases{
      {d.set<std::string>("serial", "x"),
       "Access denied for 'serial': resource does not support SET operation"},
      {drop(d.get<bool>("calibrate")),
       "Access denied for 'calibrate': resource does not support GET operation"},
      {d.execute_action("sensor/rate"),
       "Access denied for 'sensor/rate': resource does not support ACTION operation"},
      {drop(d.get<std::uint8_t>("sensor.rate")),
       "Schema mismatch at 'sensor/rate': expected 0x0001, got 0x0002"},
      {d.set<float>("sensor.rate", 1.0f),
       "Schema mismatch at 'sensor/rate': expected 0x0009, got 0x0002"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.text;
    EXPECT_EQ(fmt::format("{}", c.result.error()), c.text);
  }
  EXPECT_EQ(received(kGetRequest), gets);
  EXPECT_EQ(received(kSetRequest), sets);
}

TEST_F(DeviceOnSim, EightThreadsNeverOverlapRequests) {
  const Device& d = *device_;
  // Slow answers give overlapping requests every chance to show.
  sim_->command(R"({"cmd":"delay","ms":5,"types":["0x21","0x23"]})");
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const auto value = static_cast<std::uint16_t>(t * 100 + i);
        if (!d.set<std::uint16_t>("sensor.rate", value)) ++failures;
        if (!d.get<std::uint16_t>("sensor.rate")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);

  (void)received(kSetRequest);  // the capture holds every answer before this one
  const auto frames = request_frames();
  ASSERT_EQ(frames.size(), 2u * 2u * kThreads * kRounds);
  for (std::size_t i = 0; i + 1 < frames.size(); i += 2) {
    const bool answered_first = (frames[i] == "rx32" && frames[i + 1] == "tx33") ||
                                (frames[i] == "rx34" && frames[i + 1] == "tx35");
    ASSERT_TRUE(answered_first) << "request " << i / 2 << ": " << frames[i] << " then "
                                << frames[i + 1];
  }
}

}  // namespace
}  // namespace kivo::sdk
