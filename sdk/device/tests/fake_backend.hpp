/*
 * Scripted device-link backend for the typed access tests. A test fills the capability table and
 * the replies, then takes a device() over it; get and set calls on that device are logged here in
 * order, and payloads written are kept beside the log.
 */
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/backend.hpp"
#include "client/manager/device_entry.hpp"
#include "sdk/device/tests/table_row.hpp"
#include "sdk/device/typed.hpp"

namespace kivo::sdk::device::testing {

using Bytes = std::vector<std::uint8_t>;
using sdk::testing::TableRow;

// Scripted device: a capability table, replies by path and a call log.
class FakeBackend : public client::DeviceBackend {
 public:
  std::vector<TableRow> table;
  std::map<std::string, client::Result<Bytes>> replies;
  std::vector<std::string> calls;
  std::vector<Bytes> sent;

  client::BackendKind kind() const override { return client::BackendKind::DeviceLink; }
  client::Result<Bytes> get(const client::ResourceRef& resource) override {
    calls.push_back("GET " + std::string(resource.path));
    auto it = replies.find(std::string(resource.path));
    // The call is already logged by now, so a path without a scripted reply still shows up as a
    // GET.
    if (it == replies.end()) return std::unexpected(client::ClientError::no_data());
    return it->second;
  }
  client::Result<void> set(const client::ResourceRef& resource,
                           std::span<const std::uint8_t> payload) override {
    calls.push_back("SET " + std::string(resource.path));
    // The span only borrows the caller's bytes, so they are copied. The n-th entry matches the
    // n-th SET in `calls`.
    sent.emplace_back(payload.begin(), payload.end());
    return {};
  }
  client::Result<client::stream::DeviceStream> subscribe(const client::ResourceRef&) override {
    return std::unexpected(client::ClientError::disconnected());
  }
  client::Result<void> disconnect() override { return {}; }
  bool is_connected() const override { return true; }

  /// The device client's device over this backend (borrowed: it must
  /// outlive the device) with the catalogue of `table` as it is now.
  std::shared_ptr<client::DeviceEntry> device() {
    // Aliasing an empty shared_ptr gives a pointer that owns nothing, so releasing it never
    // deletes this object.
    std::shared_ptr<client::DeviceBackend> borrowed(std::shared_ptr<void>{}, this);
    return std::make_shared<client::DeviceEntry>("", "SN01", client::DiscoveredDevice{}, borrowed,
                                                 sdk::testing::catalogue_of(table));
  }
};

}  // namespace kivo::sdk::device::testing
