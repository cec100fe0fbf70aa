#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/error.hpp"
#include "core/payload/errors.hpp"

namespace kivo::client {

class ClientDevice;

/// A resource's JSON schema document, parsed. Opaque here, so that readers of
/// the catalogue need no JSON library; compared by value.
struct JsonSchemaDocument;

/// The schema document of JSON `text`; null when `text` is not one JSON value.
std::shared_ptr<const JsonSchemaDocument> parse_json_schema(std::string_view text);

/// Access bits of a resource.
namespace access {
inline constexpr std::uint8_t kGet = 1 << 0;
inline constexpr std::uint8_t kSet = 1 << 1;
inline constexpr std::uint8_t kSubscribe = 1 << 2;
inline constexpr std::uint8_t kPublish = 1 << 3;
inline constexpr std::uint8_t kExecute = 1 << 4;
}  // namespace access

/// One resource of a node type, as the device declares it.
struct ResourceInfo {
  std::uint16_t resource_id = 0;
  /// Path inside the node; at most 32 bytes of UTF-8 on the wire.
  std::string path;
  /// `access` bits.
  std::uint8_t access = 0;
  /// Schema type id of the payload.
  std::uint16_t schema_id = 0;
  /// 0 to 4; kept, not interpreted.
  std::uint8_t default_priority = 0;
  /// Kept, not interpreted.
  bool internal = false;

  friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};

/// A node type and its resources, in the device's order.
struct NodeTypeEntry {
  std::uint8_t type_id = 0;
  std::vector<ResourceInfo> resources;

  friend bool operator==(const NodeTypeEntry&, const NodeTypeEntry&) = default;
};

/// One node: an instance of a node type under its own path.
struct NodeInfo {
  std::uint16_t node_id = 0;
  std::uint8_t type_id = 0;
  /// At most 24 bytes of UTF-8 on the wire.
  std::string path;

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

/// A decoded catalogue page of either kind.
template <class Entry>
struct CapabilityPage {
  std::uint8_t total_count = 0;
  std::uint8_t current_index = 0;
  std::vector<Entry> entries;

  friend bool operator==(const CapabilityPage&, const CapabilityPage&) = default;
};
using NodeTypePage = CapabilityPage<NodeTypeEntry>;
using NodePage = CapabilityPage<NodeInfo>;

/// One resource of the catalogue: the unit path lookups return.
struct CapabilityEntry {
  /// Node path and resource path joined by "/".
  std::string path;
  /// JSON schema of the payload; null for device-link resources (the
  /// network connect may fill it). Shared, never changed once set.
  std::shared_ptr<const JsonSchemaDocument> json_schema;
  std::uint16_t resource_id = 0;
  std::uint16_t node_id = 0;
  std::uint16_t schema_type_id = 0;
  bool internal = false;
  /// `PayloadFormat` byte: 0 postcard, 1 JSON, 2 little-endian bytes.
  std::uint8_t payload_format = 0;
  std::uint8_t default_priority = 0;
  std::uint8_t access = 0;

  /// Compares the schemas by value.
  friend bool operator==(const CapabilityEntry&, const CapabilityEntry&);
};

/// Whether typed values of schema type `type_id` may go to or come from the
/// resource: it declares no type (0) or that type, or the type has a
/// little-endian byte form (`le_bytes`: the byte sequence alone) and the
/// resource's payload format byte is exactly that format's.
bool schema_accepts(const CapabilityEntry& entry, std::uint16_t type_id, bool le_bytes);

/// A device's capability catalogue. A plain value: the holder guards it.
class Capability {
 public:
  /// Builds the catalogue from the node types and nodes in arrival order:
  /// repeated node types are merged (a repeated resource id is dropped),
  /// every node contributes one entry per resource of its type; of two
  /// entries with one path, lookups find the first. Logs under
  /// `kivo_client::capability`.
  static Capability build(std::span<const NodeTypeEntry> node_types,
                          std::span<const NodeInfo> nodes);

  /// The first entry whose path equals `path` read by `strip_leading_slash`,
  /// or null: one indexed lookup. Valid while the catalogue is unchanged.
  const CapabilityEntry* find(std::string_view path) const;
  /// A copy of what `find` returns.
  std::optional<CapabilityEntry> find_resource(std::string_view path) const;

  /// Entries in build order; a path may occur twice.
  const std::vector<CapabilityEntry>& resources() const { return resources_; }
  /// Node type id to its merged resources.
  const std::map<std::uint8_t, std::vector<ResourceInfo>>& node_types() const {
    return node_types_;
  }
  /// Node id to its node.
  const std::map<std::uint16_t, NodeInfo>& nodes() const { return nodes_; }
  /// Appends an entry as it stands (network and native connects build their
  /// catalogues this way); a path held already keeps its first entry.
  void add_resource(CapabilityEntry entry);
  /// Records a node as it stands; a node with the same id is replaced.
  void add_node(NodeInfo node) { nodes_.insert_or_assign(node.node_id, std::move(node)); }
  /// Calls `f(path, schema_type_id, payload_format)` for every entry, which
  /// may change the two numbers; paths stay.
  template <class F>
  void retype_resources(F&& f) {
    for (auto& e : resources_) f(std::as_const(e.path), e.schema_type_id, e.payload_format);
  }

  bool empty() const { return resources_.empty() && nodes_.empty() && node_types_.empty(); }

 private:
  /// Appends an entry and indexes it for `find`.
  void append(CapabilityEntry entry);

  /// Hashes a path given as any text form, so `find` allocates nothing.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::vector<CapabilityEntry> resources_;
  /// Path to the position of its first entry in `resources_`.
  std::unordered_map<std::string, std::size_t, PathHash, std::equal_to<>> first_;
  std::map<std::uint8_t, std::vector<ResourceInfo>> node_types_;
  std::map<std::uint16_t, NodeInfo> nodes_;
};

namespace capability {

/// Page limits.
inline constexpr std::size_t kMaxResourcePath = 32;
inline constexpr std::size_t kMaxNodePath = 24;
inline constexpr std::size_t kMaxNodesPerPage = 16;
/// Pages of one kind after which a device that never reports its last page
/// is given up on.
inline constexpr std::size_t kMaxPages = 256;

/// Why a page did not decode.
enum class PageError : std::uint8_t { Invalid };

/// Decode a page from the bytes after the response status prefix. Bytes
/// after the last entry are ignored.
[[nodiscard]] std::expected<NodeTypePage, PageError> decode_node_type_page(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<NodePage, PageError> decode_node_page(
    std::span<const std::uint8_t> bytes);

/// Encodes a page the way the decoders above read it into `out`: the
/// number of bytes written, or none when it does not fit, a path is longer
/// than its limit, a count does not fit its field or a node page holds more
/// than `kMaxNodesPerPage` nodes. Nothing is truncated or left out.
[[nodiscard]] std::optional<std::size_t> encode_node_type_page(const NodeTypePage& page,
                                                               std::span<std::uint8_t> out);
[[nodiscard]] std::optional<std::size_t> encode_node_page(const NodePage& page,
                                                          std::span<std::uint8_t> out);

/// Success when `requested == got`; otherwise `Protocol` "Zenoh capability
/// {kind} page index mismatch: requested {}, got {}".
[[nodiscard]] Result<void> check_page_index(std::string_view kind, std::uint8_t requested,
                                            std::uint8_t got);

/// The schema type id and payload format a resource is registered under.
/// "joint_command" with schema 17 is a joint command in little-endian
/// bytes; otherwise `format` (any case) picks json, le_bytes or postcard,
/// and an unknown text is postcard with a warning.
std::pair<std::uint16_t, core::payload::PayloadFormat> parse_payload_format(
    std::string_view path, std::uint16_t schema_type_id, std::string_view format);

/// Fetches the node-type and node pages from a connected device, one
/// request at a time, taking a number of `counter` for each page, and
/// builds the catalogue. Blocks the caller. Fails with `Session`
/// (`NotEstablished`) on a device without a session; gives up with
/// `Protocol` "Payload deserialize error" after `kMaxPages` pages of one kind.
[[nodiscard]] Result<Capability> negotiate(const ClientDevice& device,
                                           std::atomic<std::uint16_t>& counter);

}  // namespace capability
}  // namespace kivo::client
