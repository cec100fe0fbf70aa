#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "python/streams/callback_subscription.hpp"
#include "sdk/device/device.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace kivo::python::testing {

namespace py = pybind11;

/// A scripted device with an `ImuData` stream "imu" and a `JointStateFrame`
/// stream "joint_states", registered with the hub while this lives.
struct ImuStream {
  std::shared_ptr<sdk::testing::FakeClient> client;
  sdk::Device device;

  explicit ImuStream(const std::string& sn)
      : client(std::make_shared<sdk::testing::FakeClient>(
            sn, std::vector<sdk::testing::TableRow>{
                    {"imu", 0x0105, 0, sdk::testing::kSub},
                    {"joint_states", 0x014A, 0, sdk::testing::kSub}})),
        device(sn, client, store(sn), nullptr, true) {
    sdk::hub::SubscriptionHub::global()->register_client(sn, 0, device.param_store(), client);
  }
  ~ImuStream() { sdk::hub::SubscriptionHub::global()->unregister_device(client->serial_number()); }
  ImuStream(const ImuStream&) = delete;
  ImuStream& operator=(const ImuStream&) = delete;

  /// Sends one record whose header carries `seq`.
  void feed(std::uint32_t seq) {
    core::schema::ImuData imu;
    imu.header.seq = seq;
    client->feed("imu", base::Bytes(core::payload::postcard_encode(imu)));
  }
  /// Sends a frame that does not decode as `ImuData`.
  void feed_garbage() { client->feed("imu", base::Bytes(std::vector<std::uint8_t>{0xFF})); }

  /// A new callback subscription of "imu" as its Python object.
  py::object start(py::object callback, py::object on_error = py::none()) {
    auto sub = device.subscribe<core::schema::ImuData>("imu");
    if (!sub) throw std::runtime_error(sub.error().message());
    return py::cast(spawn_callback_thread<core::schema::ImuData>(std::move(*sub),
                                                                 std::move(callback),
                                                                 std::move(on_error)));
  }

  std::optional<std::size_t> hub_refs(std::string_view path = "imu") const {
    return sdk::hub::SubscriptionHub::global()->ref_count(sdk::hub::EntryKind::Shared,
                                                          client->serial_number(), path);
  }

 private:
  static std::shared_ptr<sdk::SdkParamStore> store(const std::string& sn) {
    return std::make_shared<sdk::SdkParamStore>(sn, 0, std::string("alice"), sdk::ParamTable{});
  }
};

}  // namespace kivo::python::testing
