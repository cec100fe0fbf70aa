#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/resource_path.hpp"
#include "sdk/device/typed.hpp"

namespace kivo::sdk::device::testing {

using Bytes = std::vector<std::uint8_t>;

// Scripted device: a capability table, replies by path and a call log.
class FakeBackend : public DeviceBackendOps {
 public:
  std::vector<CapabilityEntry> table;
  std::map<std::string, client::Result<Bytes>> replies;
  std::vector<std::string> calls;
  std::vector<Bytes> sent;

  std::optional<CapabilityEntry> find_resource(std::string_view key) const override {
    key = client::strip_leading_slash(key);
    for (const auto& e : table) {
      if (e.path == key) return e;
    }
    return std::nullopt;
  }
  client::Result<Bytes> get(const CapabilityEntry& entry) override {
    calls.push_back("GET " + entry.path);
    auto it = replies.find(entry.path);
    if (it == replies.end()) return std::unexpected(client::ClientError::no_data());
    return it->second;
  }
  client::Result<void> set(const CapabilityEntry& entry,
                           std::span<const std::uint8_t> payload) override {
    calls.push_back("SET " + entry.path);
    sent.emplace_back(payload.begin(), payload.end());
    return {};
  }
};

}  // namespace kivo::sdk::device::testing
