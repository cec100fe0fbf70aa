#include "python/device/device_class.hpp"

#include <string>
#include <utility>
#include <vector>

#include "python/device/front_ends.hpp"
#include "python/seams/manager_ops.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "python/values/values.hpp"
#include "sdk/device/device.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/log/device_log.hpp"

namespace kivo::python::shared_members {

namespace {

template <class R>
R or_raise(sdk::SdkResult<R> r) {
  if (!r) throw_kivo_exception(r.error());
  if constexpr (!std::is_void_v<R>) return std::move(*r);
}

}  // namespace

std::string serial_number(const KivoDeviceHandle& d) { return d.device.client()->serial_number(); }

py::object info(const KivoDeviceHandle& d) {
  const auto& info = d.device.client()->info();
  if (!info) return py::none();
  return py::cast(DeviceInfoValue{info->serial_number, info->firmware_version});
}

bool is_connected(const KivoDeviceHandle& d) { return d.device.client()->is_connected(); }

py::object get(const KivoDeviceHandle& d, py::object path) {
  return get_path(d.device, text_arg(path, "path"));
}

void set(const KivoDeviceHandle& d, py::object path, py::object value) {
  set_path(d.device, text_arg(path, "path"), value);
}

void execute(const KivoDeviceHandle& d, py::object path) {
  execute_path(d.device, text_arg(path, "path"));
}

py::object subscribe(const KivoDeviceHandle& d, py::object path) {
  return py::cast(subscribe_path(d.device, text_arg(path, "path")));
}

py::object publish(const KivoDeviceHandle& d, py::object path) {
  return py::cast(publish_path(d.device, text_arg(path, "path")));
}

py::object nodes(const KivoDeviceHandle& d) {
  std::vector<NodeInfoValue> out;
  for (auto& n : sdk::Device::nodes(*d.device.client())) out.push_back({std::move(n)});
  return py::cast(std::move(out));
}

py::object params(const KivoDeviceHandle& d) {
  refuse_if_disconnected(d.device);
  std::vector<ParamInfoValue> out;
  for (auto& p : sdk::Device::params(*d.device.client())) {
    out.push_back({std::move(p.path), p.can_get, p.can_set});
  }
  return py::cast(std::move(out));
}

py::object topics(const KivoDeviceHandle& d) {
  std::vector<TopicValue> out;
  for (auto& t : sdk::hub::SubscriptionHub::global()->available_virtual_topics(
           d.device.sn(), *d.device.client())) {
    if (!t.is_global) out.push_back({std::move(t.path), t.can_sub, t.can_pub});
  }
  return py::cast(std::move(out));
}

py::object resources(const KivoDeviceHandle& d) {
  std::vector<ResourceValue> out;
  for (auto& r : d.device.resources()) {
    out.push_back({std::move(r.path), r.can_get, r.can_set, r.can_sub, r.can_pub, r.can_exec});
  }
  return py::cast(std::move(out));
}

void save_params(const KivoDeviceHandle& d) {
  or_raise(run_released([device = d.device] { return device.save_params(); }));
}

py::str device_log_dir(const KivoDeviceHandle& d) {
  // Bytes that are not UTF-8 become U+FFFD.
  const std::string raw = device_log_context(d).log_dir().string();
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace"));
}

void set_device_log_elf(const KivoDeviceHandle& d, py::object elf_path) {
  auto done = device_log_context(d).set_decoder_from_file(text_arg(elf_path, "elf_path"));
  if (!done) throw_kivo_exception(sdk::internal_error::set_elf_failed(done.error().message()));
}

void disconnect(const KivoDeviceHandle& d) {
  or_raise(run_released([device = d.device] { return manager_ops().disconnect_device(device); }));
}

void reboot(const KivoDeviceHandle& d) { execute_path(d.device, "reboot"); }

}  // namespace kivo::python::shared_members
