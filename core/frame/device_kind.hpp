#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

/// The kinds of device the link knows: the one table of their codes, read by
/// the device client, the SDK and the Python module (the simulator keeps a
/// copy, checked against this one by core_test).
namespace kivo::core::frame {

/// What kind of device a connection is: the low byte of the device type the
/// device reported. The hub, the parameter store, the manager and the
/// Python classes pick a device's resources and class by it; a code no
/// registered family holds is a device without a family of its own.
enum class DeviceKind : std::uint8_t {
  /// No device information, or a type without a family.
  Unknown = 0,
  /// The sensing data glove.
  Glove = 1,
  /// The second hand.
  Hand2 = 2,
  /// The first hand, reached through the maker's device library.
  Hand = 3,
  /// The example device of the device link.
  Example = 254,
  /// The family a test adds the way a new family is added, registered only
  /// in a tree whose family list holds it (KIVO_TEST_FAMILY, the ASan
  /// tree's); elsewhere a device of this code has no family. No scan or
  /// simulator names it.
  TestFamily = 253,
};

/// One row of the kind table.
struct DeviceKindRow {
  DeviceKind kind;
  /// Its name among the device types a scan reports (Python's `DeviceType`);
  /// empty: a scan reports it as `Unknown`.
  std::string_view scan_name;
  /// The simulator's name for it (`--kind`); empty: the simulator has none.
  std::string_view sim_name;
};

inline constexpr auto kDeviceKinds = std::to_array<DeviceKindRow>({
    {DeviceKind::Unknown, "Unknown", ""},
    {DeviceKind::Glove, "KivoGlove", "glove"},
    {DeviceKind::Hand2, "KivoHand2", "hand2"},
    {DeviceKind::Hand, "KivoHand", "hand"},
    {DeviceKind::Example, "", "example"},
    {DeviceKind::TestFamily, "", ""},
});

/// The kind's code as the hub and the parameter files hold it.
constexpr std::uint8_t kind_code(DeviceKind kind) { return static_cast<std::uint8_t>(kind); }

/// The kind code of a reported device type: its low byte.
constexpr std::uint8_t kind_code_of_type(std::uint16_t device_type) {
  return static_cast<std::uint8_t>(device_type & 0xFFU);
}

/// The device type a scan reports for a DISCOVER answer's code: the kind whose
/// code it is when a scan names that kind, otherwise `Unknown`.
constexpr DeviceKind scanned_kind(std::uint16_t code) {
  for (const auto& row : kDeviceKinds) {
    if (kind_code(row.kind) == code && !row.scan_name.empty()) return row.kind;
  }
  return DeviceKind::Unknown;
}

/// How many kinds a scan names; they hold the codes 0 to this count - 1, so
/// a code indexes them.
constexpr std::size_t scanned_kind_count() {
  std::size_t n = 0;
  for (const auto& row : kDeviceKinds) {
    if (row.scan_name.empty()) continue;
    if (kind_code(row.kind) != n) return 0;
    ++n;
  }
  return n;
}
static_assert(scanned_kind_count() > 0, "the kinds a scan names hold the codes 0, 1, 2, ...");

}  // namespace kivo::core::frame
