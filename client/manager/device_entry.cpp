/*
 * Builds device records and answers questions about their identity and catalogue. Each catalogue
 * reader first copies the shared pointer under its lock and then works on that copy unlocked, so a
 * renewal swapping the pointer meanwhile changes nothing the reader holds. Identity comes from
 * fields set at construction and needs no lock.
 */
#include "client/manager/device_entry.hpp"

#include "client/manager/link_backend.hpp"

namespace kivo::client {

// Members initialise in declaration order, so `info_` is read from `device` before `backend_`
// takes it over; with `backend_` declared first, `info_` would stay empty. The catalogue is a
// default one until `negotiate_capability` swaps in the device's.
DeviceEntry::DeviceEntry(std::string name, std::string serial_number, DiscoveredDevice target,
                         std::unique_ptr<ClientDevice> device)
    : name_(std::move(name)),
      serial_number_(std::move(serial_number)),
      target_(std::move(target)),
      info_(device ? device->info() : std::nullopt),
      backend_(std::make_shared<LinkBackend>(std::move(device))),
      capability_(std::make_shared<const Capability>()) {}

DeviceEntry::DeviceEntry(std::string name, std::string serial_number, DiscoveredDevice target,
                         std::shared_ptr<DeviceBackend> backend, Capability capability,
                         std::optional<ClientDeviceInfo> info, bool via_router_port)
    : name_(std::move(name)),
      serial_number_(std::move(serial_number)),
      target_(std::move(target)),
      info_(std::move(info)),
      via_router_port_(via_router_port),
      backend_(std::move(backend)),
      capability_(std::make_shared<const Capability>(std::move(capability))) {}

std::shared_ptr<const Capability> DeviceEntry::catalogue() const {
  std::shared_lock lock(capability_lock_);
  return capability_;
}

CapabilityView DeviceEntry::capability() const { return CapabilityView(catalogue()); }

std::optional<CapabilityEntry> DeviceEntry::find_resource(std::string_view path) const {
  lookups_.fetch_add(1, std::memory_order_relaxed);
  return catalogue()->find_resource(path);
}

Resource DeviceEntry::lookup(std::string_view path) const {
  lookups_.fetch_add(1, std::memory_order_relaxed);
  auto held = catalogue();
  const CapabilityEntry* found = held->find(path);
  // A miss is no error yet: the resource keeps the path, and the manager's operations turn it into
  // `PathNotFound`.
  if (found == nullptr) return Resource(path, nullptr);
  // Shares the catalogue's ownership: the record lives while the resource does.
  return Resource(path, std::shared_ptr<const CapabilityEntry>(std::move(held), found));
}

std::vector<CapabilityEntry> DeviceEntry::resource_list() const { return catalogue()->resources(); }

std::vector<std::string> DeviceEntry::node_names() const {
  std::vector<std::string> out;
  // Held for the whole loop: after a renewal this may be the last owner of the nodes being read.
  auto held = catalogue();
  for (const auto& [id, node] : held->nodes()) out.push_back(node.path);
  return out;
}

std::optional<std::uint16_t> DeviceEntry::device_type() const {
  if (!info_) return std::nullopt;
  return info_->device_type;
}

std::optional<std::string> DeviceEntry::protocol() const {
  if (!info_) return std::nullopt;
  return info_->protocol;
}

}  // namespace kivo::client
