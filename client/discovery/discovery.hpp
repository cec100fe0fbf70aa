#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/discovery/discovered_device.hpp"

/// Finding devices on serial ports, by UDP broadcast and on the network. Every scan blocks
/// its caller and never fails: a problem only shortens the list and is
/// logged (target `kivo_client::discovery`).
namespace kivo::client::discovery {

/// USB identity of the serial ports that are probed.
inline constexpr std::uint16_t kUsbVendorId = 0x0483;
inline constexpr std::uint16_t kUsbProductId = 0x4B00;
/// Where DISCOVER broadcasts go.
inline constexpr std::string_view kBroadcastAddress = "255.255.255.255";
inline constexpr std::uint16_t kBroadcastPort = 50000;
/// A device answering with this port is reached over the pub-sub network.
inline constexpr std::uint16_t kZenohPort = 7447;

/// One serial port with the USB identity of its device (0 when none).
struct SerialPortInfo {
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

/// Why the system's serial ports or network interfaces could not be listed.
class ListError {
 public:
  using IsDisplayError = void;
  enum class Kind : std::uint8_t { UdevInit, UdevEnumerate, Interfaces };

  static ListError udev_init() { return ListError(Kind::UdevInit); }
  static ListError udev_enumerate() { return ListError(Kind::UdevEnumerate); }
  /// The operating system's text of the failed interface query.
  static ListError interfaces(std::string os_text) {
    ListError e(Kind::Interfaces);
    e.text_ = std::move(os_text);
    return e;
  }

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  explicit ListError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
};

/// Lists the system's serial ports.
using SerialPortLister = std::function<std::expected<std::vector<SerialPortInfo>, ListError>()>;

/// One IPv4 address of a network interface, as dotted decimal text.
struct InterfaceAddress {
  std::string name;
  std::string address;
};

/// Lists the host's IPv4 interface addresses.
using InterfaceLister = std::function<std::expected<std::vector<InterfaceAddress>, ListError>()>;

/// The USB serial ports the system lists (libudev), sorted by path.
[[nodiscard]] std::expected<std::vector<SerialPortInfo>, ListError> list_serial_ports();

/// Every IPv4 address of every interface (getifaddrs), loopback included.
[[nodiscard]] std::expected<std::vector<InterfaceAddress>, ListError> list_interfaces();

/// What discovery reads from a DISCOVER answer.
struct DiscoverAnswer {
  std::string sn;
  /// "a.b.c.d:port" when the answer carries a port other than 0.
  std::optional<std::string> address;
  /// Raw device type code.
  std::uint16_t device_type = 0;
};

/// The answer in one whole frame, when it is a valid, successful DISCOVER
/// response (CRC checked); otherwise none.
std::optional<DiscoverAnswer> parse_discover_response(std::span<const std::uint8_t> frame);

/// True when both texts have four "."-separated parts and the first three
/// are equal.
bool same_subnet(std::string_view a, std::string_view b);

/// Probes each port of the USB identity above with DISCOVER (115200 baud,
/// 500 ms each). Ports are opened for exclusive use, so a port another
/// link holds is skipped and never read.
std::vector<DiscoveredDevice> scan_usb(const SerialPortLister& lister = list_serial_ports);

/// Broadcasts DISCOVER from every IPv4 interface address outside 127/8 and
/// collects the answers for 400 ms each; one record per serial number.
std::vector<DiscoveredDevice> scan_udp_broadcast(const InterfaceLister& lister = list_interfaces);

/// Adds one interface's record to the UDP scan's list: a serial number
/// already listed is replaced only when the new record's interface shares
/// the device's subnet and the listed one's does not.
void merge_udp_record(std::vector<DiscoveredDevice>& list, DiscoveredDevice record);

/// The de-duplication of `scan` over records in USB, UDP, network order:
/// one record per serial number ("." and "_" counting as equal), a
/// network record giving way to a later direct one; records without a
/// serial number are all kept.
std::vector<DiscoveredDevice> merge_scan_results(std::vector<DiscoveredDevice> records);

/// Asks the network for the devices holding an alive token ("kivo/*/@alive")
/// through the shared session: one "zenoh://{id}" record each, in reply
/// order, serial number the id. Runs a single-thread runtime of its own on
/// the calling thread, which must not be a runtime's.
std::vector<DiscoveredDevice> scan_zenoh();

/// The scans `scan` runs; an empty one is left out.
struct ScanSources {
  std::function<std::vector<DiscoveredDevice>()> usb = [] { return scan_usb(); };
  std::function<std::vector<DiscoveredDevice>()> udp = [] { return scan_udp_broadcast(); };
  std::function<std::vector<DiscoveredDevice>()> network = [] { return scan_zenoh(); };
};

/// Runs the scans side by side, one thread each, merges their lists and
/// logs each device found.
std::vector<DiscoveredDevice> scan(const ScanSources& sources = {});

}  // namespace kivo::client::discovery
