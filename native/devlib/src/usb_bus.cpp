// USB enumeration of the simulated bus, with the libusb calls' shapes.
#include <kivohandcpp/usb_bus.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "native/devlib/src/state.hpp"

namespace kivohandcpp::detail {
namespace {

constexpr int kErrorIo = -1;
constexpr int kErrorAccess = -3;
constexpr std::uint8_t kSerialIndex = 3;

// What a scan sees of one device, copied when the list is taken.
struct UsbEntry {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string serial;
  std::uint8_t bus_number = 0;
  std::uint8_t device_address = 0;
  bool held_elsewhere = false;
  bool serial_readable = true;
  bool descriptor_readable = true;
};

// Owns both the copied entries and the pointer array handed to the caller. `list` points into
// `entries`, so growing or clearing `entries` invalidates any list already given out.
struct UsbContext {
  std::vector<UsbEntry> entries;
  std::vector<void*> list;
};

// Both device pointers and open handles are addresses of entries, since `usb_open` returns the
// device pointer as the handle.
UsbEntry& entry(void* device) { return *static_cast<UsbEntry*>(device); }

int usb_init(void** context) {
  auto& b = bus();
  {
    std::lock_guard lock(b.mutex);
    if (b.usb_init_fails) return kErrorIo;
  }
  *context = new UsbContext;
  return 0;
}

std::ptrdiff_t usb_get_device_list(void* context, void*** list) {
  auto& ctx = *static_cast<UsbContext*>(context);
  auto& b = bus();
  std::lock_guard lock(b.mutex);
  if (b.usb_list_fails) return kErrorIo;
  // A second scan on the same context reuses this storage, so devices and handles from the first
  // one must no longer be used.
  ctx.entries.clear();
  for (const auto& d : b.devices) {
    UsbEntry e;
    if (d.hand) {
      const auto& s = d.hand->spec;
      e = {0x0483, 0x2000, s.usb_serial, s.bus_number, s.device_address, s.held_elsewhere,
           s.serial_readable, s.descriptor_readable};
    } else {
      const auto& s = d.glove->spec;
      e = {0x0483, 0x4B00, s.serial, s.bus_number, s.device_address, s.held_elsewhere,
           s.serial_readable, s.descriptor_readable};
    }
    ctx.entries.push_back(std::move(e));
  }
  ctx.list.clear();
  // Addresses are taken only once every entry is in place, as a `push_back` that reallocates would
  // move the entries.
  for (auto& e : ctx.entries) ctx.list.push_back(&e);
  // The terminating null is not part of the returned count: two devices fill three slots and
  // return 2.
  ctx.list.push_back(nullptr);
  *list = ctx.list.data();
  return static_cast<std::ptrdiff_t>(ctx.entries.size());
}

int usb_get_device_descriptor(void* device, std::uint16_t* vendor_id, std::uint16_t* product_id,
                              std::uint8_t* serial_index) {
  const auto& e = entry(device);
  // An unreadable descriptor leaves the three outputs untouched; an unreadable serial still
  // succeeds but reports string index 0.
  if (!e.descriptor_readable) return kErrorIo;
  *vendor_id = e.vendor_id;
  *product_id = e.product_id;
  *serial_index = e.serial_readable ? kSerialIndex : 0;
  return 0;
}

std::uint8_t usb_get_bus_number(void* device) { return entry(device).bus_number; }

std::uint8_t usb_get_device_address(void* device) { return entry(device).device_address; }

int usb_open(void* device, void** handle) {
  // Only `held_elsewhere` refuses an open. A claim made by this process is not copied into the
  // entry, so it does not show here.
  if (entry(device).held_elsewhere) return kErrorAccess;
  *handle = device;
  return 0;
}

int usb_get_string_descriptor_ascii(void* handle, std::uint8_t index, unsigned char* data,
                                    int length) {
  const auto& e = entry(handle);
  if (index != kSerialIndex || length <= 0) return kErrorIo;
  // One byte is kept for the terminator: "KH-1" with length 4 copies "KH-" and returns 3.
  const auto n = std::min(e.serial.size(), static_cast<std::size_t>(length - 1));
  std::memcpy(data, e.serial.data(), n);
  data[n] = 0;
  return static_cast<int>(n);
}

void usb_close(void*) {}

// The list belongs to the context, so entries stay readable until `usb_exit` deletes it.
void usb_free_device_list(void**, int) {}

void usb_exit(void* context) { delete static_cast<UsbContext*>(context); }

// Initialised by position, so the order here must follow the members of `kivohandcpp_usb_ops`.
const kivohandcpp_usb_ops kOps = {
    usb_init,      usb_get_device_list,  usb_get_device_descriptor,
    usb_get_bus_number, usb_get_device_address, usb_open,
    usb_get_string_descriptor_ascii,     usb_close,
    usb_free_device_list, usb_exit,
};

}  // namespace
}  // namespace kivohandcpp::detail

extern "C" const kivohandcpp_usb_ops* kivohandcpp_usb_bus(void) { return &kivohandcpp::detail::kOps; }
