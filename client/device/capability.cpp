#include "client/device/capability.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/num_text.hpp"
#include "base/text.hpp"
#include "client/resource_path.hpp"
#include "core/payload/format.hpp"
#include "core/payload/postcard.hpp"

namespace kivo::client {

struct JsonSchemaDocument {
  nlohmann::json value;
};

std::shared_ptr<const JsonSchemaDocument> parse_json_schema(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return nullptr;
  return std::make_shared<const JsonSchemaDocument>(JsonSchemaDocument{std::move(parsed)});
}

bool operator==(const CapabilityEntry& a, const CapabilityEntry& b) {
  const bool same_schema =
      a.json_schema == b.json_schema ||
      (a.json_schema && b.json_schema && a.json_schema->value == b.json_schema->value);
  return same_schema && a.path == b.path && a.resource_id == b.resource_id &&
         a.node_id == b.node_id && a.schema_type_id == b.schema_type_id &&
         a.internal == b.internal && a.payload_format == b.payload_format &&
         a.default_priority == b.default_priority && a.access == b.access;
}

bool schema_accepts(const CapabilityEntry& entry, std::uint16_t type_id, bool le_bytes) {
  constexpr auto kLeBytes = core::payload::format_byte(core::payload::PayloadFormat::LeBytes);
  return entry.schema_type_id == 0 || entry.schema_type_id == type_id ||
         (le_bytes && entry.payload_format == kLeBytes);
}

namespace {

constexpr std::string_view kTarget = "kivo_client::capability";

std::string join_path(std::string_view node, std::string_view resource) {
  node = strip_leading_slash(node);
  resource = strip_leading_slash(resource);
  if (node.empty()) return std::string(resource);
  if (resource.empty()) return std::string(node);
  std::string out;
  out.reserve(node.size() + 1 + resource.size());
  out.append(node).push_back('/');
  out.append(resource);
  return out;
}

}  // namespace

Capability Capability::build(std::span<const NodeTypeEntry> node_types,
                             std::span<const NodeInfo> nodes) {
  Capability cap;
  for (const auto& entry : node_types) {
    auto [it, inserted] = cap.node_types_.try_emplace(entry.type_id, entry.resources);
    if (inserted) continue;
    auto& held = it->second;
    std::unordered_set<std::uint16_t> ids;
    for (const auto& r : held) ids.insert(r.resource_id);
    const std::size_t before = held.size();
    std::size_t dropped = 0;
    for (const auto& r : entry.resources) {
      if (ids.insert(r.resource_id).second) {
        held.push_back(r);
        continue;
      }
      ++dropped;
      KIVO_DEBUG(kTarget, "capability dedup: type_id={} dropped resource_id={} path='{}' (dup)",
                 entry.type_id, base::num::hex_upper(r.resource_id, 4), r.path);
    }
    if (dropped != 0) {
      KIVO_DEBUG(kTarget,
                 "capability dedup: type_id={} incoming={} before={} after={} dropped={}",
                 entry.type_id, entry.resources.size(), before, held.size(), dropped);
    }
  }
  for (const auto& [type_id, resources] : cap.node_types_) {
    KIVO_DEBUG(kTarget, "capability merge: type_id={} total {} resources", type_id,
               resources.size());
  }
  // The latest resource id per path, for the collision warning alone: lookups
  // find a path's first entry.
  std::unordered_map<std::string, std::uint16_t> latest_id;
  for (const auto& node : nodes) {
    if (auto it = cap.node_types_.find(node.type_id); it != cap.node_types_.end()) {
      for (const auto& r : it->second) {
        CapabilityEntry e;
        e.path = join_path(node.path, r.path);
        e.resource_id = r.resource_id;
        e.node_id = node.node_id;
        e.schema_type_id = r.schema_id;
        e.internal = r.internal;
        e.payload_format = 0;
        e.default_priority = r.default_priority;
        e.access = r.access;
        auto [slot, fresh] = latest_id.try_emplace(e.path, r.resource_id);
        if (!fresh && slot->second != r.resource_id) {
          KIVO_WARN(kTarget, "capability path collision: '{}' overwritten: old_id={} -> new_id={}",
                    e.path, base::num::hex_upper(slot->second, 4),
                    base::num::hex_upper(r.resource_id, 4));
          slot->second = r.resource_id;
        }
        cap.append(std::move(e));
      }
    }
    cap.nodes_.insert_or_assign(node.node_id, node);
  }
  // "path_index" in this text counts distinct paths.
  KIVO_DEBUG(kTarget, "capability built: resource_list={}, path_index={}, nodes={}",
             cap.resources_.size(), cap.first_.size(), cap.nodes_.size());
  return cap;
}

const CapabilityEntry* Capability::find(std::string_view path) const {
  auto found = first_.find(strip_leading_slash(path));
  return found == first_.end() ? nullptr : &resources_[found->second];
}

std::optional<CapabilityEntry> Capability::find_resource(std::string_view path) const {
  const CapabilityEntry* e = find(path);
  if (e == nullptr) return std::nullopt;
  return *e;
}

void Capability::append(CapabilityEntry entry) {
  // The first entry of a path is the one lookups return.
  first_.try_emplace(entry.path, resources_.size());
  resources_.push_back(std::move(entry));
}

void Capability::add_resource(CapabilityEntry entry) { append(std::move(entry)); }

namespace capability {
namespace {

using core::payload::PostcardReader;
using Bad = std::unexpected<PageError>;

template <class T>
bool read(std::expected<T, core::payload::PostcardError> r, T& out) {
  if (!r) return false;
  out = *r;
  return true;
}

bool read_text(PostcardReader& r, std::size_t limit, std::string& out) {
  std::uint64_t len = 0;
  if (!read(r.varint<std::uint64_t>(), len) || len > limit) return false;
  auto bytes = r.take(static_cast<std::size_t>(len));
  if (!bytes) return false;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!base::is_valid_utf8(text)) return false;
  out.assign(text);
  return true;
}

bool read_bool(PostcardReader& r, bool& out) {
  std::uint8_t b = 0;
  if (!read(r.byte(), b) || b > 1) return false;
  out = b == 1;
  return true;
}

bool read_header(PostcardReader& r, std::uint8_t& total, std::uint8_t& current,
                 std::uint64_t& count) {
  std::uint16_t ignored = 0;
  return read(r.varint<std::uint16_t>(), ignored) && read(r.byte(), total) &&
         read(r.byte(), current) && read(r.varint<std::uint64_t>(), count);
}

bool read_resource(PostcardReader& r, ResourceInfo& out) {
  std::uint32_t priority = 0;
  if (!read(r.varint<std::uint16_t>(), out.resource_id) ||
      !read_text(r, kMaxResourcePath, out.path) || !read(r.byte(), out.access) ||
      !read(r.varint<std::uint16_t>(), out.schema_id) || !read(r.varint<std::uint32_t>(), priority) ||
      priority >= 5 || !read_bool(r, out.internal)) {
    return false;
  }
  out.default_priority = static_cast<std::uint8_t>(priority);
  return true;
}

}  // namespace

std::expected<NodeTypePage, PageError> decode_node_type_page(std::span<const std::uint8_t> bytes) {
  PostcardReader r(bytes);
  NodeTypePage page;
  std::uint64_t count = 0;
  if (!read_header(r, page.total_count, page.current_index, count)) return Bad(PageError::Invalid);
  // Every entry takes at least two bytes: never trust the count for storage.
  page.entries.reserve(core::payload::postcard_reserve_count(count, r.remaining(), 2));
  for (std::uint64_t i = 0; i < count; ++i) {
    NodeTypeEntry entry;
    std::uint64_t n = 0;
    if (!read(r.byte(), entry.type_id) || !read(r.varint<std::uint64_t>(), n)) {
      return Bad(PageError::Invalid);
    }
    entry.resources.reserve(core::payload::postcard_reserve_count(n, r.remaining(), 6));
    for (std::uint64_t k = 0; k < n; ++k) {
      ResourceInfo info;
      if (!read_resource(r, info)) return Bad(PageError::Invalid);
      entry.resources.push_back(std::move(info));
    }
    page.entries.push_back(std::move(entry));
  }
  return page;
}

std::expected<NodePage, PageError> decode_node_page(std::span<const std::uint8_t> bytes) {
  PostcardReader r(bytes);
  NodePage page;
  std::uint64_t count = 0;
  if (!read_header(r, page.total_count, page.current_index, count) || count > kMaxNodesPerPage) {
    return Bad(PageError::Invalid);
  }
  page.entries.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    NodeInfo node;
    if (!read(r.varint<std::uint16_t>(), node.node_id) || !read(r.byte(), node.type_id) ||
        !read_text(r, kMaxNodePath, node.path)) {
      return Bad(PageError::Invalid);
    }
    page.entries.push_back(std::move(node));
  }
  return page;
}

namespace {

using core::payload::postcard_write;
using core::payload::SpanWriter;

bool write_text(SpanWriter& w, const std::string& text, std::size_t limit) {
  return text.size() <= limit && postcard_write(w, text);
}

bool write_header(SpanWriter& w, std::uint8_t total, std::uint8_t current, std::size_t count) {
  return postcard_write(w, std::uint16_t{0}) && postcard_write(w, total) &&
         postcard_write(w, current) && postcard_write(w, static_cast<std::uint64_t>(count));
}

}  // namespace

std::optional<std::size_t> encode_node_type_page(const NodeTypePage& page,
                                                 std::span<std::uint8_t> out) {
  SpanWriter w(out);
  if (!write_header(w, page.total_count, page.current_index, page.entries.size())) {
    return std::nullopt;
  }
  for (const auto& entry : page.entries) {
    if (!postcard_write(w, entry.type_id) ||
        !postcard_write(w, static_cast<std::uint64_t>(entry.resources.size()))) {
      return std::nullopt;
    }
    for (const auto& r : entry.resources) {
      if (r.default_priority >= 5 || !postcard_write(w, r.resource_id) ||
          !write_text(w, r.path, kMaxResourcePath) || !postcard_write(w, r.access) ||
          !postcard_write(w, r.schema_id) ||
          !postcard_write(w, std::uint32_t{r.default_priority}) || !postcard_write(w, r.internal)) {
        return std::nullopt;
      }
    }
  }
  return w.written();
}

std::optional<std::size_t> encode_node_page(const NodePage& page, std::span<std::uint8_t> out) {
  if (page.entries.size() > kMaxNodesPerPage) return std::nullopt;
  SpanWriter w(out);
  if (!write_header(w, page.total_count, page.current_index, page.entries.size())) {
    return std::nullopt;
  }
  for (const auto& node : page.entries) {
    if (!postcard_write(w, node.node_id) || !postcard_write(w, node.type_id) ||
        !write_text(w, node.path, kMaxNodePath)) {
      return std::nullopt;
    }
  }
  return w.written();
}

Result<void> check_page_index(std::string_view kind, std::uint8_t requested, std::uint8_t got) {
  if (requested == got) return {};
  return std::unexpected(ClientError::protocol(fmt::format(
      "Zenoh capability {} page index mismatch: requested {}, got {}", kind, requested, got)));
}

std::pair<std::uint16_t, core::payload::PayloadFormat> parse_payload_format(
    std::string_view path, std::uint16_t schema_type_id, std::string_view format) {
  using core::payload::PayloadFormat;
  constexpr std::uint16_t kByteVector = 17;
  constexpr std::uint16_t kJointCommand = 0x13a;
  if (path == "joint_command" && schema_type_id == kByteVector) {
    return {kJointCommand, PayloadFormat::LeBytes};
  }
  std::string lower(format);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "json") return {schema_type_id, PayloadFormat::Json};
  if (lower == "le_bytes") return {schema_type_id, PayloadFormat::LeBytes};
  if (lower != "postcard" && !lower.empty()) {
    KIVO_WARN(kTarget, "Unknown data format '{}', defaulting to Postcard", lower);
  }
  return {schema_type_id, PayloadFormat::Postcard};
}

}  // namespace capability
}  // namespace kivo::client
