#include "python/device/value_resource.hpp"

#include <cstdint>
#include <string>

#include "core/schema/records.hpp"
#include "sdk/device/device.hpp"

namespace kivo::python {

template <class V>
sdk::SdkResult<V> get_value(const sdk::Device& device, const char* path) {
  return device.get<V>(path);
}

template <class V>
sdk::SdkResult<void> set_value(const sdk::Device& device, const char* path, const V& value) {
  return device.set<V>(path, value);
}

// The value types of the value resources.
#define KIVO_VALUE_TYPE(V)                                                  \
  template sdk::SdkResult<V> get_value<V>(const sdk::Device&, const char*); \
  template sdk::SdkResult<void> set_value<V>(const sdk::Device&, const char*, const V&);
KIVO_VALUE_TYPE(float)
KIVO_VALUE_TYPE(std::int64_t)
KIVO_VALUE_TYPE(std::string)
KIVO_VALUE_TYPE(std::uint8_t)
KIVO_VALUE_TYPE(std::uint16_t)
KIVO_VALUE_TYPE(std::uint32_t)
KIVO_VALUE_TYPE(core::schema::EffortLimitVec)
KIVO_VALUE_TYPE(core::schema::HandCommunicationDiagnostics)
KIVO_VALUE_TYPE(core::schema::HandJointCommand)
KIVO_VALUE_TYPE(core::schema::HwVersion)
KIVO_VALUE_TYPE(core::schema::MitParams)
KIVO_VALUE_TYPE(core::schema::TactileGloveDeviceInfo)
#undef KIVO_VALUE_TYPE

}  // namespace kivo::python
