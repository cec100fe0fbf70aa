// A node of its own for cross-process tests: one SdkManager per process,
// driven by JSON lines on stdin, one JSON line answered on stdout per
// command, with the log lines captured since the last answer.
//
//   {"op":"connect","name":"ex","address":"127.0.0.1:5000"|"sn":"…","bridge":true}
//   {"op":"get","name":"ex","path":"p"}            -> "hex"
//   {"op":"set","name":"ex","path":"p","hex":"…"}
//   {"op":"subscribe","name":"ex","path":"p","count":N,"timeout_ms":T} -> "frames"
//   {"op":"disconnect","name":"ex"}
//   {"op":"exit"}
// Device discovery finds nothing: a serial number is reached over the network.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "client/manager/device_manager.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/manager.hpp"

namespace {

using namespace kivo;
using Json = nlohmann::json;

class NoDiscovery final : public sdk::manager::DiscoverySource {
 public:
  std::vector<sdk::ScanRecord> scan() override { return {}; }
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

class Node {
 public:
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
    auto entry = devices_->device(name);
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
  static Json failed(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

  Json connect(const Json& cmd, const std::string& name) {
    sdk::ConnectOptions options;
    options.enable_bridge = cmd.value("bridge", true);
    options.auto_time_sync_interval_ms = std::nullopt;
    sdk::ConnectTarget target = cmd.contains("address")
                                    ? sdk::ConnectTarget(sdk::AddressTarget{cmd["address"]})
                                    : sdk::ConnectTarget(sdk::SnTarget{cmd.value("sn", "")});
    auto device = manager_->connect(target, name, options);
    if (!device) return failed(device.error().message());
    Json paths = Json::array();
    if (auto entry = devices_->device(name)) {
      for (const auto& r : entry->resource_list()) paths.push_back(r.path);
    }
    return {{"ok", true}, {"sn", device->sn()}, {"resources", paths}};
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

  log::ScopedCapture capture_{"debug"};
  std::size_t logged_ = 0;
  std::shared_ptr<client::DeviceManager> devices_ = std::make_shared<client::DeviceManager>();
  std::shared_ptr<sdk::SdkManager> manager_ = sdk::SdkManager::create(sdk::manager::ManagerPorts{
      std::make_shared<sdk::manager::DeviceManagerPort>(devices_), std::make_shared<NoDiscovery>(),
      nullptr, nullptr, nullptr, nullptr});
};

}  // namespace

int main() {
  Node node;
  std::string line;
  std::cout << Json{{"ready", true}}.dump() << std::endl;
  while (std::getline(std::cin, line)) {
    Json cmd = Json::parse(line, nullptr, false);
    Json answer = cmd.is_discarded() ? Json{{"ok", false}, {"error", "not JSON"}} : node.run(cmd);
    answer["logs"] = node.logs();
    std::cout << answer.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    if (!cmd.is_discarded() && cmd.value("op", "") == "exit") break;
  }
  return 0;
}
