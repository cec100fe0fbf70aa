// A network device's capability replies, JSON documents in object or array
// form: the summary (also what a network scan reads the serial number
// from), and the node-type and node pages. The first byte picks the
// document. A summary's catalogue holds each resource once, numbered from
// 1, under its path read by the one leading-"/" rule, in a node it names
// or in none.
#include <cstdint>
#include <string_view>

#include "client/resource_path.hpp"
#include "client/zenoh/capability.hpp"
#include "fuzz/support.hpp"

namespace cap = kivo::client::capability;

namespace {

void check_summary(std::string_view text) {
  auto summary = cap::parse_capability_response(text);
  if (!summary) return;
  const auto catalogue = cap::from_summary(*summary);
  const auto& resources = catalogue.resources();
  FUZZ_CHECK(resources.size() == summary->resources.size());
  FUZZ_CHECK(catalogue.nodes().size() <= summary->nodes.size());
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const auto& e = resources[i];
    FUZZ_CHECK(e.resource_id == i + 1);
    FUZZ_CHECK(e.path == kivo::client::strip_leading_slash(summary->resources[i].path));
    FUZZ_CHECK(e.node_id == 0 || catalogue.nodes().contains(e.node_id));
    FUZZ_CHECK(e.access == cap::access_bits(summary->resources[i]));
    // A path finds the first entry of its text (one leading '/' is read away).
    const auto* first = catalogue.find(e.path);
    FUZZ_CHECK(e.path.starts_with('/') || (first && first->path == e.path && first <= &e));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      check_summary(text);
      break;
    case 1:
      (void)cap::parse_node_type_page(text);
      break;
    default:
      (void)cap::parse_node_list_page(text);
      break;
  }
  return 0;
}
