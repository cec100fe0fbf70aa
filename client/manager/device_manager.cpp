/*
 * Connects devices, registers them by name, closes them, and passes reads, writes, subscriptions
 * and publishing to a device's backend. A USB or UDP connect opens the link, fetches the catalogue
 * and takes the name last, so nobody finds a half-built device by name. One mutex guards the name
 * maps and the set of names being closed; opening links and closing sessions happen outside it. A
 * name being closed cannot be registered again until its close has ended. The raw operations work
 * on a resource already looked up and do not touch the maps.
 */
#include "client/manager/device_manager.hpp"

#include "base/async.hpp"
#include "base/blocking_scope.hpp"
#include "base/log.hpp"
#include "client/device/device.hpp"
#include "client/device/runtime.hpp"
#include "client/message/open.hpp"

namespace kivo::client {
namespace {

constexpr std::string_view kTarget = "kivo_client::manager";

/// Closes a session a failed connect leaves open, so a quick reconnect is
/// not refused for the device's session limit.
void close_abandoned(DeviceEntry& entry) {
  // The close's own result is dropped, since the caller reports the error that made the connect
  // fail.
  KIVO_DEBUG(kTarget, "Closing the session of '{}' after a failed connect", entry.name());
  (void)entry.backend().disconnect();
}

}  // namespace

DeviceManager::DeviceManager()
    : events_(base::broadcast::channel<DeviceEvent>(kDeviceEventCapacity).first) {
  // The runtimes its devices share exist from here on: connects start no
  // thread. One that cannot be made yet is the first connect's error.
  (void)DeviceRuntime::shared();
}

DeviceManager::~DeviceManager() = default;

Result<std::unique_ptr<ClientDevice>> DeviceManager::open_link(const DiscoveredDevice& target,
                                                               const ConnectOptions& options) {
  // Every device shares the SDK's runtimes: a connect starts no thread.
  auto runtime = KIVO_TRY(DeviceRuntime::shared());
  if (target.transport_type == TransportType::Udp) {
    return ClientDevice::connect_udp(std::move(runtime), target.address, target.local_ip, options);
  }
  // Fetched before `runtime` is moved into the device below; the open runs on it while this thread
  // blocks for the result.
  base::Runtime* rt = runtime.io();
  auto messages = KIVO_TRY(
      runtime.run_blocking(open_usb(*rt, target.address, message_config(options))));
  auto device = ClientDevice::assemble(
      std::move(runtime), std::move(messages),
      TransportDescription{target.address, std::nullopt, TransportType::Usb}, options);
  // The probe comes before the session opens. If either step fails, the error is returned and
  // `device` is destroyed here, before any entry exists.
  KIVO_TRY(device->discover_probe());
  KIVO_TRY(device->hello());
  return device;
}

Result<std::shared_ptr<DeviceEntry>> DeviceManager::connect_protocol(
    std::string_view name, std::string_view sn, const DiscoveredDevice& target,
    std::optional<ConnectOptions> options, const NetworkConnectSettings& network) {
  // Only USB and UDP go on below. A network device has its own connect, and `CppNative` is refused
  // before anything is opened.
  switch (target.transport_type) {
    case TransportType::Zenoh:
      return connect_zenoh(name, sn, target.address, network);
    case TransportType::CppNative:
      return std::unexpected(ClientError::worded_as_protocol(
          ClientError::Kind::Unsupported,
          "Cannot create protocol connection for CppNative transport. Use SdkManager::connect "
          "with ConnectTarget::CppNative instead."));
    case TransportType::Usb:
    case TransportType::Udp:
      break;
  }
  auto device = KIVO_TRY(open_link(target, options.value_or(ConnectOptions{})));
  auto info = device->info();
  // The serial number the device reported wins over the caller's `sn`, which counts only when
  // there is no device information. `connect_address`, for example, passes the address text as
  // `sn`, so a device without information is registered under its address.
  std::string serial = info ? info->serial_number : std::string(sn);

  base::broadcast::Sender<DeviceEvent> events = [&] {
    auto lock = base::shared_lock_blocking(mutex_);
    return events_;
  }();
  // The callback owns copies of the sender, name and serial number, so it needs neither the
  // manager nor its lock when the link drops. It is set now because the entry below takes `device`
  // over.
  device->set_disconnect_callback([events, name = std::string(name), serial](DisconnectReason why) {
    (void)events.send(
        DeviceEvent{DeviceEventKind::Disconnected, static_cast<std::uint8_t>(why), name, serial});
  });
  auto entry = std::make_shared<DeviceEntry>(std::string(name), serial, target, std::move(device));

  // From here the session is open but the entry is in no map, so each failing exit has to close it
  // itself.
  if (auto negotiated = manager::negotiate_capability(*entry); !negotiated) {
    close_abandoned(*entry);
    return std::unexpected(std::move(negotiated).error());
  }
  // Whether the name is free is decided only here, after the full connect: a second connect under
  // a live name opens its link, gets `alias_in_use` and is closed again. `Connected` is sent after
  // this succeeds, so a listener can already find the device by name.
  if (auto registered = assign_alias(name, serial, entry); !registered) {
    close_abandoned(*entry);
    return std::unexpected(std::move(registered).error());
  }
  (void)events.send(DeviceEvent{DeviceEventKind::Connected,
                                static_cast<std::uint8_t>(target.transport_type), std::string(name),
                                serial});
  return entry;
}

Result<void> DeviceManager::assign_alias(std::string_view name, std::string_view sn,
                                         std::shared_ptr<DeviceEntry> entry) {
  // Declared before `lock` so that it is destroyed after it: dropping the last reference may tear
  // down a whole backend, which must not happen under the manager's mutex.
  std::shared_ptr<DeviceEntry> replaced;  // released after the lock
  auto lock = base::unique_lock_blocking(mutex_);
  // Must come before the `find`: waiting gives the mutex up, and an iterator taken earlier could
  // be stale by then.
  await_closed(lock, name);
  auto found = devices_.find(name);
  if (found == devices_.end()) {
    devices_.emplace(std::string(name), std::move(entry));
  } else {
    // A device whose link dropped by itself keeps its name until it is replaced here or
    // disconnected; only a live one refuses the newcomer.
    if (found->second->is_connected()) {
      return std::unexpected(ClientError::alias_in_use(name));
    }
    KIVO_INFO(kTarget,
              "Replacing disconnected device '{}' (old sn: {}) with new connection (sn: {})", name,
              found->second->serial_number(), sn);
    replaced = std::exchange(found->second, std::move(entry));
  }
  serial_numbers_.insert_or_assign(std::string(name), std::string(sn));
  return {};
}

// Returns the closed entry, or null when the name is not registered. `only` limits the close to
// that very connection: if the name has since passed to a newer entry, nothing is closed and the
// result is null.
Result<std::shared_ptr<DeviceEntry>> DeviceManager::disconnect(std::string_view name,
                                                               const DeviceEntry* only) {
  // Refused before anything changes: half a close would leave the session
  // open on the device while its name is gone here.
  if (base::on_single_thread_runtime()) {
    return std::unexpected(ClientError::current_thread_runtime_not_supported());
  }
  std::shared_ptr<DeviceEntry> entry;
  auto lock = base::unique_lock_blocking(mutex_);
  // A second disconnect of the same name waits here for the first, then finds the name gone and
  // returns null, unless it was registered again meanwhile.
  await_closed(lock, name);
  auto found = devices_.find(name);
  if (found == devices_.end() || (only && found->second.get() != only)) return nullptr;
  entry = std::move(found->second);
  devices_.erase(found);
  if (auto s = serial_numbers_.find(name); s != serial_numbers_.end()) serial_numbers_.erase(s);
  auto events = events_;
  // Marked under the same lock that removed the name, leaving no gap in which a connect could
  // register it before the old session is closed and its event sent.
  closing_.emplace(name);
  lock.unlock();
  // A library may refuse; the network close is bounded and the device
  // link's does not fail once it may wait, which the check above ensured.
  // Without the manager lock: a device that stopped answering holds only
  // its own name.
  (void)entry->backend().disconnect();
  (void)events.send(DeviceEvent{DeviceEventKind::Disconnected,
                                static_cast<std::uint8_t>(DisconnectReason::UserInitiated),
                                std::string(name), entry->serial_number()});
  base::lock_blocking(lock);
  // The `find` cannot miss: a name is marked only when no close of it is running, and only the
  // call that marked it removes it.
  closing_.erase(closing_.find(name));
  lock.unlock();
  // Waiters for different names share this condition variable, so all are woken and each checks
  // its own name again.
  closed_.notify_all();
  return entry;
}

// Call with `lock` held; it is held again on return, but the maps may have changed in between.
// Without a running close it returns at once and announces no blocking.
void DeviceManager::await_closed(std::unique_lock<std::shared_mutex>& lock, std::string_view name) {
  if (!closing_.contains(name)) return;
  // The close may wait for work on the caller's runtime.
  base::BlockingScope blocking;
  closed_.wait(lock, [&] { return !closing_.contains(name); });
}

base::broadcast::Receiver<DeviceEvent> DeviceManager::subscribe_events() const {
  auto lock = base::shared_lock_blocking(mutex_);
  return events_.subscribe();
}

std::shared_ptr<DeviceEntry> DeviceManager::device(std::string_view name) const {
  auto lock = base::shared_lock_blocking(mutex_);
  auto found = devices_.find(name);
  return found == devices_.end() ? nullptr : found->second;
}

std::optional<std::string> DeviceManager::serial_number(std::string_view name) const {
  auto lock = base::shared_lock_blocking(mutex_);
  auto found = serial_numbers_.find(name);
  if (found == serial_numbers_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> DeviceManager::device_names() const {
  std::vector<std::string> out;
  auto lock = base::shared_lock_blocking(mutex_);
  for (const auto& [name, entry] : devices_) out.push_back(name);
  return out;
}

// Leaves out registered devices whose link is down: with two names registered and one link
// dropped, `device_names` gives two and this gives one. Asking the backend under the manager's
// lock keeps the order of manager lock first, backend lock second.
std::vector<std::pair<std::string, std::shared_ptr<DeviceEntry>>> DeviceManager::connected_devices()
    const {
  std::vector<std::pair<std::string, std::shared_ptr<DeviceEntry>>> out;
  auto lock = base::shared_lock_blocking(mutex_);
  for (const auto& [name, entry] : devices_) {
    if (entry->is_connected()) out.emplace_back(name, entry);
  }
  return out;
}

namespace {

ClientError not_found(const Resource& resource) {
  return ClientError::path_not_found(std::string(resource.path()));
}

}  // namespace

Result<std::vector<std::uint8_t>> DeviceManager::get_raw(const DeviceEntry& device,
                                                         const Resource& resource) {
  // A failed lookup ends here, so `ref()` is only reached with a found record. The resource shares
  // ownership of its catalogue and stays valid even if a renewal came after the lookup.
  if (!resource) return std::unexpected(not_found(resource));
  return device.backend().get(resource.ref());
}

Result<void> DeviceManager::set_raw(const DeviceEntry& device, const Resource& resource,
                                    std::span<const std::uint8_t> value) {
  if (!resource) return std::unexpected(not_found(resource));
  return device.backend().set(resource.ref(), value);
}

Result<stream::DeviceStream> DeviceManager::subscribe_raw(const DeviceEntry& device,
                                                          const Resource& resource) {
  if (!resource) return std::unexpected(not_found(resource));
  return device.backend().subscribe(resource.ref());
}

Result<stream::PublishRoute> DeviceManager::open_publish(const DeviceEntry& device,
                                                         const Resource& resource) {
  if (!resource) return std::unexpected(not_found(resource));
  return device.backend().open_publish(resource.ref());
}

std::vector<CapabilityEntry> DeviceManager::resource_list(const DeviceEntry& device) {
  return device.resource_list();
}

namespace manager {

Result<void> negotiate_capability(DeviceEntry& entry) {
  auto built = KIVO_TRY(entry.backend().negotiate(entry.capability_counter_));
  // The backend has no catalogue to offer, which is a success: the entry keeps the one it was
  // built with. On an error the current one stays too.
  if (!built) return {};
  auto fresh = std::make_shared<const Capability>(std::move(*built));
  // The new catalogue is complete before the lock is taken, so readers wait only for the pointer
  // swap.
  std::unique_lock swap(entry.capability_lock_);
  entry.capability_ = std::move(fresh);
  return {};
}

}  // namespace manager

namespace runtime {

// Turns the null of a device without a runtime into an error, so that a successful result can be
// dereferenced unchecked.
Result<base::Runtime*> expect_available(base::Runtime* runtime) {
  if (runtime == nullptr) return std::unexpected(DeviceRuntime::runtime_gone());
  return runtime;
}

}  // namespace runtime
}  // namespace kivo::client
