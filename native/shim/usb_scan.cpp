// The one USB listing seam: the ten libusb calls live here, and a scan runs the
// same steps over the device library's simulated bus when it offers one.
#include <libusb.h>

#include <algorithm>

#include "native/shim/shim.hpp"

// A library without a simulated bus leaves this null.
#pragma weak kivohandcpp_usb_bus

namespace kivo_hand_native {
namespace {

// Creates a context of its own instead of using the libusb default one, so the matching exit in
// `scan_usb` tears down just what that scan set up.
int lu_init(void** context) {
  libusb_context* ctx = nullptr;
  const int rc = libusb_init(&ctx);
  *context = ctx;
  return rc;
}

// Returns the number of devices, or a negative libusb code. The array is handed on unchanged under
// an untyped pointer, and `lu_free_device_list` casts it back.
std::ptrdiff_t lu_get_device_list(void* context, void*** list) {
  libusb_device** devices = nullptr;
  const auto n = libusb_get_device_list(static_cast<libusb_context*>(context), &devices);
  *list = reinterpret_cast<void**>(devices);
  return n;
}

int lu_get_device_descriptor(void* device, std::uint16_t* vendor_id, std::uint16_t* product_id,
                             std::uint8_t* serial_index) {
  libusb_device_descriptor descriptor{};
  const int rc = libusb_get_device_descriptor(static_cast<libusb_device*>(device), &descriptor);
  // Leaves the outputs untouched on failure, so the caller must check the code before using them.
  if (rc < 0) return rc;
  *vendor_id = descriptor.idVendor;
  *product_id = descriptor.idProduct;
  *serial_index = descriptor.iSerialNumber;
  return rc;
}

std::uint8_t lu_get_bus_number(void* device) {
  return libusb_get_bus_number(static_cast<libusb_device*>(device));
}

std::uint8_t lu_get_device_address(void* device) {
  return libusb_get_device_address(static_cast<libusb_device*>(device));
}

int lu_open(void* device, void** handle) {
  libusb_device_handle* h = nullptr;
  const int rc = libusb_open(static_cast<libusb_device*>(device), &h);
  *handle = h;
  return rc;
}

int lu_get_string_descriptor_ascii(void* handle, std::uint8_t index, unsigned char* data,
                                   int length) {
  return libusb_get_string_descriptor_ascii(static_cast<libusb_device_handle*>(handle), index,
                                            data, length);
}

void lu_close(void* handle) { libusb_close(static_cast<libusb_device_handle*>(handle)); }

void lu_free_device_list(void** list, int unref_devices) {
  libusb_free_device_list(reinterpret_cast<libusb_device**>(list), unref_devices);
}

void lu_exit(void* context) { libusb_exit(static_cast<libusb_context*>(context)); }

// Filled by position, so the order must follow the members of the ops struct. Bus number and
// device address share one signature: swapping them would still compile and silently exchange the
// two values.
const kivohandcpp_usb_ops kLibusb = {
    lu_init,           lu_get_device_list,
    lu_get_device_descriptor, lu_get_bus_number,
    lu_get_device_address,    lu_open,
    lu_get_string_descriptor_ascii, lu_close,
    lu_free_device_list,      lu_exit,
};

}  // namespace

const kivohandcpp_usb_ops& libusb_ops() { return kLibusb; }

const kivohandcpp_usb_ops& usb_ops() {
  // Tests the address of the weak symbol before calling it, since a call through null would crash.
  // The inner test covers a library that has the function but offers no bus at the moment.
  if (kivohandcpp_usb_bus != nullptr) {
    if (const auto* bus = kivohandcpp_usb_bus()) return *bus;
  }
  return kLibusb;
}

// Walks init, list, filter, open, read and close over either table of functions. Errors are not
// reported: an empty result may mean no device or a failed scan.
std::vector<UsbCandidate> scan_usb(const kivohandcpp_usb_ops& usb, std::uint16_t product_id) {
  std::vector<UsbCandidate> out;
  void* context = nullptr;
  if (usb.init(&context) < 0) return out;
  void** list = nullptr;
  const auto count = usb.get_device_list(context, &list);
  // There is no list to free here, but the context exists and must still be closed.
  if (count < 0) {
    usb.exit(context);
    return out;
  }
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    void* device = list[i];
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint8_t serial_index = 0;
    if (usb.get_device_descriptor(device, &vendor, &product, &serial_index) < 0 ||
        vendor != kVendorId || product != product_id) {
      continue;
    }
    UsbCandidate candidate;
    candidate.bus_number = usb.get_bus_number(device);
    candidate.device_address = usb.get_device_address(device);
    void* handle = nullptr;
    // A device that cannot be opened is still listed, with its bus position and an empty serial.
    if (usb.open(device, &handle) == 0) {
      // Index 0 is how a USB descriptor says the device has no such string.
      if (serial_index != 0) {
        std::array<unsigned char, 256> buffer{};
        const int n = usb.get_string_descriptor_ascii(handle, serial_index, buffer.data(),
                                                      static_cast<int>(buffer.size()));
        // A positive result is the byte count, so the text is copied by length and capped at the
        // 256-byte buffer.
        if (n > 0) {
          candidate.serial.assign(reinterpret_cast<const char*>(buffer.data()),
                                  std::min(static_cast<std::size_t>(n), buffer.size()));
        }
      }
      usb.close(handle);
    }
    out.push_back(std::move(candidate));
  }
  // The 1 also drops the list's reference on each device. It must follow the last use of `list[i]`
  // and precede the exit of the context.
  usb.free_device_list(list, 1);
  usb.exit(context);
  return out;
}

}  // namespace kivo_hand_native
