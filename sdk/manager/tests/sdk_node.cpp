// A node of its own for cross-process tests: one SdkManager per process over
// the real device client and network, with the takeover's timing seams,
// driven by JSON lines on stdin, one JSON line answered on stdout per
// command, with the log lines captured since the last answer.
//
//   sdk_node [--rank-step MS] [--grace MS] [--sim-address A --sim-sn SN]
//
// Device discovery finds nothing, so a serial number is reached over the
// network; with a simulated link device given, it finds that one.
//
//   {"op":"connect","name":"ex","address":"127.0.0.1:5000"|"sn":"…","bridge":true,
//    "time_sync":false}
//       -> "sn", "resources"
//   {"op":"get","name":"ex","path":"p"}    -> "hex": raw, from the device client
//   {"op":"read","name":"ex","path":"p","type":"u8"|"text"}
//       -> "value": typed, through the SDK's device
//   {"op":"set","name":"ex","path":"p","hex":"…"}
//   {"op":"subscribe","name":"ex","path":"p","count":N,"timeout_ms":T} -> "frames"
//   {"op":"disconnect","name":"ex"}
//   {"op":"scan"}                          -> "sns": the serial numbers the aggregate scan lists
//   {"op":"discovery","visible":false}     the simulated device stops (or starts) being found
//   {"op":"pauses","on":false}             network connects pause no more between capability
//                                          attempts (see `NodeClient`)
//   {"op":"priority","name":"ex"}          -> "priority": its node token's, null without one
//   {"op":"names"}                         -> "names": "devices=a,b bridges=.. tokens=.. …"
//   {"op":"log_count","text":"t"}          -> "count": manager log lines holding t so far
//   {"op":"await_log","text":"t","timeout_ms":T}
//       -> "count" as log_count, once it is above 0 or T passed
//   {"op":"dump"}                          -> "lines": every line captured, "<target>: <line>"
//   {"op":"exit"}
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "base/timeout.hpp"
#include "client/manager/device_manager.hpp"
#include "client/zenoh/connect.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/manager.hpp"
#include "sdk/manager/takeover.hpp"
#include "sdk/manager/tests/manager_probe.hpp"

namespace {

using namespace kivo;
using Json = nlohmann::json;

/// The device client. A network connect pauses between its capability
/// attempts as the SDK's does: a session that has just opened may still be
/// linking to the node that bridges the device (several hundred milliseconds
/// on a loaded machine). A test whose connect must fail soon, the device
/// being gone, turns the pauses off.
class NodeClient final : public sdk::manager::ClientPort {
 public:
  client::DeviceManager& devices() { return *devices_; }
  void set_pauses(bool on) {
    std::lock_guard lock(mutex_);
    seams_.sleep = nullptr;
    if (!on) seams_.sleep = [](std::chrono::milliseconds) {};
  }

  client::Result<sdk::manager::ClientHandle> connect_protocol(
      std::string_view name, std::string_view sn, const sdk::ScanRecord& record,
      const sdk::ConnectOptions& options) override {
    if (record.transport_type != sdk::TransportType::Zenoh) {
      return inner_->connect_protocol(name, sn, record, options);
    }
    client::NetworkConnectSettings network;
    network.client_endpoint = options.client_endpoint;
    network.listen = options.listen;
    return network_connect(name, sn, std::string_view(record.address), network);
  }
  client::Result<sdk::manager::ClientHandle> connect_address(std::string_view address,
                                                             const sdk::ConnectOptions& options,
                                                             std::string_view name) override {
    return inner_->connect_address(address, options, name);
  }
  client::Result<sdk::manager::ClientHandle> connect_zenoh(
      std::string_view name, std::string_view sn, std::optional<std::string_view> address,
      const sdk::ConnectOptions& options) override {
    return inner_->connect_zenoh(name, sn, address, options);
  }
  client::Result<sdk::manager::ClientHandle> connect_zenoh_by_sn(
      std::string_view name, std::string_view sn,
      const std::optional<base::CancellationToken>& stop) override {
    client::NetworkConnectSettings network;
    network.mode = client::session::SessionMode::Auto;
    network.listen = true;
    network.stop = stop;
    return network_connect(name, sn, std::nullopt, network);
  }
  client::Result<sdk::manager::ClientHandle> disconnect(std::string_view name,
                                                        const client::DeviceEntry* only) override {
    return inner_->disconnect(name, only);
  }
  sdk::manager::ClientHandle device(std::string_view name) const override {
    return inner_->device(name);
  }
  std::vector<std::pair<std::string, sdk::manager::ClientHandle>> devices() const override {
    return inner_->devices();
  }
  std::vector<std::string> names() const override { return inner_->names(); }
  std::unique_ptr<sdk::manager::EventReceiver> subscribe_events() override {
    return inner_->subscribe_events();
  }

 private:
  client::Result<sdk::manager::ClientHandle> network_connect(
      std::string_view name, std::string_view sn, std::optional<std::string_view> address,
      const client::NetworkConnectSettings& network) {
    client::manager::NetworkConnectSeams seams;
    {
      // A takeover's connect runs on a thread of its own.
      std::lock_guard lock(mutex_);
      seams = seams_;
    }
    auto entry = client::manager::connect_zenoh(*devices_, name, sn, address, network, seams);
    if (!entry) return std::unexpected(entry.error());
    return *entry;
  }

  std::shared_ptr<client::DeviceManager> devices_ = std::make_shared<client::DeviceManager>();
  std::shared_ptr<sdk::manager::DeviceManagerPort> inner_ =
      std::make_shared<sdk::manager::DeviceManagerPort>(devices_);
  std::mutex mutex_;
  client::manager::NetworkConnectSeams seams_;
};

/// Discovery that finds the one simulated link device it was told of, or
/// nothing; the test can hide it for a while.
class OneSim final : public sdk::manager::DiscoverySource {
 public:
  OneSim(std::string address, std::string sn) : address_(std::move(address)), sn_(std::move(sn)) {}
  void set_visible(bool on) { visible_ = on; }
  std::vector<sdk::ScanRecord> scan() override {
    if (address_.empty() || !visible_) return {};
    return {sdk::ScanRecord{address_, sn_, std::nullopt, sdk::TransportType::Udp,
                            core::frame::DeviceKind::Unknown}};
  }

 private:
  std::string address_;
  std::string sn_;
  std::atomic<bool> visible_{true};
};

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Json failed(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

/// What the command line sets up: the takeover's timing and the simulated device.
struct NodeOptions {
  sdk::manager::TakeoverOptions takeover;
  std::string sim_address;
  std::string sim_sn;
};

class Node {
 public:
  explicit Node(const NodeOptions& options) {
    sdk::manager::ManagerPorts ports;
    ports.client = client_;
    ports.discovery = discovery_ = std::make_shared<OneSim>(options.sim_address, options.sim_sn);
    ports.network = sdk::manager::client_network(options.takeover);
    manager_ = sdk::SdkManager::create(std::move(ports));
  }
  ~Node() { (void)manager_->disconnect_all(); }

  Json run(const Json& cmd) {
    const auto op = cmd.value("op", "");
    const auto name = cmd.value("name", "dev");
    if (op == "exit") return {{"ok", true}};
    if (op == "connect") return connect(cmd, name);
    if (op == "disconnect") {
      auto done = manager_->disconnect(name);
      if (!done) return failed(done.error().message());
      return {{"ok", true}};
    }
    if (op == "read") return read(name, cmd.value("path", ""), cmd.value("type", ""));
    if (op == "discovery") {
      discovery_->set_visible(cmd.value("visible", true));
      return {{"ok", true}};
    }
    if (op == "pauses") {
      client_->set_pauses(cmd.value("on", true));
      return {{"ok", true}};
    }
    if (op == "scan") {
      auto found = manager_->scan();
      if (!found) return failed(found.error().message());
      Json sns = Json::array();
      for (const auto& d : *found) sns.push_back(d.sn);
      return {{"ok", true}, {"sns", sns}};
    }
    sdk::testing::ManagerProbe probe(*manager_);
    if (op == "priority") {
      auto p = probe.node_token_priority(name);
      return {{"ok", true}, {"priority", p ? Json(*p) : Json(nullptr)}};
    }
    if (op == "names") {
      return {{"ok", true},
              {"names", fmt::format("devices={} bridges={} tokens={} watchers={}",
                                    fmt::join(probe.device_names(), ","),
                                    fmt::join(probe.bridge_names(), ","),
                                    fmt::join(probe.node_token_names(), ","),
                                    fmt::join(probe.watcher_names(), ","))}};
    }
    if (op == "log_count") return {{"ok", true}, {"count", log_count(cmd.value("text", ""))}};
    if (op == "await_log") {
      // Looked for here rather than by the test asking again and again: each
      // question is a round trip through both processes.
      const auto text = cmd.value("text", "");
      std::size_t count = 0;
      (void)kivo::testing::eventually([&] { return (count = log_count(text)) > 0; },
                                      std::chrono::milliseconds(cmd.value("timeout_ms", 20000)));
      return {{"ok", true}, {"count", count}};
    }
    if (op == "dump") {
      Json lines = Json::array();
      for (const auto& r : capture_.records()) lines.push_back(r.target + ": " + r.message);
      return {{"ok", true}, {"lines", lines}};
    }
    auto entry = client_->devices().device(name);
    if (!entry) return failed("no device " + name);
    const auto path = cmd.value("path", "");
    if (op == "get") {
      auto value = client::DeviceManager::get_raw(*entry, path);
      if (!value) return failed(value.error().message());
      return {{"ok", true}, {"hex", hex(*value)}};
    }
    if (op == "set") {
      auto done = client::DeviceManager::set_raw(*entry, path, unhex(cmd.value("hex", "")));
      if (!done) return failed(done.error().message());
      return {{"ok", true}};
    }
    if (op == "subscribe") return count_frames(*entry, path, cmd);
    return failed("unknown op '" + op + "'");
  }

  /// Log lines since the last call.
  Json logs() {
    auto records = capture_.records();
    Json out = Json::array();
    for (std::size_t i = logged_; i < records.size(); ++i) {
      out.push_back({{"level", std::string(log::level_word(records[i].level))},
                     {"target", records[i].target},
                     {"message", records[i].message}});
    }
    logged_ = records.size();
    return out;
  }

 private:
  Json connect(const Json& cmd, const std::string& name) {
    sdk::ConnectOptions options;
    options.enable_bridge = cmd.value("bridge", true);
    // The SDK's default interval only when asked for.
    if (!cmd.value("time_sync", false)) options.auto_time_sync_interval_ms = std::nullopt;
    sdk::ConnectTarget target = cmd.contains("address")
                                    ? sdk::ConnectTarget(sdk::AddressTarget{cmd["address"]})
                                    : sdk::ConnectTarget(sdk::SnTarget{cmd.value("sn", "")});
    auto device = manager_->connect(target, name, options);
    if (!device) return failed(device.error().message());
    Json paths = Json::array();
    if (auto entry = client_->devices().device(name)) {
      for (const auto& r : entry->resource_list()) paths.push_back(r.path);
    }
    return {{"ok", true}, {"sn", device->sn()}, {"resources", paths}};
  }

  /// A typed read through the SDK's device, whichever connection serves it now.
  Json read(const std::string& name, const std::string& path, const std::string& type) {
    auto device = manager_->device(name);
    if (!device) return failed(sdk::SdkError(sdk::SdkError::DeviceNotFound{}).message());
    if (type == "u8") {
      auto value = device->get<std::uint8_t>(path);
      if (!value) return failed(value.error().message());
      return {{"ok", true}, {"value", *value}};
    }
    if (type == "text") {
      auto value = device->get<std::string>(path);
      if (!value) return failed(value.error().message());
      return {{"ok", true}, {"value", *value}};
    }
    return failed("unknown type '" + type + "'");
  }

  static Json count_frames(const client::DeviceEntry& entry, const std::string& path,
                           const Json& cmd) {
    auto stream = client::DeviceManager::subscribe_raw(entry, path);
    if (!stream) return failed(stream.error().message());
    const int want = cmd.value("count", 1);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(cmd.value("timeout_ms", 5000));
    base::Runtime* rt = entry.runtime();
    if (rt == nullptr) return failed("device has no runtime");
    int frames = 0;
    while (frames < want) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      // Waits on the stream itself, up to what is left of the deadline.
      auto got = rt->block_on(base::with_timeout(stream->recv(), left));
      if (!got || !*got) break;
      const auto& item = **got;
      if (item) {
        ++frames;
      } else if (item.error().kind() != client::ClientError::Kind::Lagged) {
        break;
      }
    }
    return {{"ok", true}, {"frames", frames}};
  }

  std::size_t log_count(const std::string& text) const {
    return capture_.find(text, "kivo_sdk::manager").size();
  }

  log::ScopedCapture capture_{"info,kivo_sdk::manager=debug"};
  std::size_t logged_ = 0;
  std::shared_ptr<NodeClient> client_ = std::make_shared<NodeClient>();
  std::shared_ptr<OneSim> discovery_;
  std::shared_ptr<sdk::SdkManager> manager_;
};

}  // namespace

int main(int argc, char** argv) {
  NodeOptions options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--rank-step") {
      options.takeover.rank_step = std::chrono::milliseconds(std::stoll(args[i + 1]));
    } else if (args[i] == "--grace") {
      options.takeover.grace = std::chrono::milliseconds(std::stoll(args[i + 1]));
    } else if (args[i] == "--sim-address") {
      options.sim_address = args[i + 1];
    } else if (args[i] == "--sim-sn") {
      options.sim_sn = args[i + 1];
    } else {
      std::cout << Json{{"ok", false}, {"error", "unknown option " + args[i]}}.dump() << std::endl;
      return 1;
    }
  }
  Node node(options);
  std::string line;
  std::cout << Json{{"ready", true}}.dump() << std::endl;
  while (std::getline(std::cin, line)) {
    Json cmd = Json::parse(line, nullptr, false);
    Json answer = cmd.is_discarded() ? failed("not JSON") : node.run(cmd);
    answer["logs"] = node.logs();
    std::cout << answer.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    if (!cmd.is_discarded() && cmd.value("op", "") == "exit") break;
  }
  return 0;
}
