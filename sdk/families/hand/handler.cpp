#include "sdk/families/hand/handler.hpp"

#include <chrono>
#include <string>

#include "client/device/capability.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "sdk/families/hand/family.hpp"

namespace kivo::sdk::families::hand {
namespace {

constexpr std::string_view kTactileSlash = "tactile/";
constexpr std::string_view kTactileDot = "tactile.";

// Time since the epoch in `Unit`; 0 before the epoch.
template <class Unit>
std::uint64_t since_epoch() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(d).count());
}

}  // namespace

HandPath parse_path(std::string_view path) {
  using Kind = HandPath::Kind;
  if (path.starts_with(kTactileSlash) || path.starts_with(kTactileDot)) {
    const auto sub = path.substr(kTactileSlash.size());
    return {sub == "status" ? Kind::TactileStatus : Kind::Tactile, sub};
  }
  for (const auto& row : kFamily.device_resources) {
    if (row.path != path) continue;
    // Outside tactile/: the two joint commands are the settable rows, the
    // joint stream the subscribable one, the rest the hand's plain values.
    if ((row.access & client::access::kSet) != 0) return {Kind::JointTarget, {}};
    if ((row.access & client::access::kSubscribe) != 0) return {Kind::JointStates, {}};
    return {Kind::HandValue, path};
  }
  return {Kind::Unknown, {}};
}

client::ClientError map_native_error(const native::NativeError& e) {
  using Kind = native::NativeError::Kind;
  using CK = client::ClientError::Kind;
  switch (e.kind()) {
    // A lost link is a lost device, as on every other backend.
    case Kind::UsbNotFound:
    case Kind::UsbIo:
    case Kind::TactileConnectionLost:
      return client::ClientError::device_library(CK::Disconnected, "device disconnected");
    // Another holder has the device open: what a device link refuses as an
    // existing session.
    case Kind::UsbBusy:
      return client::ClientError::wrapping(
          client::ClientError::session(client::SessionError::already_exists()), "device busy");
    case Kind::SessionClosed:
      return client::ClientError::disconnected();
    case Kind::Timeout:
    case Kind::TactileFrameTimeout:
      return client::ClientError::device_library(CK::OperationTimeout, "timeout");
    case Kind::FeatureUnsupported:
      return client::ClientError::device_library(CK::Unsupported, "unsupported: " + e.text());
    case Kind::FirmwareTooOld:
      return client::ClientError::device_library(CK::Unsupported, "native: " + e.message());
    case Kind::Internal:
      return client::ClientError::device_library(CK::Internal, "native: " + e.message());
    // The device or its library refused: a protocol failure.
    case Kind::ControllerAlive:
    case Kind::InitFailed:
    case Kind::InvalidArg:
    case Kind::TactileBadStatus:
    case Kind::TactileMultipleDevices:
    case Kind::TactileBootloaderInvalidMagic:
      return client::ClientError::protocol("native: " + e.message());
  }
  return client::ClientError::device_library(CK::Internal, "native: " + e.message());
}

std::uint64_t now_ms() { return since_epoch<std::chrono::milliseconds>(); }
std::uint64_t now_us() { return since_epoch<std::chrono::microseconds>(); }

std::vector<std::uint8_t> encode_tactile_status(std::uint32_t last_frame_age_ms,
                                                std::uint8_t state) {
  return core::payload::postcard_encode(core::schema::TactileGloveStatus{state, last_frame_age_ms});
}

TactileLinkStatus tactile_link_status(bool glove_present, std::uint64_t last_frame_ms,
                                      std::uint64_t now) {
  if (!glove_present) return {};
  if (last_frame_ms == 0 || now < last_frame_ms) return {1, 0};
  return {1, static_cast<std::uint32_t>(now - last_frame_ms)};
}

}  // namespace kivo::sdk::families::hand
