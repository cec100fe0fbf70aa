#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/support.hpp"
#include "client/tests/sim_process.hpp"
#include "core/frame/frame.hpp"

namespace kivo::client::testing {

/// The simulated device with a capture file in a folder of its own and the
/// session fixture, unless `extra` names another.
class SimDevice {
 public:
  explicit SimDevice(std::vector<std::string> extra = {},
                     std::string fixture = std::string(KIVO_SESSION_FIXTURES) + "/session.json")
      : sim_(args(dir_.path(), std::move(extra), std::move(fixture))) {}

  SimProcess& proc() { return sim_; }
  bool ok() const { return sim_.ok(); }
  std::string address() const { return sim_.address(); }
  std::string pty() const { return sim_.pty(); }

  /// Runs a control command; its answer as JSON.
  nlohmann::json command(const std::string& json) {
    return nlohmann::json::parse(sim_.command(json), nullptr, false);
  }
  /// Requests of `msg_type` the device has handled, resends left out.
  int received(std::uint8_t msg_type) { return sim_.requests(msg_type); }
  /// Frames of `msg_type` the device captured in direction `dir` ("rx"/"tx"),
  /// without the resends of requests answered late.
  std::vector<nlohmann::json> captured(std::uint8_t msg_type, const char* dir = "rx") const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / "capture.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("dir", "") != dir || !j.contains("msg_type")) continue;
      if (j["msg_type"] != msg_type || j.contains("fault")) continue;
      const auto bytes = kivo::testing::from_hex(j.value("hex", std::string()));
      const auto header = core::frame::PacketHeader::decode(bytes);
      if (header && (header->flags & core::frame::kFlagRetransmission) != 0) continue;
      out.push_back(std::move(j));
    }
    return out;
  }
  /// Capture entries with "event" == `name`.
  std::vector<nlohmann::json> events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / "capture.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == name) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  static std::vector<std::string> args(const std::filesystem::path& dir,
                                       std::vector<std::string> extra, std::string fixture) {
    extra.insert(extra.end(), {"--log", (dir / "capture.jsonl").string(), "--fixture", fixture});
    return extra;
  }

  kivo::testing::TempDir dir_{"kivo-session"};  // outlives the device writing into it
  SimProcess sim_;
};

/// Payload bytes of a captured frame.
inline std::vector<std::uint8_t> payload_of(const nlohmann::json& entry) {
  const std::string hex = entry["hex"];
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  if (bytes.size() < 20) return {};
  return {bytes.begin() + 18, bytes.end() - 2};
}

/// Header bytes 12 to 15 of a captured frame.
inline std::vector<std::uint8_t> header_tail_of(const nlohmann::json& entry) {
  const std::string hex = entry["hex"];
  std::vector<std::uint8_t> out;
  for (std::size_t i = 24; i < 32 && i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace kivo::client::testing
