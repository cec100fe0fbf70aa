/*
 * Runs the USB, UDP and network scans at the same time and reduces their lists to one record per
 * known serial number. scan starts a ScanThread for each source, joins them in a fixed order and
 * hands the combined list to merge_scan_results, whose outcome depends on that order.
 * parse_discover_response turns the bytes of one frame into an answer, and same_subnet compares
 * address texts; neither keeps state.
 */
#include "client/discovery/discovery.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "client/presence/keys.hpp"
#include "core/frame/frame.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client::discovery {
namespace {

constexpr std::string_view kTarget = "kivo_client::discovery";
constexpr std::string_view kZenohScheme = "zenoh://";

// Empty parts are kept: "1.2." gives "1", "2" and "", and an empty text gives one empty part. The
// views point into text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

void log_found(const DiscoveredDevice& d) {
  const std::string& sn = d.sn ? *d.sn : std::string("unknown");
  switch (d.transport_type) {
    case TransportType::Usb:
    case TransportType::CppNative:
      KIVO_INFO(kTarget, "  - {} (USB: {})", sn, d.address);
      break;
    case TransportType::Udp:
      if (d.local_ip) {
        KIVO_INFO(kTarget, "{} (ip: {}, via {})", sn, d.address, *d.local_ip);
      } else {
        KIVO_INFO(kTarget, "{} (ip: {})", sn, d.address);
      }
      break;
    case TransportType::Zenoh:
      if (d.address.starts_with(kZenohScheme)) {
        KIVO_INFO(kTarget, "  - {} (Zenoh: {})", sn, d.address);
      } else {
        KIVO_INFO(kTarget, "{} (ip: {})", sn, d.address);
      }
      break;
  }
}

/// Runs one scan on a thread of its own; a scan that throws gives nothing.
class ScanThread {
 public:
  explicit ScanThread(const std::function<std::vector<DiscoveredDevice>()>& run) {
    if (!run) return;
    started_ = true;
    // The thread uses run by reference, so the function must outlive this object. An exception
    // leaving a thread's function would end the process, hence the catch-all.
    thread_ = std::thread([this, &run] {
      try {
        result_ = run();
        ok_ = true;
      } catch (const std::exception& e) {
        KIVO_DEBUG(kTarget, "scan thread failed: {}", e.what());
      } catch (...) {
        KIVO_DEBUG(kTarget, "scan thread failed");
      }
    });
  }
  ScanThread(const ScanThread&) = delete;
  ScanThread& operator=(const ScanThread&) = delete;
  ~ScanThread() {
    if (thread_.joinable()) thread_.join();
  }

  /// Joins; the list when the scan ran and returned.
  std::optional<std::vector<DiscoveredDevice>> join() {
    if (thread_.joinable()) thread_.join();
    // The join above makes ok_ and result_ readable without a lock, since the thread has finished
    // writing them.
    if (!started_ || !ok_) return std::nullopt;
    return std::move(result_);
  }

 private:
  bool started_ = false;
  bool ok_ = false;
  std::vector<DiscoveredDevice> result_;
  std::thread thread_;
};

}  // namespace

std::string ListError::message() const {
  switch (kind_) {
    case Kind::UdevInit: return "udev_new failed";
    case Kind::UdevEnumerate: return "udev enumeration failed";
    case Kind::Interfaces: return text_;
  }
  return {};
}

std::optional<DiscoverAnswer> parse_discover_response(std::span<const std::uint8_t> frame) {
  namespace cf = core::frame;
  auto decoded = cf::Frame::decode(frame);
  if (!decoded || decoded->header.msg_type != cf::msg::kDiscoverResp) return std::nullopt;
  // The status is checked before the body, so an error answer is dropped without decoding one.
  auto status = cf::payload::parse_response_status(decoded->payload());
  if (!status || status->code != 0) return std::nullopt;
  auto body = cf::payload::decode_response_body<cf::DiscoverResponse>(decoded->payload());
  if (!body) return std::nullopt;
  DiscoverAnswer out;
  out.sn = std::move(body->serial_number);
  out.device_type = body->device_type;
  // Port 0 leaves address unset, and the UDP scan then falls back to the packet's sender.
  if (body->port != 0) out.address = fmt::format("{}:{}", body->ipv4_text(), body->port);
  return out;
}

bool same_subnet(std::string_view a, std::string_view b) {
  auto pa = split_dots(a);
  auto pb = split_dots(b);
  return pa.size() == 4 && pb.size() == 4 && pa[0] == pb[0] && pa[1] == pb[1] && pa[2] == pb[2];
}

std::vector<DiscoveredDevice> merge_scan_results(std::vector<DiscoveredDevice> records) {
  std::vector<DiscoveredDevice> out;
  for (auto& record : records) {
    if (!record.sn) {
      out.push_back(std::move(record));
      continue;
    }
    const auto key = manager::sanitize_name(*record.sn);
    auto found = std::find_if(out.begin(), out.end(), [&](const DiscoveredDevice& d) {
      return d.sn && manager::sanitize_name(*d.sn) == key;
    });
    if (found == out.end()) {
      out.push_back(std::move(record));
    } else if (found->address.starts_with(kZenohScheme) &&
               !record.address.starts_with(kZenohScheme)) {
      *found = std::move(record);
    }
  }
  return out;
}

std::vector<DiscoveredDevice> scan(const ScanSources& sources) {
  ScanThread usb(sources.usb);
  ScanThread udp(sources.udp);
  ScanThread network(sources.network);
  std::vector<DiscoveredDevice> all;
  auto take = [&all](std::optional<std::vector<DiscoveredDevice>> found, std::string_view what) {
    if (!found) return;
    KIVO_DEBUG(kTarget, "Found {} {} devices", found->size(), what);
    all.insert(all.end(), std::make_move_iterator(found->begin()),
               std::make_move_iterator(found->end()));
  };
  // Joining in this order, whichever scan ends first, puts USB and UDP records ahead of network
  // ones, so they win in the merge.
  take(usb.join(), "USB");
  take(udp.join(), "UDP");
  take(network.join(), "Zenoh");
  auto out = merge_scan_results(std::move(all));
  for (const auto& d : out) log_found(d);
  KIVO_DEBUG(kTarget, "discovery::scan UDP+USB count: {}", out.size());
  return out;
}

}  // namespace kivo::client::discovery
