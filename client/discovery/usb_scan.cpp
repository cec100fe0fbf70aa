/*
 * Finds devices on USB serial ports by asking each candidate port who is there. scan_usb takes the
 * ports from its lister, skips those with another USB identity, and for each one left opens it,
 * sends DISCOVER and waits for a valid answer before moving on. list_serial_ports supplies the
 * ports from udev. A port that fails at one of these steps is left out of the result, and its
 * descriptor is closed before the next port is opened.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>

#include <libudev.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "base/log.hpp"
#include "client/discovery/discovery.hpp"
#include "client/transport/serial.hpp"
#include "core/frame/frame.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client::discovery {
namespace {

constexpr std::string_view kTarget = "kivo_client::discovery";
constexpr auto kResponseWindow = std::chrono::milliseconds(500);
constexpr int kReadTimeoutMs = 50;
constexpr std::size_t kReadChunk = 256;
constexpr std::uint32_t kDiscoverSeq = 1;

// One overload for each udev type, so a single deleter serves all three; a call drops one
// reference.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// The text must be hexadecimal to its end and fit 16 bits: "0483" gives 0x0483, while "0x0483"
// stops at the x and gives 0, as do a missing attribute and an overflow.
std::uint16_t hex_id(const char* text) {
  if (text == nullptr) return 0;
  std::string_view s(text);
  std::uint16_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

/// Closes the descriptor on every path out of the probe.
class PortFd {
 public:
  // Takes ownership of a descriptor that is already open; the destructor closes it without a
  // check.
  explicit PortFd(int fd) : fd_(fd) {}
  ~PortFd() { ::close(fd_); }
  PortFd(const PortFd&) = delete;
  PortFd& operator=(const PortFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so done marks where the next call goes on.
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // The port cannot take more bytes right now; wait until it can, for at most 500 ms at a
      // time.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(kResponseWindow.count())) <= 0) return false;
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  // write returns once the bytes are queued. tcdrain waits until they are sent, so the answer
  // window, which starts afterwards, is not spent on sending.
  while (::tcdrain(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

/// Writes DISCOVER (seq 1, answer to the sender) and drains it out.
bool send_discover(int fd) {
  namespace cf = core::frame;
  auto builder = cf::request::build_discover(kDiscoverSeq, 0);
  if (!builder) return false;
  std::array<std::uint8_t, cf::kFrameBufferSize> out{};
  auto len = cf::Frame::encode(*builder, out);
  return len && write_all(fd, std::span(out).first(*len));
}

/// The first valid DISCOVER answer within 500 ms; bytes before it, broken
/// headers and other frames are passed over.
std::optional<DiscoverAnswer> await_answer(int fd) {
  const auto start = std::chrono::steady_clock::now();
  // The cutter lives across reads because a frame may arrive in several chunks and one chunk may
  // hold several frames.
  FrameCutter cutter;
  std::array<std::uint8_t, kReadChunk> chunk{};
  for (;;) {
    auto left = kResponseWindow - (std::chrono::steady_clock::now() - start);
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    // Waits in slices of at most 50 ms: with 500 ms left it waits 50, with 12.3 ms left 13.
    auto wait = std::min<std::int64_t>(kReadTimeoutMs,
                                       std::chrono::ceil<std::chrono::milliseconds>(left).count());
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (ready == 0) continue;
    // A hang-up reported together with POLLIN passes this test, so the remaining bytes are still
    // read.
    if ((p.revents & POLLIN) == 0) return std::nullopt;  // hang-up or error
    auto n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    cutter.push(std::span(chunk).first(static_cast<std::size_t>(n)));
    while (auto frame = cutter.extract()) {
      if (auto answer = parse_discover_response(*frame)) return answer;
    }
  }
}

}  // namespace

std::expected<std::vector<SerialPortInfo>, ListError> list_serial_ports() {
  UdevPtr<udev> u(udev_new());
  if (!u) return std::unexpected(ListError::udev_init());
  UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
  if (!en || udev_enumerate_add_match_subsystem(en.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(en.get()) < 0) {
    return std::unexpected(ListError::udev_enumerate());
  }
  std::vector<SerialPortInfo> ports;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
    UdevPtr<udev_device> dev(
        udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
    if (!dev) continue;
    const char* node = udev_device_get_devnode(dev.get());
    // Borrowed: released with `dev`.
    udev_device* usb =
        udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
    // Terminals without a USB parent, such as virtual consoles, are left out.
    if (node == nullptr || usb == nullptr) continue;
    ports.push_back({node, hex_id(udev_device_get_sysattr_value(usb, "idVendor")),
                     hex_id(udev_device_get_sysattr_value(usb, "idProduct"))});
  }
  // Paths are compared as text, so /dev/ttyACM10 comes before /dev/ttyACM2.
  std::sort(ports.begin(), ports.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.path < b.path; });
  return ports;
}

std::vector<DiscoveredDevice> scan_usb(const SerialPortLister& lister) {
  KIVO_DEBUG(kTarget, "Scanning USB devices...");
  auto ports = lister();
  if (!ports) return {};
  std::vector<DiscoveredDevice> found;
  for (const auto& port : *ports) {
    // The identity is checked before opening, so nothing is written to other devices' ports.
    if (port.vendor_id != kUsbVendorId || port.product_id != kUsbProductId) continue;
    auto fd = open_serial_exclusive(port.path);
    if (!fd) continue;
    // From here on each continue closes the port. Ports are probed in turn, so three silent ones
    // take about 1.5 s.
    PortFd guard(*fd);
    if (!send_discover(guard.get())) continue;
    auto answer = await_answer(guard.get());
    if (!answer) {
      KIVO_DEBUG(kTarget, "USB scan: no DISCOVER response on {}, device will be ignored",
                 port.path);
      continue;
    }
    KIVO_DEBUG(kTarget, "USB scan: discovered device SN '{}' on {}", answer->sn, port.path);
    DiscoveredDevice d;
    d.address = port.path;
    d.sn = std::move(answer->sn);
    d.transport_type = TransportType::Usb;
    d.device_type = core::frame::scanned_kind(answer->device_type);
    found.push_back(std::move(d));
  }
  return found;
}

}  // namespace kivo::client::discovery
