/*
 * Obtains a device's capability catalogue over Zenoh and builds a Capability from it. The
 * negotiation fetches the summary, with retries, and merges its replies into one document; without
 * a flag in it, from_summary builds the catalogue from that document alone. Otherwise the flag
 * selects the page encoding, and from_pages reads the node types, then the nodes, and joins them.
 * JSON replies are decoded through the RecordTraits specialisations, which fix the field names,
 * order and defaults. One optional cancellation token runs through the whole sequence, and each
 * query blocks the calling thread until it ends.
 */
#include "client/zenoh/capability.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "client/resource_path.hpp"
#include "client/zenoh/proxy.hpp"

// The eight documents as records of the JSON reader: object or array form,
// unknown keys skipped, duplicates refused, fields with defaults optional.
namespace kivo::core::schema {

// `N` is plain text that nothing checks against the field tuple, so adding or removing a field
// means changing its count by hand.
#define KIVO_ZENOH_DOC(T, N)                                                  \
  static constexpr std::string_view json_name = "struct " #T;                 \
  static constexpr std::string_view struct_len_text = "struct " #T " with " N

template <>
struct RecordTraits<client::ZenohCapabilityEntry> {
  using T = client::ZenohCapabilityEntry;
  KIVO_ZENOH_DOC(ZenohCapabilityEntry, "10 elements");
  // `path` has no default and is therefore required; an entry that leaves out the other nine still
  // decodes.
  static constexpr auto fields = std::make_tuple(
      field("path", &T::path, ""), field("schema_id", &T::schema_id, "", "0"),
      field("can_get", &T::can_get, "", "false"), field("can_set", &T::can_set, "", "false"),
      field("can_sub", &T::can_sub, "", "false"), field("can_pub", &T::can_pub, "", "false"),
      field("can_exec", &T::can_exec, "", "false"), field("internal", &T::internal, "", "false"),
      field("serde_format", &T::serde_format, "", "\"\""),
      field("json_schema", &T::json_schema, "", "null"));
  // The 8 is the zero-based position of `serde_format` in the tuple above, so "encoding" fills
  // that same field. Inserting a field before it means raising this index.
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 1> aliases = {
      {{"encoding", 8}}};
};

template <>
struct RecordTraits<client::ZenohNodeEntry> {
  using T = client::ZenohNodeEntry;
  KIVO_ZENOH_DOC(ZenohNodeEntry, "1 element");
  static constexpr auto fields = std::make_tuple(field("path", &T::path, ""));
};

template <>
struct RecordTraits<client::ZenohCapabilityResponse> {
  using T = client::ZenohCapabilityResponse;
  KIVO_ZENOH_DOC(ZenohCapabilityResponse, "7 elements");
  // Every field has a default, so a reply may carry just a part of the document. The null default
  // of `flag` matters most: its absence makes negotiate build the catalogue from the summary and
  // request no pages.
  static constexpr auto fields = std::make_tuple(
      field("device_id", &T::device_id, "", "0"),
      field("firmware_version", &T::firmware_version, "", "\"\""),
      field("serial_number", &T::serial_number, "", "\"\""),
      field("uptime_s", &T::uptime_s, "", "null"), field("flag", &T::flag, "", "null"),
      field("resources", &T::resources, "", "[]"), field("nodes", &T::nodes, "", "[]"));
};

// The catalogue's resource as a network page writes it; its default
// priority is 2 where the device link's is 0.
template <>
struct RecordTraits<client::ResourceInfo> {
  using T = client::ResourceInfo;
  KIVO_ZENOH_DOC(ZenohResourceInfo, "6 elements");
  static T initial() {
    // The 2 set here and the "2" in the field's default text state the same default, so change
    // them together.
    T t;
    t.default_priority = 2;
    return t;
  }
  // `resource_id` and `path` are required: a page entry without either fails the whole page.
  static constexpr auto fields = std::make_tuple(
      field("resource_id", &T::resource_id, ""), field("path", &T::path, ""),
      field("access", &T::access, "", "0"), field("schema_id", &T::schema_id, "", "0"),
      field("default_priority", &T::default_priority, "", "2"),
      field("internal", &T::internal, "", "false"));
};

template <>
struct RecordTraits<client::ZenohNodeTypeEntry> {
  using T = client::ZenohNodeTypeEntry;
  KIVO_ZENOH_DOC(ZenohNodeTypeEntry, "2 elements");
  // A type without `resources` is valid and gives a node type with an empty list; `type_id` is
  // required.
  static constexpr auto fields = std::make_tuple(field("type_id", &T::type_id, ""),
                                                 field("resources", &T::resources, "", "[]"));
};

template <>
struct RecordTraits<client::ZenohNodeTypePage> {
  using T = client::ZenohNodeTypePage;
  KIVO_ZENOH_DOC(ZenohNodeTypePage, "3 elements");
  // An empty object decodes as index 0 with a total of 0, which read_pages takes as the end of the
  // reading.
  static constexpr auto fields =
      std::make_tuple(field("current_index", &T::current_index, "", "0"),
                      field("total_count", &T::total_count, "", "0"),
                      field("node_types", &T::node_types, "", "[]"));
};

template <>
struct RecordTraits<client::ZenohNodeInfo> {
  using T = client::ZenohNodeInfo;
  KIVO_ZENOH_DOC(ZenohNodeInfo, "3 elements");
  // All three fields are required, as nodes are later joined to their types by these ids.
  static constexpr auto fields =
      std::make_tuple(field("node_id", &T::node_id, ""), field("type_id", &T::type_id, ""),
                      field("path", &T::path, ""));
};

template <>
struct RecordTraits<client::ZenohNodeListPage> {
  using T = client::ZenohNodeListPage;
  KIVO_ZENOH_DOC(ZenohNodeListPage, "3 elements");
  static constexpr auto fields =
      std::make_tuple(field("current_index", &T::current_index, "", "0"),
                      field("total_count", &T::total_count, "", "0"),
                      field("nodes", &T::nodes, "", "[]"));
};

#undef KIVO_ZENOH_DOC

}  // namespace kivo::core::schema

namespace kivo::client {
namespace capability {
namespace {

// Shared by the three public parsers: the reader's message is kept as the text of a BadDocument
// error, so callers can quote it.
template <class T>
std::expected<T, ZenohError> parse(std::string_view text) {
  auto parsed = core::payload::json_decode<T>(text);
  if (!parsed) {
    return std::unexpected(ZenohError::of(ZenohError::Kind::BadDocument, parsed.error().message()));
  }
  return std::move(*parsed);
}

// An absent schema gives a null pointer, so users of the entry's `json_schema` must allow for
// null.
std::shared_ptr<const JsonSchemaDocument> schema_of(
    const std::optional<core::payload::RawJson>& raw) {
  return raw ? parse_json_schema(raw->text) : nullptr;
}

}  // namespace

// Folds the five booleans into one mask; for example `can_get` and `can_sub` give kGet |
// kSubscribe. `internal` is not an access right and is carried separately.
std::uint8_t access_bits(const ZenohCapabilityEntry& e) {
  std::uint8_t bits = 0;
  if (e.can_get) bits |= access::kGet;
  if (e.can_set) bits |= access::kSet;
  if (e.can_sub) bits |= access::kSubscribe;
  if (e.can_pub) bits |= access::kPublish;
  if (e.can_exec) bits |= access::kExecute;
  return bits;
}

std::expected<ZenohCapabilityResponse, ZenohError> parse_capability_response(
    std::string_view text) {
  return parse<ZenohCapabilityResponse>(text);
}

std::expected<ZenohNodeTypePage, ZenohError> parse_node_type_page(std::string_view text) {
  return parse<ZenohNodeTypePage>(text);
}

std::expected<ZenohNodeListPage, ZenohError> parse_node_list_page(std::string_view text) {
  return parse<ZenohNodeListPage>(text);
}

// The summary has no node or resource ids, so both are numbered by position from 1. These numbers
// depend on the order of the merged document and hold just for this catalogue.
Capability from_summary(const ZenohCapabilityResponse& summary) {
  Capability cap;
  std::unordered_map<std::string, std::uint16_t> node_ids;
  std::uint16_t number = 0;
  for (const auto& node : summary.nodes) {
    ++number;
    std::string path(strip_leading_slash(node.path));
    // Must come before the path is moved into the NodeInfo below. If two nodes share a path, the
    // later number wins for the resources, though both nodes are added.
    node_ids.insert_or_assign(path, number);
    cap.add_node(NodeInfo{number, 0, std::move(path)});
  }
  number = 0;
  for (const auto& e : summary.resources) {
    ++number;
    CapabilityEntry entry;
    entry.path = std::string(strip_leading_slash(e.path));
    // Takes the first path segment as the candidate node: "arm/speed" gives "arm". Without a
    // slash, find returns npos and the whole path is used. When no node matches, `node_id` keeps
    // its initial value.
    const std::string_view first = std::string_view(entry.path).substr(0, entry.path.find('/'));
    if (auto found = node_ids.find(std::string(first)); found != node_ids.end()) {
      entry.node_id = found->second;
    }
    // Schema id and payload format are derived together from the path, the declared id and the
    // format text; from_pages applies the same function, so both routes type resources alike.
    auto [schema, format] = parse_payload_format(entry.path, e.schema_id, e.serde_format);
    entry.schema_type_id = schema;
    entry.payload_format = static_cast<std::uint8_t>(format);
    entry.access = access_bits(e);
    entry.internal = e.internal;
    // Summary entries carry no priority, so each gets the 2 that a JSON page entry without one
    // also gets.
    entry.default_priority = 2;
    entry.json_schema = schema_of(e.json_schema);
    entry.resource_id = number;
    cap.add_resource(std::move(entry));
  }
  return cap;
}

}  // namespace capability

namespace manager {
namespace {

constexpr std::string_view kTarget = "kivo_client::manager";

// For replies that arrived but cannot be used; failed queries become network errors instead.
ClientError failure(std::string text) { return ClientError::protocol(std::move(text)); }

using Stop = std::optional<base::CancellationToken>;

// Without a token the negotiation cannot be stopped, so this is false.
bool stopped(const Stop& stop) { return stop && stop->is_cancelled(); }

/// `query`, or a failure as soon as `stop` is cancelled.
template <class T>
asio::awaitable<proxy::ProxyResult<T>> until_stopped(asio::awaitable<proxy::ProxyResult<T>> query,
                                                    Stop stop) {
  // With no token there is nothing to race against, so the query is simply awaited.
  if (!stop) co_return co_await std::move(query);
  using namespace asio::experimental::awaitable_operators;
  // The first side to finish cancels the other. Index 0 is the query, and a query that returns an
  // error value has finished too, so its error is passed on unchanged.
  auto raced = co_await (std::move(query) || stop->cancelled());
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  // Cancellation looks like an ordinary query failure here; callers tell the two apart by checking
  // the token afterwards.
  co_return std::unexpected(ZenohProxyError::query_failed("stopped"));
}

/// Runs one query to completion (or until stopped) on the negotiation's runtime.
template <class T>
proxy::ProxyResult<T> run(base::Runtime& runtime, asio::awaitable<proxy::ProxyResult<T>> query,
                          const Stop& stop) {
  // The result has two layers: the outer one says whether the runtime ran the coroutine, the inner
  // one is the query's own result. Both kinds of failure come back as a ZenohProxyError.
  auto done = runtime.block_on(until_stopped(std::move(query), stop));
  if (!done) {
    return std::unexpected(ZenohProxyError::query_failed(base::block_on_error_text(done.error())));
  }
  return std::move(*done);
}

// `flag` and `uptime_s` count by presence, not value, so an uptime of 0 is still identity.
// `device_id` is left out because its default of 0 cannot be told from an absent one.
bool carries_identity(const ZenohCapabilityResponse& r) {
  return r.flag || !r.serial_number.empty() || !r.firmware_version.empty() || r.uptime_s;
}

// The view copies nothing and is valid only while `bytes` lives unchanged.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Resources and nodes of all replies are joined in reply order, while the identity fields come
// from a single reply. One reply that does not parse fails the whole merge.
Result<ZenohCapabilityResponse> merge(std::vector<std::vector<std::uint8_t>> replies) {
  if (replies.empty()) return std::unexpected(failure("Zenoh capability response had no pages"));
  ZenohCapabilityResponse merged;
  bool identified = false;
  bool first = true;
  for (const auto& payload : replies) {
    auto reply = capability::parse_capability_response(as_text(payload));
    if (!reply) {
      return std::unexpected(failure(fmt::format("Failed to parse capability page: {}", reply.error())));
    }
    const bool identity = carries_identity(*reply);
    // The first reply sets the fields even without identity, so `device_id` has a source; the
    // first reply with identity then replaces them. With replies of no identity, serial "A" and
    // serial "B", the result carries "A".
    if ((identity && !identified) || first) {
      merged.device_id = reply->device_id;
      merged.firmware_version = reply->firmware_version;
      merged.serial_number = reply->serial_number;
      merged.uptime_s = reply->uptime_s;
      merged.flag = reply->flag;
      identified = identified || identity;
    }
    first = false;
    std::move(reply->resources.begin(), reply->resources.end(),
              std::back_inserter(merged.resources));
    std::move(reply->nodes.begin(), reply->nodes.end(), std::back_inserter(merged.nodes));
  }
  return merged;
}

// A priority out of range (0 to 4) reads as 2.
ResourceInfo from_json(ResourceInfo r) {
  // For example 4 stays 4, while 5 or 200 becomes 2.
  if (r.default_priority >= 5) r.default_priority = 2;
  return r;
}

/// Reads the pages of one kind from page 0 until the last page's count.
template <class Decode>
Result<void> read_pages(base::Runtime& runtime, const SessionHandle& session,
                        std::string_view device_key, std::string_view kind, const Stop& stop,
                        Decode decode) {
  // The loop has no condition of its own: it ends through the total each page reports, or through
  // an error. A failed page is not retried.
  for (std::uint8_t n = 0;;) {
    auto page = run(runtime,
                    proxy::fetch_capability_page(session, std::string(device_key),
                                                 std::string(kind), n),
                    stop);
    if (!page) {
      return std::unexpected(ClientError::wrapping(
          ClientError::network(page.error()),
          fmt::format("Failed to get Zenoh capability {} page {}: {}", kind, n,
                      page.error().message())));
    }
    // `decode` also appends the page's entries to the caller's vector, before the index is
    // checked. That is harmless on a mismatch, because the error makes from_pages drop the
    // vectors.
    auto [index, total] = KIVO_TRY(decode(*page, n));
    KIVO_TRY(capability::check_page_index(kind, n, index));
    // With a total of 3, page 0 gives 1, page 1 gives 2, and page 2 gives 3, which ends the
    // reading. Holding at 255 keeps the increment from wrapping to 0; a total is at most 255, so a
    // `next` of 255 ends the loop.
    const std::uint8_t next = n == 255 ? n : static_cast<std::uint8_t>(n + 1);
    if (total == 0 || next >= total) return {};
    n = next;
  }
}

Result<Capability> from_pages(base::Runtime& runtime, const SessionHandle& session,
                              std::string_view device_key, std::uint8_t encoding,
                              const Stop& stop) {
  // Filled by the callback below through its reference capture; read_pages itself sees just the
  // index and total.
  std::vector<NodeTypeEntry> node_types;
  KIVO_TRY(read_pages(
      runtime, session, device_key, "node_types", stop,
      [&](const std::vector<std::uint8_t>& bytes,
          std::uint8_t n) -> Result<std::pair<std::uint8_t, std::uint8_t>> {
        // Encoding 1 is JSON and 2 is postcard.
        if (encoding == 1) {
          auto page = capability::parse_node_type_page(as_text(bytes));
          if (!page) {
            return std::unexpected(failure(fmt::format(
                "Failed to parse Zenoh capability {} page {}: {}", "node_types", n, page.error())));
          }
          for (const auto& t : page->node_types) {
            NodeTypeEntry entry{t.type_id, {}};
            // Priorities are brought into range here, as the JSON decoder accepts any value that
            // fits the field.
            for (const auto& r : t.resources) entry.resources.push_back(from_json(r));
            node_types.push_back(std::move(entry));
          }
          return std::pair{page->current_index, page->total_count};
        }
        // An unknown encoding is noticed after page 0 has been fetched, and ends the negotiation
        // before any node page is requested.
        if (encoding != 2) {
          return std::unexpected(failure(
              fmt::format("Unsupported Zenoh capability node_types page encoding {}", encoding)));
        }
        auto page = capability::decode_node_type_page(bytes);
        if (!page) {
          return std::unexpected(failure(fmt::format(
              "Failed to parse Zenoh capability node_types page {} as postcard: {}", n,
              "Deserialization error")));
        }
        std::move(page->entries.begin(), page->entries.end(), std::back_inserter(node_types));
        return std::pair{page->current_index, page->total_count};
      }));
  std::vector<NodeInfo> nodes;
  KIVO_TRY(read_pages(
      runtime, session, device_key, "nodes", stop,
      [&](const std::vector<std::uint8_t>& bytes,
          std::uint8_t n) -> Result<std::pair<std::uint8_t, std::uint8_t>> {
        if (encoding == 1) {
          auto page = capability::parse_node_list_page(as_text(bytes));
          if (!page) {
            return std::unexpected(failure(fmt::format(
                "Failed to parse Zenoh capability {} page {}: {}", "nodes", n, page.error())));
          }
          for (auto& node : page->nodes) {
            nodes.push_back(NodeInfo{node.node_id, node.type_id, std::move(node.path)});
          }
          return std::pair{page->current_index, page->total_count};
        }
        // No check for other encodings is needed: the node types were read first with the same
        // value, so it can only be 2 here. Keep that order, or repeat the check.
        auto page = capability::decode_node_page(bytes);
        if (!page) {
          return std::unexpected(failure(
              fmt::format("Failed to parse Zenoh capability nodes page {} as postcard: {}", n,
                          "Deserialization error")));
        }
        std::move(page->entries.begin(), page->entries.end(), std::back_inserter(nodes));
        return std::pair{page->current_index, page->total_count};
      }));
  // Needs both complete lists, since nodes refer to their resources through the type id.
  Capability cap = Capability::build(node_types, nodes);
  // The callback rewrites schema id and format in place through its references, once the resources
  // have their paths in the catalogue.
  cap.retype_resources([](const std::string& path, std::uint16_t& schema, std::uint8_t& format) {
    auto [id, parsed] = capability::parse_payload_format(path, schema, "");
    schema = id;
    format = static_cast<std::uint8_t>(parsed);
  });
  return cap;
}

/// The pause between summary attempts; a cancelled `stop` ends it.
void pause(base::Runtime& runtime, const Sleeper& sleep, const Stop& stop) {
  // A supplied sleeper takes precedence and is not interrupted by the token. Otherwise the wait is
  // for the cancellation, with the pause as its timeout, or a plain thread sleep when there is no
  // token.
  if (sleep) {
    sleep(kCapabilityRetryPause);
  } else if (stop) {
    (void)runtime.block_on(base::with_timeout(stop->cancelled(), kCapabilityRetryPause));
  } else {
    std::this_thread::sleep_for(kCapabilityRetryPause);
  }
}

// Only the summary query is retried. A summary that does not parse, or a failed page, ends the
// negotiation at once.
Result<ZenohNegotiated> negotiate(base::Runtime& runtime, const SessionHandle& session,
                                  std::string_view device_key, const Sleeper& sleep,
                                  const Stop& stop) {
  std::optional<std::vector<std::vector<std::uint8_t>>> replies;
  std::optional<ZenohProxyError> last_error;
  for (int attempt = 1; attempt <= kCapabilityAttempts && !replies; ++attempt) {
    // Pauses lie between attempts, so the first starts at once and no pause follows the last.
    if (attempt > 1) pause(runtime, sleep, stop);
    // Checked after the pause, because a cancellation may be what ended it.
    if (stopped(stop)) return std::unexpected(ClientError::disconnected());
    auto fetched =
        run(runtime, proxy::fetch_capability_summary(session, std::string(device_key)), stop);
    if (fetched) {
      replies = std::move(*fetched);
      break;
    }
    // A cancelled query returns as a failure; this check keeps it from being logged and counted as
    // a failed attempt.
    if (stopped(stop)) return std::unexpected(ClientError::disconnected());
    last_error = fetched.error();
    KIVO_DEBUG(kTarget, "Zenoh capability attempt {} failed: {}", attempt, last_error->message());
  }
  if (!replies) {
    // Reaching this point means that every attempt failed, so `last_error` holds the error of the
    // last one.
    return std::unexpected(ClientError::wrapping(
        ClientError::network(*last_error),
        fmt::format("Failed to get Zenoh capabilities: {}", last_error->message())));
  }
  auto summary = KIVO_TRY(merge(std::move(*replies)));
  if (!summary.flag) {
    // Built before `summary` is moved into the result, as from_summary still reads it.
    Capability cap = capability::from_summary(summary);
    return ZenohNegotiated{std::move(summary), std::move(cap)};
  }
  auto cap = KIVO_TRY(from_pages(runtime, session, device_key, *summary.flag, stop));
  return ZenohNegotiated{std::move(summary), std::move(cap)};
}

}  // namespace

// `session` is held by value for the whole blocking call. Success returns the merged summary along
// with the catalogue, so callers can read the device identity from it.
Result<ZenohNegotiated> negotiate_zenoh_capability(base::Runtime& runtime, SessionHandle session,
                                                   std::string_view device_key,
                                                   const Sleeper& sleep, const Stop& stop) {
  // Covers the page queries, whose cancellation comes back as a wrapped network error, unlike in
  // the summary loop. A negotiation that succeeded is kept even if the token was cancelled
  // meanwhile.
  auto negotiated = negotiate(runtime, session, device_key, sleep, stop);
  // A query cut short by the stop failed for that reason alone.
  if (!negotiated && stopped(stop)) return std::unexpected(ClientError::disconnected());
  return negotiated;
}

}  // namespace manager
}  // namespace kivo::client
