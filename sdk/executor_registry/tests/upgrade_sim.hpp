#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/discovery/discovery.hpp"
#include "client/tests/sim_process.hpp"
#include "core/frame/frame.hpp"
#include "core/frame/messages.hpp"
#include "sdk/manager/ports.hpp"

// The simulated device as the upgrade tests and the upgrade bench use it:
// its control lines, and a discovery that finds it only while it answers.
// Needs KIVO_SIM_SCRIPT.
namespace kivo::sdk::executor_registry::executors::upgrade::testing {

enum class Link { Udp, Pty };

/// The simulated device; its control lines may come from the test and
/// from the discovery thread at once.
class Sim {
 public:
  explicit Sim(std::vector<std::string> args) : process_(std::move(args)) {}
  bool ok() const { return process_.ok(); }
  std::string address() const { return process_.address(); }
  int port() const { return process_.port(); }
  std::string command(const std::string& json) {
    std::lock_guard lock(mutex_);
    return process_.command(json);
  }
  /// The pty the device is on now; empty while it is down.
  std::string pty() {
    std::smatch m;
    const auto state = command(R"({"cmd":"state"})");
    if (std::regex_search(state, m, std::regex(R"x("pty":\s*"([^"]+)")x"))) return m[1].str();
    return {};
  }
  std::string upgrade(const std::string& knobs = "") {
    return command(fmt::format(R"({{"cmd":"upgrade"{}{}}})", knobs.empty() ? "" : ",", knobs));
  }

 private:
  std::mutex mutex_;
  client::testing::SimProcess process_;
};

/// Finds the device only while it answers: a DISCOVER to its UDP port, or a
/// USB-style probe of the pty it is on now.
class SimDiscovery final : public manager::DiscoverySource {
 public:
  SimDiscovery(Sim& sim, Link link) : sim_(sim), link_(link) {}
  std::vector<ScanRecord> scan() override {
    if (link_ == Link::Pty) {
      const auto path = sim_.pty();
      if (path.empty()) return {};
      namespace d = client::discovery;
      return d::scan_usb([path] {
        return std::expected<std::vector<d::SerialPortInfo>, d::ListError>(
            std::vector<d::SerialPortInfo>{{path, d::kUsbVendorId, d::kUsbProductId}});
      });
    }
    return probe_udp();
  }

 private:
  std::vector<ScanRecord> probe_udp() {
    namespace cf = core::frame;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    auto builder = cf::request::build_discover(7, 0);
    std::array<std::uint8_t, cf::kFrameBufferSize> frame{};
    if (!builder) return {};
    auto len = cf::Frame::encode(*builder, frame);
    if (!len) return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(sim_.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::sendto(fd, frame.data(), *len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
      return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 150) != 1) return {};
    std::array<std::uint8_t, cf::kFrameBufferSize> buf{};
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return {};
    auto answer =
        client::discovery::parse_discover_response(std::span(buf.data(), static_cast<std::size_t>(n)));
    if (!answer) return {};
    return {ScanRecord{sim_.address(), answer->sn, std::nullopt, client::TransportType::Udp,
                       core::frame::scanned_kind(answer->device_type)}};
  }

  Sim& sim_;
  Link link_;
};

class NoDeviceLog final : public manager::DeviceLogPort {
 public:
  void start(const Device&, const client::DeviceEntry&) override {}
};

}  // namespace kivo::sdk::executor_registry::executors::upgrade::testing
