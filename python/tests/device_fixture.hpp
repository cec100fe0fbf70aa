#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/embed.h>

#include "base/testing/support.hpp"
#include "client/tests/fake_backend.hpp"
#include "python/device/bind_device.hpp"
#include "python/tests/py_test_util.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace kivo::python::testing {

namespace py = pybind11;

/// The scripted device of the binding tests: the SDK's `FakeDevice` that also
/// keeps what was written to it (the paths raw publishers were opened on, every
/// payload they published, every SET). Its publishers open as its backend
/// kind's would: raw publishers on the network and a device library, typed
/// ones on the network only. Thread-safe.
class RecordingDevice : public sdk::testing::FakeDevice {
 public:
  using FakeDevice::FakeDevice;

  client::Result<client::stream::PublishRoute> open_publish(
      const client::ResourceRef& resource) override {
    if (kind() != sdk::device::BackendKind::Zenoh) return FakeDevice::open_publish(resource);
    return route(resource.path);
  }
  client::Result<client::stream::RawPublisher> open_raw_publisher(std::string_view path) override {
    if (kind() == sdk::device::BackendKind::DeviceLink) {
      return FakeDevice::open_raw_publisher(path);
    }
    return route(path);
  }
  client::Result<void> set(const client::ResourceRef& resource,
                           std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(log_->mutex);
    log_->writes.emplace_back(resource.path, std::string(payload.begin(), payload.end()));
    return {};
  }

  std::vector<std::string> raw_publishers() const {
    std::lock_guard lock(log_->mutex);
    return log_->raw_publishers;
  }
  /// Every published payload, in order.
  std::vector<std::vector<std::uint8_t>> payloads() const {
    std::lock_guard lock(log_->mutex);
    return log_->published;
  }
  /// (path, payload) of every SET.
  std::vector<std::pair<std::string, std::string>> writes() const {
    std::lock_guard lock(log_->mutex);
    return log_->writes;
  }

 private:
  struct Log {
    mutable std::mutex mutex;
    std::vector<std::string> raw_publishers;
    std::vector<std::vector<std::uint8_t>> published;
    std::vector<std::pair<std::string, std::string>> writes;
  };
  /// A publisher's route: what it publishes goes to the log, which it
  /// shares, as it may outlive this device.
  struct LogBackend : client::testing::FakeBackend {
    explicit LogBackend(std::shared_ptr<Log> l) : log(std::move(l)) {}
    client::Result<void> publish(std::string_view, std::span<const std::uint8_t> value) override {
      std::lock_guard lock(log->mutex);
      log->published.emplace_back(value.begin(), value.end());
      return {};
    }
    std::shared_ptr<Log> log;
  };
  client::stream::RawPublisher route(std::string_view path) {
    {
      std::lock_guard lock(log_->mutex);
      log_->raw_publishers.emplace_back(path);
    }
    return client::stream::RawPublisher(
        client::stream::BackendRoute{std::string(path), std::make_shared<LogBackend>(log_)});
  }
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

/// The device client's device over a `RecordingDevice`.
class RecordingClient : public sdk::testing::FakeClientOf<RecordingDevice> {
 public:
  using FakeClientOf::FakeClientOf;
  std::vector<std::string> raw_publishers() const { return fake().raw_publishers(); }
  std::vector<std::vector<std::uint8_t>> payloads() const { return fake().payloads(); }
  /// The same, each as text.
  std::vector<std::string> payload_texts() const {
    std::vector<std::string> out;
    for (const auto& p : payloads()) out.emplace_back(p.begin(), p.end());
    return out;
  }
  std::vector<std::pair<std::string, std::string>> writes() const { return fake().writes(); }
};

/// A `KivoDevice` over a `RecordingClient` registered with the hub, held as `d`
/// in a Python scope that also holds the module as `kivo_sdk`.
struct [[gnu::visibility("hidden")]] DeviceFixture {
  std::shared_ptr<RecordingClient> client;
  std::shared_ptr<sdk::SdkParamStore> store;
  py::dict scope;

  DeviceFixture(std::string sn, std::vector<sdk::testing::TableRow> table,
                std::optional<std::uint16_t> type = std::nullopt,
                sdk::device::BackendKind backend = sdk::device::BackendKind::DeviceLink) {
    client = std::make_shared<RecordingClient>(sn, std::move(table), type, backend);
    const std::uint8_t kind = type ? static_cast<std::uint8_t>(*type & 0xFF) : 0;
    store = std::make_shared<sdk::SdkParamStore>(sn, kind, std::string("alice"), sdk::ParamTable{});
    sdk::families::install_families();  // as the SDK manager does before any device registers
    sdk::hub::SubscriptionHub::global()->register_client(sn, kind, store, client);
    scope["kivo_sdk"] = py::module_::import("kivo_sdk");
    scope["d"] = py::cast(KivoDeviceHandle{"left_hand", device()});
  }
  ~DeviceFixture() {
    sdk::hub::SubscriptionHub::global()->unregister_device(client->serial_number());
  }
  DeviceFixture(const DeviceFixture&) = delete;
  DeviceFixture& operator=(const DeviceFixture&) = delete;

  sdk::Device device() const {
    return sdk::Device(client->serial_number(), client, store, nullptr, true);
  }

  void exec(const std::string& code) { py::exec(code, scope); }
  /// repr of the expression's value, or the error it raised.
  std::string run(const std::string& expr) {
    std::string got;
    auto r = outcome([&] { got = repr_of(py::eval(expr, scope)); });
    return r == "ok" ? got : r;
  }
  /// Polls `sub.recv()` until it gives something other than None: the hub hands
  /// frames over on its own runtime. Bounded, so a lost frame fails the test.
  std::string next(const std::string& sub) {
    std::string got;
    py::gil_scoped_release release;
    (void)kivo::testing::eventually([&] {
      py::gil_scoped_acquire hold;
      got = run(sub + ".recv()");
      return got != "None";
    });
    return got;
  }
};

}  // namespace kivo::python::testing
