/*
 * Finds devices by broadcasting DISCOVER over UDP, and lists the host's IPv4 addresses to
 * broadcast from. scan_udp_broadcast takes the interfaces one after another: broadcast_exchange
 * sends from one address and gathers raw replies, record_of turns a reply that parses into a
 * device record, and merge_udp_record folds the records into one list. Since a device may answer
 * through several interfaces, the merge prefers an interface in the device's own subnet. The
 * sockets live for a single exchange.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fmt/chrono.h>
#include <fmt/ranges.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "client/discovery/discovery.hpp"
#include "core/frame/device_kind.hpp"
#include "core/frame/frame.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client::discovery {
namespace {

constexpr std::string_view kTarget = "kivo_client::discovery";
constexpr std::string_view kUdpTarget = "kivo_client::transport::udp";
constexpr auto kCollectWindow = std::chrono::milliseconds(400);
constexpr std::size_t kReceiveBuffer = 1500;
constexpr std::uint32_t kDiscoverSeq = 1;

// Owns one IPv4 datagram descriptor and closes it on destruction. Creation can fail, so ok() has
// to be checked before get() is used. Copying is deleted because two owners would close the same
// descriptor.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string endpoint_text(const sockaddr_in& a) {
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a.sin_port));
}

std::optional<sockaddr_in> bind_local(const Socket& s, std::string_view address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port.
  a.sin_port = 0;
  if (::inet_pton(AF_INET, std::string(address).c_str(), &a.sin_addr) != 1) return std::nullopt;
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  // getsockname overwrites a with the bound address, which is how the caller learns the chosen
  // port.
  socklen_t len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
  return a;
}

std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

struct Reply {
  std::vector<std::uint8_t> bytes;
  std::string source;
};

/// DISCOVER broadcast from one interface address; the answers that came to
/// the reply port within 400 ms, in arrival order. A socket that cannot be
/// set up gives none, silently.
std::vector<Reply> broadcast_exchange(const std::string& interface_address) {
  namespace cf = core::frame;
  std::vector<Reply> replies;
  // The reply socket is bound before the request is built, because DISCOVER carries its port
  // number. It listens on all local addresses, while the sending socket below is tied to one
  // interface address.
  Socket reply;
  if (!reply.ok()) return replies;
  auto reply_addr = bind_local(reply, "0.0.0.0");
  if (!reply_addr) return replies;
  const std::uint16_t reply_port = ntohs(reply_addr->sin_port);

  auto builder = cf::request::build_discover(kDiscoverSeq, reply_port);
  if (!builder) return replies;
  std::array<std::uint8_t, cf::kFrameBufferSize> frame{};
  auto len = cf::Frame::encode(*builder, frame);
  if (!len) return replies;

  Socket send;
  if (!send.ok()) return replies;
  auto send_addr = bind_local(send, interface_address);
  int on = 1;
  // Without SO_BROADCAST the system refuses to send to the broadcast address.
  if (!send_addr || ::setsockopt(send.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return replies;
  }
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(kBroadcastPort);
  dest.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (::sendto(send.get(), frame.data(), *len, 0, reinterpret_cast<const sockaddr*>(&dest),
               sizeof dest) < 0) {
    return replies;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string send_text = endpoint_text(*send_addr);
  KIVO_DEBUG(kUdpTarget, "UDP broadcast: sent to {}:{} from {}, reply on port {}",
             kBroadcastAddress, kBroadcastPort, send_text, reply_port);

  std::array<std::uint8_t, kReceiveBuffer> buf{};
  for (;;) {
    // The time left is worked out from a fixed start on each pass, so a stream of packets or
    // interruptions cannot extend the window.
    auto left = kCollectWindow - (std::chrono::steady_clock::now() - start);
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    pollfd p{reply.get(), POLLIN, 0};
    // Rounding up keeps a rest such as 0.3 ms from becoming a zero timeout, which would make the
    // loop spin until the deadline.
    int ready =
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // A failed poll takes the same error path as a failed receive, with errno still set.
    // MSG_DONTWAIT is needed because Linux may report a socket readable and then drop the
    // datagram, for instance on a bad checksum; a blocking receive could then outlast the window.
    auto n = ready < 0 ? -1
                       : ::recvfrom(reply.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EINTR) continue;
      KIVO_WARN(kUdpTarget, "UDP broadcast recv error: {} (kind: os error {})",
                base::errno_text(err), err);
      break;
    }
    auto source = endpoint_text(from);
    if (source == send_text) {
      KIVO_TRACE(kUdpTarget, "UDP broadcast: ignored self packet from {}", source);
      continue;
    }
    KIVO_DEBUG(kUdpTarget, "UDP broadcast: received {} bytes from {} on reply_port {}", n, source,
               reply_port);
    replies.push_back({{buf.begin(), buf.begin() + n}, std::move(source)});
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  if (!replies.empty()) {
    KIVO_DEBUG(kUdpTarget,
               "UDP broadcast: complete after {}, collected {} responses on reply_port {}", elapsed,
               replies.size(), reply_port);
  } else {
    KIVO_DEBUG(kUdpTarget,
               "UDP broadcast: NO response after {}! send_port={}, reply_port={} (device may have "
               "responded to send_port instead of reply_port)",
               elapsed, ntohs(send_addr->sin_port), reply_port);
  }
  return replies;
}

/// The port after the last ':' of an address, with an optional leading '+'.
std::optional<std::uint16_t> port_of(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto text = address.substr(colon + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be a number that fits 16 bits, so "80x" and "70000" give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::optional<DiscoveredDevice> record_of(const Reply& reply, const std::string& local_ip) {
  auto answer = parse_discover_response(reply.bytes);
  if (!answer) return std::nullopt;
  DiscoveredDevice d;
  // When the answer names no address, the device is taken to be where the packet came from.
  d.address = answer->address ? *answer->address : reply.source;
  // Port 7447 selects Zenoh unless the device is a Glove, which stays on UDP. The address keeps
  // its ip:port form either way.
  const bool zenoh = port_of(d.address) == kZenohPort &&
                     answer->device_type != core::frame::kind_code(core::frame::DeviceKind::Glove);
  if (zenoh) {
    KIVO_DEBUG(kTarget, "UDP scan: found ZENOH device at {} - SN: {} (local_ip: {})", d.address,
               answer->sn, local_ip);
  } else {
    KIVO_DEBUG(kTarget, "UDP scan: found device at {} - SN: {} (local_ip: {})", d.address,
               answer->sn, local_ip);
  }
  d.transport_type = zenoh ? TransportType::Zenoh : TransportType::Udp;
  d.sn = std::move(answer->sn);
  d.local_ip = local_ip;
  d.device_type = core::frame::scanned_kind(answer->device_type);
  return d;
}

}  // namespace

std::expected<std::vector<InterfaceAddress>, ListError> list_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected(ListError::interfaces(base::errno_text(errno)));
  }
  std::vector<InterfaceAddress> out;
  for (auto* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may return an entry without an address. It gives one entry per address, so an
    // interface with two IPv4 addresses is listed twice.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in a{};
    std::memcpy(&a, i->ifa_addr, sizeof a);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    out.push_back({i->ifa_name, host});
  }
  ::freeifaddrs(list);
  return out;
}

void merge_udp_record(std::vector<DiscoveredDevice>& list, DiscoveredDevice record) {
  // A record without a serial number cannot be matched and is appended.
  auto found = record.sn
                   ? std::find_if(list.begin(), list.end(),
                                  [&](const DiscoveredDevice& d) { return d.sn == record.sn; })
                   : list.end();
  if (found == list.end()) {
    list.push_back(std::move(record));
    return;
  }
  const auto host = std::string_view(record.address).substr(0, record.address.find(':'));
  const bool new_near = record.local_ip && same_subnet(*record.local_ip, host);
  const bool old_near = found->local_ip && same_subnet(*found->local_ip, host);
  if (!new_near || old_near) return;
  KIVO_DEBUG(kTarget, "Replacing device {} local_addr: {} -> {} (same subnet preferred)",
             *record.sn, optional_text(found->local_ip), optional_text(record.local_ip));
  *found = std::move(record);
}

std::vector<DiscoveredDevice> scan_udp_broadcast(const InterfaceLister& lister) {
  KIVO_DEBUG(kTarget, "Scanning UDP devices...");
  std::vector<std::pair<std::string, std::string>> interfaces;
  // When the listing fails, the scan goes on with no interfaces and returns an empty list.
  if (auto listed = lister()) {
    for (auto& i : *listed) {
      if (i.address.starts_with("127.")) continue;
      interfaces.emplace_back(std::move(i.name), std::move(i.address));
    }
  } else {
    KIVO_WARN(kTarget, "Failed to get network interfaces: {}", listed.error());
  }
  if (interfaces.empty()) {
    KIVO_DEBUG(kTarget, "No local interfaces found");
  } else {
    KIVO_DEBUG(kTarget, "Found local interfaces: {}", interfaces);
  }
  std::vector<DiscoveredDevice> all;
  // The exchanges run in sequence, so their windows add up: two interfaces take about 800 ms.
  for (const auto& [name, address] : interfaces) {
    KIVO_DEBUG(kTarget, "Broadcast from {} ({})", name, address);
    std::vector<DiscoveredDevice> records;
    for (const auto& reply : broadcast_exchange(address)) {
      if (auto d = record_of(reply, address)) records.push_back(std::move(*d));
    }
    KIVO_DEBUG(kTarget, "UDP scan: found {} devices", records.size());
    for (auto& d : records) merge_udp_record(all, std::move(d));
  }
  return all;
}

}  // namespace kivo::client::discovery
