#pragma once

/* USB enumeration as the stand-in library's simulated bus offers it: the ten
 * calls a scan makes, shaped like their libusb-1.0 counterparts (negative
 * results are errors). A consumer that finds `kivohandcpp_usb_bus` lists
 * devices through it instead of libusb. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kivohandcpp_usb_ops {
  int (*init)(void** context);
  /* Fills `*list` with the devices, null-terminated; returns their count. */
  ptrdiff_t (*get_device_list)(void* context, void*** list);
  int (*get_device_descriptor)(void* device, uint16_t* vendor_id, uint16_t* product_id,
                               uint8_t* serial_index);
  uint8_t (*get_bus_number)(void* device);
  uint8_t (*get_device_address)(void* device);
  int (*open)(void* device, void** handle);
  /* Writes at most `length` bytes, zero-terminated; returns the count before the zero. */
  int (*get_string_descriptor_ascii)(void* handle, uint8_t index, unsigned char* data, int length);
  void (*close)(void* handle);
  void (*free_device_list)(void** list, int unref_devices);
  void (*exit)(void* context);
} kivohandcpp_usb_ops;

/* The simulated bus's enumeration. */
const kivohandcpp_usb_ops* kivohandcpp_usb_bus(void);

#ifdef __cplusplus
}
#endif
