#include "base/log.hpp"
#include "client/device/capability.hpp"
#include "client/device/device.hpp"
#include "client/device/wire.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client::capability {
namespace {

constexpr std::string_view kTarget = "kivo_client::manager";
namespace fr = core::frame;

// Requests pages 0, 1, ... of one kind until the device reports its last,
// handing each decoded page to `take`.
template <class Decode, class Take>
Result<void> fetch_pages(const ClientDevice& device, std::uint32_t session,
                         std::atomic<std::uint16_t>& counter, std::uint8_t msg_type,
                         std::string_view kind, Decode decode, Take take) {
  std::uint8_t page_number = 0;
  for (std::size_t fetched = 0;; ++fetched) {
    if (fetched == kMaxPages) {
      KIVO_WARN(kTarget, "capability {} pages: no last page after {} pages, giving up", kind,
                kMaxPages);
      return std::unexpected(wire::deserialize_error());
    }
    const std::uint16_t n = counter.fetch_add(1);
    auto frame = fr::request::build_page_request(msg_type, session, n, page_number);
    auto reply = KIVO_TRY(device.request(std::move(frame), static_cast<std::uint8_t>(msg_type + 1)));
    const auto payload = reply.payload();
    KIVO_TRY(wire::check_status(payload));
    auto page = decode(payload.subspan(fr::payload::kStatusPrefixSize));
    if (!page) return std::unexpected(wire::deserialize_error());
    take(*page);
    if (static_cast<std::uint8_t>(page->current_index + 1) >= page->total_count) return {};
    ++page_number;
  }
}

}  // namespace

Result<Capability> negotiate(const ClientDevice& device, std::atomic<std::uint16_t>& counter) {
  auto session = device.session_id();
  if (!device.is_connected() || !session) {
    return std::unexpected(ClientError::session(SessionError::not_established()));
  }
  KIVO_DEBUG(kTarget, "Starting capability negotiation: fetching node types...");
  std::vector<NodeTypeEntry> node_types;
  KIVO_TRY(fetch_pages(device, *session, counter, fr::msg::kNodeTypes, "node type",
                       decode_node_type_page, [&](NodeTypePage& page) {
                         for (auto& entry : page.entries) {
                           KIVO_DEBUG(kTarget,
                                      "capability page {}/{}: type_id={}, resources={}",
                                      page.current_index, page.total_count, entry.type_id,
                                      entry.resources.size());
                         }
                         KIVO_DEBUG(kTarget, "Received {} node types (index {}/{})",
                                    page.entries.size(), page.current_index, page.total_count);
                         for (auto& entry : page.entries) node_types.push_back(std::move(entry));
                       }));
  KIVO_DEBUG(kTarget, "Fetching node list...");
  std::vector<NodeInfo> nodes;
  KIVO_TRY(fetch_pages(device, *session, counter, fr::msg::kNodes, "node", decode_node_page,
                       [&](NodePage& page) {
                         KIVO_DEBUG(kTarget, "Received {} nodes (index {}/{})",
                                    page.entries.size(), page.current_index, page.total_count);
                         for (auto& node : page.entries) nodes.push_back(std::move(node));
                       }));
  auto cap = Capability::build(node_types, nodes);
  KIVO_DEBUG(kTarget, "Capability negotiation complete: {} node types, {} nodes, {} resources",
             cap.node_types().size(), cap.nodes().size(), cap.resources().size());
  return cap;
}

}  // namespace kivo::client::capability
