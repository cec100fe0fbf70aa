// Replies of a device on its link: the response status prefix, DISCOVER
// bodies, capability pages, and whole DISCOVER answers as discovery reads
// them off the network segment. The first byte picks the reader, the rest
// is its input. A page that decodes encodes back to the same page.
#include <cstdint>
#include <span>
#include <vector>

#include "base/text.hpp"
#include "client/device/capability.hpp"
#include "client/discovery/discovery.hpp"
#include "core/frame/messages.hpp"
#include "fuzz/support.hpp"

namespace cap = kivo::client::capability;
namespace fr = kivo::core::frame;

namespace {

template <class Page>
void check_page(const Page& page, auto encode, auto decode) {
  std::vector<std::uint8_t> out(4096 * 4);
  auto n = encode(page, out);
  FUZZ_CHECK(n.has_value());
  auto again = decode(std::span<const std::uint8_t>(out.data(), *n));
  FUZZ_CHECK(again && *again == page);
}

// One node of each type: every resource of the merged types becomes one
// entry that its path finds.
void check_catalogue(const std::vector<kivo::client::NodeTypeEntry>& types) {
  std::vector<kivo::client::NodeInfo> nodes;
  for (const auto& t : types) {
    nodes.push_back({static_cast<std::uint16_t>(nodes.size()), t.type_id, "node"});
  }
  auto catalogue = kivo::client::Capability::build(types, nodes);
  std::size_t expected = 0;
  for (const auto& node : nodes) expected += catalogue.node_types().at(node.type_id).size();
  FUZZ_CHECK(catalogue.resources().size() == expected);
  for (const auto& e : catalogue.resources()) {
    FUZZ_CHECK(catalogue.find_resource(e.path).has_value());
    // A path finds the first entry of its text (one leading '/' is read away).
    const auto* first = catalogue.find(e.path);
    FUZZ_CHECK(e.path.starts_with('/') || (first && first->path == e.path && first <= &e));
  }
}

void discover_body(std::span<const std::uint8_t> payload) {
  auto status = fr::payload::parse_response_status(payload);
  FUZZ_CHECK(status.has_value() == (payload.size() >= fr::payload::kStatusPrefixSize));
  auto body = fr::payload::decode_response_body<fr::DiscoverResponse>(payload);
  if (!body) return;
  // Sixteen bytes of serial number, each at worst one replacement character.
  FUZZ_CHECK(kivo::base::is_valid_utf8(body->serial_number));
  FUZZ_CHECK(body->serial_number.size() <= 16 * 3);
  (void)body->firmware_text();
  (void)body->ipv4_text();
}

void discover_answer(std::span<const std::uint8_t> frame) {
  auto answer = kivo::client::discovery::parse_discover_response(frame);
  if (!answer) return;
  FUZZ_CHECK(kivo::base::is_valid_utf8(answer->sn));
  FUZZ_CHECK(!answer->address || answer->address->find(':') != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      discover_body(in);
      break;
    case 1:
      if (auto page = cap::decode_node_type_page(in)) {
        check_page(*page, cap::encode_node_type_page, cap::decode_node_type_page);
        check_catalogue(page->entries);
      }
      break;
    case 2:
      if (auto page = cap::decode_node_page(in)) {
        FUZZ_CHECK(page->entries.size() <= cap::kMaxNodesPerPage);
        check_page(*page, cap::encode_node_page, cap::decode_node_page);
      }
      break;
    default:
      discover_answer(in);
      break;
  }
  return 0;
}
