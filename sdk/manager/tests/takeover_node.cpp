// An SDK process for the takeover tests across processes: one manager over
// the real device client and network, with the takeover's timing seams,
// driven by plain lines on stdin.
//
//   takeover_node [--rank-step MS] [--grace MS] [--sim-address A --sim-sn SN]
//
// With a simulated link device given, discovery finds it at that address.
//
// Prints "ready" once up, then answers each command with "ok ..." or
// "error <text>":
//   connect <sn> <name> [nobridge]  connects by serial number
//   disconnect <name>
//   get <name> <path>               "ok <n>": a one-byte value read through the device
//   text <name> <path>              "ok <text>": a text value read through the device
//   priority <name>                 "ok <p>": its node token's priority, "ok -" without one
//   names                           "ok devices=a,b bridges=.. tokens=.. watchers=.."
//   log <text>                      "ok <n>": manager log lines holding <text> so far
//   dump                            "ok | <target>: <line> | ...": every line captured
//   quit
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "client/zenoh/connect.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/manager.hpp"
#include "sdk/manager/takeover.hpp"
#include "sdk/manager/tests/manager_probe.hpp"

namespace {

using namespace kivo::sdk;

/// The device client with no pauses between a network connect's
/// capability attempts, so a connect to a device that is gone fails soon.
class ShortPauses final : public manager::ClientPort {
 public:
  ShortPauses() {
    seams_.sleep = [](std::chrono::milliseconds) {};
  }

  kivo::client::Result<manager::ClientHandle> connect_protocol(
      std::string_view name, std::string_view sn, const ScanRecord& record,
      const ConnectOptions& options) override {
    if (record.transport_type != TransportType::Zenoh) {
      return inner_->connect_protocol(name, sn, record, options);
    }
    kivo::client::NetworkConnectSettings network;
    network.client_endpoint = options.client_endpoint;
    network.listen = options.listen;
    return network_connect(name, sn, std::string_view(record.address), network);
  }
  kivo::client::Result<manager::ClientHandle> connect_address(std::string_view address,
                                                              const ConnectOptions& options,
                                                              std::string_view name) override {
    return inner_->connect_address(address, options, name);
  }
  kivo::client::Result<manager::ClientHandle> connect_zenoh(
      std::string_view name, std::string_view sn, std::optional<std::string_view> address,
      const ConnectOptions& options) override {
    return inner_->connect_zenoh(name, sn, address, options);
  }
  kivo::client::Result<manager::ClientHandle> connect_zenoh_by_sn(
      std::string_view name, std::string_view sn) override {
    kivo::client::NetworkConnectSettings network;
    network.mode = kivo::client::session::SessionMode::Auto;
    network.listen = true;
    return network_connect(name, sn, std::nullopt, network);
  }
  kivo::client::Result<void> disconnect(std::string_view name) override {
    return inner_->disconnect(name);
  }
  std::vector<std::pair<std::string, manager::ClientHandle>> devices() const override {
    return inner_->devices();
  }
  std::vector<std::string> names() const override { return inner_->names(); }
  std::unique_ptr<manager::EventReceiver> subscribe_events() override {
    return inner_->subscribe_events();
  }

 private:
  kivo::client::Result<manager::ClientHandle> network_connect(
      std::string_view name, std::string_view sn, std::optional<std::string_view> address,
      const kivo::client::NetworkConnectSettings& network) {
    auto entry = kivo::client::manager::connect_zenoh(*devices_, name, sn, address, network,
                                                      seams_);
    if (!entry) return std::unexpected(entry.error());
    return inner_->view_of(*entry);
  }

  std::shared_ptr<kivo::client::DeviceManager> devices_ =
      std::make_shared<kivo::client::DeviceManager>();
  std::shared_ptr<manager::DeviceManagerPort> inner_ =
      std::make_shared<manager::DeviceManagerPort>(devices_);
  kivo::client::manager::NetworkConnectSeams seams_;
};

/// Discovery that finds the one simulated link device it was told of.
class OneSim final : public manager::DiscoverySource {
 public:
  OneSim(std::string address, std::string sn) : address_(std::move(address)), sn_(std::move(sn)) {}
  std::vector<ScanRecord> scan() override {
    return {ScanRecord{address_, sn_, std::nullopt, TransportType::Udp,
                       kivo::client::DeviceType::Unknown}};
  }

 private:
  std::string address_;
  std::string sn_;
};

std::string names(const testing::ManagerProbe& probe) {
  return fmt::format("devices={} bridges={} tokens={} watchers={}",
                     fmt::join(probe.device_names(), ","), fmt::join(probe.bridge_names(), ","),
                     fmt::join(probe.node_token_names(), ","),
                     fmt::join(probe.watcher_names(), ","));
}

}  // namespace

int main(int argc, char** argv) {
  manager::TakeoverOptions options;
  std::string sim_address, sim_sn;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const bool number = args[i] == "--rank-step" || args[i] == "--grace";
    const auto ms = std::chrono::milliseconds(number ? std::stoll(args[i + 1]) : 0);
    if (args[i] == "--rank-step") {
      options.rank_step = ms;
    } else if (args[i] == "--grace") {
      options.grace = ms;
    } else if (args[i] == "--sim-address") {
      sim_address = args[i + 1];
    } else if (args[i] == "--sim-sn") {
      sim_sn = args[i + 1];
    } else {
      std::cout << "error unknown option " << args[i] << std::endl;
      return 1;
    }
  }
  kivo::log::ScopedCapture capture("info,kivo_sdk::manager=debug");
  manager::ManagerPorts ports;
  ports.client = std::make_shared<ShortPauses>();
  if (!sim_address.empty()) ports.discovery = std::make_shared<OneSim>(sim_address, sim_sn);
  ports.network = manager::client_network(options);
  auto sdk = SdkManager::create(std::move(ports));
  testing::ManagerProbe probe(*sdk);
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b, c;
    in >> cmd >> a >> b >> c;
    std::string answer = "ok";
    if (cmd == "connect") {
      ConnectOptions o;
      o.enable_bridge = c != "nobridge";
      auto r = sdk->connect(SnTarget{a}, b, o);
      if (!r) answer = "error " + r.error().message();
    } else if (cmd == "disconnect") {
      auto r = sdk->disconnect(a);
      if (!r) answer = "error " + r.error().message();
    } else if (cmd == "get") {
      auto device = sdk->device(a);
      auto value = device ? device->get<std::uint8_t>(b)
                          : SdkResult<std::uint8_t>(std::unexpected(SdkError::DeviceNotFound{}));
      answer = value ? fmt::format("ok {}", *value) : "error " + value.error().message();
    } else if (cmd == "text") {
      auto device = sdk->device(a);
      auto value = device ? device->get<std::string>(b)
                          : SdkResult<std::string>(std::unexpected(SdkError::DeviceNotFound{}));
      answer = value ? "ok " + *value : "error " + value.error().message();
    } else if (cmd == "priority") {
      auto p = probe.node_token_priority(a);
      answer = p ? fmt::format("ok {}", *p) : "ok -";
    } else if (cmd == "names") {
      answer = "ok " + names(probe);
    } else if (cmd == "log") {
      std::string needle = line.substr(line.find(' ') + 1);
      answer = fmt::format("ok {}", capture.find(needle, "kivo_sdk::manager").size());
    } else if (cmd == "dump") {
      answer = "ok";
      for (const auto& r : capture.records()) answer += " | " + r.target + ": " + r.message;
    } else if (cmd == "quit") {
      std::cout << "ok" << std::endl;
      break;
    } else {
      answer = "error unknown command " + cmd;
    }
    std::cout << answer << std::endl;
  }
  (void)sdk->disconnect_all();
  return 0;
}
