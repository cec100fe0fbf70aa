/*
 * Exposes one local device on the zenoh network: its capability document, reads of its resources
 * and its streams. `DeviceBridge::start` builds the document, announces the device and spawns a
 * capability task plus up to two tasks per resource, one answering queries and one publishing
 * samples. A stream task holds a device subscription just while the network has matching
 * subscribers, and retries transient failures with growing delays. The stream tasks of a bridge
 * share one gate, so their device subscribes run one at a time. `stop` reports the device offline
 * before it aborts the tasks and releases token, session and device; the destructor calls it too.
 */
#include "client/zenoh/bridge.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <random>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "client/device/capability.hpp"
#include "client/manager/device_entry.hpp"
#include "client/manager/device_manager.hpp"
#include "client/presence/keys.hpp"
#include "client/resource_path.hpp"
#include "client/stream/run_on.hpp"
#include "client/zenoh/proxy.hpp"

namespace kivo::client {

namespace {

constexpr std::string_view kTarget = "kivo_client::zenoh::bridge";
constexpr std::string_view kManagerTarget = "kivo_sdk::manager";
constexpr std::string_view kUnsupportedQuery = "unsupported capability query";
constexpr std::string_view kWriteOnly = "unsupported: resource is write-only";

// The result is a view into the argument, which must outlive it. "arm/left//" gives "arm/left",
// and "/" gives an empty view, which `build_pages` takes for the root.
std::string_view trim_slashes(std::string_view s) {
  s = strip_leading_slash(s);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

base::Bytes text_bytes(std::string_view text) { return base::Bytes::copy_from(text); }

// Members come out in the order they are added. Optional values that are absent are left out
// rather than written as null.
nlohmann::ordered_json to_json(const ZenohCapabilityResponse& doc) {
  nlohmann::ordered_json out;
  out["device_id"] = doc.device_id;
  out["firmware_version"] = doc.firmware_version;
  out["serial_number"] = doc.serial_number;
  if (doc.uptime_s) out["uptime_s"] = *doc.uptime_s;
  if (doc.flag) out["flag"] = *doc.flag;
  // `ordered_json` keeps its members in a vector, so adding another key to `out` may invalidate
  // this reference. The loop must be done with it before "nodes" is added below; the same holds
  // for `nodes`.
  auto& resources = out["resources"] = nlohmann::ordered_json::array();
  for (const auto& r : doc.resources) {
    nlohmann::ordered_json e;
    e["path"] = r.path;
    e["schema_id"] = r.schema_id;
    e["can_get"] = r.can_get;
    e["can_set"] = r.can_set;
    e["can_sub"] = r.can_sub;
    e["can_pub"] = r.can_pub;
    e["can_exec"] = r.can_exec;
    e["internal"] = r.internal;
    e["serde_format"] = r.serde_format;
    if (r.json_schema) {
      // The last argument turns exceptions off: schema text that is not JSON yields a discarded
      // value instead of a throw.
      e["json_schema"] = nlohmann::ordered_json::parse(r.json_schema->text, nullptr, false);
    }
    resources.push_back(std::move(e));
  }
  auto& nodes = out["nodes"] = nlohmann::ordered_json::array();
  for (const auto& n : doc.nodes) nodes.push_back({{"path", n.path}});
  return out;
}

/// The pages of a parsed document, or why they cannot be built faithfully.
std::expected<std::pair<std::vector<base::Bytes>, std::vector<base::Bytes>>, ZenohError>
build_pages(const ZenohCapabilityResponse& doc) {
  // Limits are reported, not clipped: `build_docs` keeps the text as its fallback reason, and
  // queries then get the full JSON.
  auto unpageable = [](std::string text) {
    return std::unexpected(ZenohError::of(ZenohError::Kind::Unpageable, std::move(text)));
  };
  // Entry 0 is the root; every distinct trimmed node path follows, its
  // index serving as node id and node-type id.
  std::vector<std::string> index{"/"};
  for (const auto& node : doc.nodes) {
    auto path = trim_slashes(node.path);
    // An empty path is the root, already entry 0. Duplicates are skipped after trimming, so "/arm"
    // and "arm/" make one node.
    if (path.empty() || std::ranges::find(index, path) != index.end()) continue;
    if (path.size() > capability::kMaxNodePath) {
      return unpageable(fmt::format("node path '{}' ({} bytes) exceeds {} bytes", path,
                                    path.size(), capability::kMaxNodePath));
    }
    index.emplace_back(path);
  }
  // The root counts too, so 254 distinct nodes fit. With 256 entries the one-byte total would wrap
  // to 0.
  if (index.size() > 255) {
    return unpageable(
        fmt::format("{} node paths do not fit the one-byte page counts", index.size()));
  }
  // Ids are the position plus one, so 65535 resources use 1 to 65535 and one more would wrap to 0.
  if (doc.resources.size() > 0xFFFF) {
    return unpageable(
        fmt::format("{} resources exceed the 16-bit resource ids", doc.resources.size()));
  }

  // Runs parallel to `index`: `groups[n]` collects the resources of the node `index[n]`.
  std::vector<std::vector<ResourceInfo>> groups(index.size());
  for (std::size_t i = 0; i < doc.resources.size(); ++i) {
    const auto& r = doc.resources[i];
    auto path = trim_slashes(r.path);
    std::size_t node = 0;
    // The longest matching node wins, whatever the document's order. With nodes "arm" and
    // "arm/left", the resource "arm/left/pos" goes to "arm/left" and is stored as "pos". No match
    // leaves 0, the root, with the whole path kept.
    for (std::size_t j = 1; j < index.size(); ++j) {
      const auto& p = index[j];
      if (path_under_prefix(path, p) && (node == 0 || p.size() > index[node].size())) node = j;
    }
    std::string_view page_path = path;
    if (node != 0) {
      // A resource named exactly like its node gets an empty path. Without this case `substr`
      // would start one past the end and throw.
      page_path = path.size() == index[node].size() ? std::string_view{}
                                                    : path.substr(index[node].size() + 1);
    }
    if (page_path.size() > capability::kMaxResourcePath) {
      return unpageable(
          fmt::format("resource path '{}' ({} bytes) exceeds {} bytes in its node", page_path,
                      page_path.size(), capability::kMaxResourcePath));
    }
    ResourceInfo info;
    // Counted over the whole document, not per node, so an id is unique across all pages.
    info.resource_id = static_cast<std::uint16_t>(i + 1);
    info.path = std::string(page_path);
    info.access = capability::access_bits(r);
    info.schema_id = r.schema_id;
    info.default_priority = 2;
    info.internal = r.internal;
    groups[node].push_back(std::move(info));
  }

  // One buffer serves every page. `encoded` copies the bytes out, so it must run before the next
  // encode, and it dereferences `size`, so the callers check for failure first.
  std::array<std::uint8_t, bridge::kMaxPageBytes> buffer{};
  auto encoded = [&](std::optional<std::size_t> size) {
    return base::Bytes::copy_from(std::span<const std::uint8_t>(buffer.data(), *size));
  };
  // The conversion cannot lose anything, as `index` was limited to 255 entries above.
  const auto total = static_cast<std::uint8_t>(index.size());
  std::vector<base::Bytes> type_pages;
  // One page per node, even for a node without resources, so the page index equals the node-type
  // id. The groups are moved out here and must not be read afterwards.
  for (std::size_t i = 0; i < index.size(); ++i) {
    NodeTypePage page;
    page.total_count = total;
    page.current_index = static_cast<std::uint8_t>(i);
    page.entries.push_back(NodeTypeEntry{static_cast<std::uint8_t>(i), std::move(groups[i])});
    auto size = capability::encode_node_type_page(page, buffer);
    if (!size) {
      return unpageable(
          fmt::format("node-types page {} exceeds {} bytes", i, bridge::kMaxPageBytes));
    }
    type_pages.push_back(encoded(size));
  }
  const std::size_t per_page = capability::kMaxNodesPerPage;
  // Rounds up: with 10 nodes a page, 21 entries would give (21 + 9) / 10 = 3 pages, the last
  // holding one. The root guarantees at least one page.
  const std::size_t pages = (index.size() + per_page - 1) / per_page;
  std::vector<base::Bytes> node_pages;
  for (std::size_t j = 0; j < pages; ++j) {
    NodePage page;
    page.total_count = static_cast<std::uint8_t>(pages);
    page.current_index = static_cast<std::uint8_t>(j);
    for (std::size_t k = j * per_page; k < std::min(index.size(), (j + 1) * per_page); ++k) {
      auto id = static_cast<std::uint8_t>(k);
      page.entries.push_back(NodeInfo{id, id, index[k]});
    }
    auto size = capability::encode_node_page(page, buffer);
    if (!size) {
      return unpageable(
          fmt::format("nodes page {} exceeds {} bytes", j, bridge::kMaxPageBytes));
    }
    node_pages.push_back(encoded(size));
  }
  return std::pair{std::move(type_pages), std::move(node_pages)};
}

/// Runs a blocking device call in place on the calling worker, so the
/// runtime starts a stand-in and keeps a free worker.
template <class T, class F>
Result<T> in_place(F call) {
  base::Runtime* rt = base::Runtime::current();
  // Outside a runtime there is no worker to keep free, so the call simply blocks this thread.
  if (rt == nullptr) return call();
  // The callable is a parameter, not a capture, so it lives in the coroutine's frame after the
  // lambda itself is gone.
  auto task = [](F f) -> asio::awaitable<Result<T>> { co_return f(); };
  auto awaitable = task(std::move(call));
  return stream::run_on(*rt, std::move(awaitable), ClientError::disconnected());
}

// The documents are built once, when the task starts, from the JSON that `start` made. Later
// changes of the device's catalogue do not show until a new bridge is started.
asio::awaitable<void> serve_capability(SessionHandle session, std::string key, std::string json) {
  const auto docs = bridge::build_docs(std::move(json));
  if (!docs.fallback.empty()) {
    KIVO_WARN(kTarget, "Capability pages of {} not served, every query gets the full JSON: {}", key,
              docs.fallback);
  }
  auto queryable = session->declare_queryable(key);
  if (!queryable) {
    KIVO_ERROR(kTarget, "Capability queryable error: {}", queryable.error().message());
    co_return;
  }
  for (;;) {
    auto query = co_await queryable->receiver().recv();
    // No query means the receiver has ended, and the task ends with it.
    if (!query) co_return;
    auto answer = bridge::answer_capability(docs, query->parameters());
    // A failed reply is the asker's loss; the next query is served.
    if (answer.ok) {
      (void)query->reply(key, std::move(answer.payload));
    } else {
      (void)query->reply_err(std::move(answer.payload));
    }
  }
}

// Answers queries on one resource, one after the other. Resources that can just be set or executed
// are served too, so that the asker gets a reason instead of silence.
asio::awaitable<void> serve_resource(SessionHandle session, std::string path, std::string key,
                                     std::shared_ptr<DeviceEntry> device, bool can_get) {
  auto queryable = session->declare_queryable(key);
  if (!queryable) {
    KIVO_ERROR(kTarget, "Bridge queryable resource {} error: {}", path,
               queryable.error().message());
    co_return;
  }
  KIVO_DEBUG(kTarget, "Bridge queryable: {} \u2192 {}", path, key);
  for (;;) {
    auto query = co_await queryable->receiver().recv();
    if (!query) co_return;
    // A query with a payload is a write and is refused here. This comes before the `can_get`
    // check, so a write to a write-only resource gets the single-writer text, not the write-only
    // one.
    if (query->payload()) {
      (void)query->reply_err(text_bytes(bridge::kSingleWriterText));
      continue;
    }
    if (!can_get) {
      (void)query->reply_err(text_bytes(kWriteOnly));
      continue;
    }
    const DeviceEntry* entry = device.get();
    // The lambda borrows the entry and the path. Both outlive it: this coroutine owns them, and
    // `in_place` blocks until the call is over.
    auto value = in_place<std::vector<std::uint8_t>>(
        [entry, &path] { return DeviceManager::get_raw(*entry, path); });
    if (value) {
      (void)query->reply(key, base::Bytes(std::move(*value)));
    } else {
      (void)query->reply_err(text_bytes("device_error:" + value.error().debug_text()));
    }
  }
}

/// The network and device side of a stream task.
class NetworkStreamIo final : public bridge::StreamIo {
 public:
  NetworkStreamIo(kz::Publisher publisher, kz::MatchingListener listener,
                  std::shared_ptr<DeviceEntry> device, std::string path)
      : publisher_(std::move(publisher)),
        listener_(std::move(listener)),
        device_(std::move(device)),
        path_(std::move(path)) {}

  bool matching() override { return publisher_.matching_status(); }
  base::mpsc::Receiver<bool>& events() override { return listener_.receiver(); }
  // Blocks the calling worker until the device has answered. `try_subscribe` calls it with the
  // gate held, so other streams of the bridge wait meanwhile.
  Result<stream::DeviceStream> subscribe() override {
    // Boxed: a stream cannot be assigned, which the hand-off needs.
    using Boxed = std::shared_ptr<stream::DeviceStream>;
    const DeviceEntry* entry = device_.get();
    auto opened = in_place<Boxed>([entry, this]() -> Result<Boxed> {
      auto sub = KIVO_TRY(DeviceManager::subscribe_raw(*entry, path_));
      return std::make_shared<stream::DeviceStream>(std::move(sub));
    });
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Moves the stream out of the box by construction; the emptied box is then dropped.
    return std::move(**opened);
  }
  kz::Result<void> put(base::Bytes frame) override { return publisher_.put(std::move(frame)); }
  asio::awaitable<void> sleep(std::chrono::milliseconds delay) override {
    return base::sleep_for(delay);
  }

 private:
  // Declared before the listener so that it is destroyed after it: members go in reverse order,
  // and the listener was obtained from this publisher.
  kz::Publisher publisher_;
  kz::MatchingListener listener_;
  std::shared_ptr<DeviceEntry> device_;
  std::string path_;
};

asio::awaitable<void> serve_stream(SessionHandle session, std::string path, std::string key,
                                   std::shared_ptr<DeviceEntry> device,
                                   std::shared_ptr<base::AsyncMutex> gate) {
  // The task ends if either declaration fails; the resource's query task is separate and runs on.
  auto publisher = session->declare_publisher(key, /*express=*/true);
  if (!publisher) {
    KIVO_ERROR(kTarget, "Bridge SUB resource {} error: {}", path, publisher.error().message());
    co_return;
  }
  // Set up before `run_stream` first asks for the matching status, so a subscriber that turns up
  // after that look is reported as an event.
  auto listener = publisher->matching_listener();
  if (!listener) {
    KIVO_ERROR(kTarget, "Bridge SUB resource {} error: {}", path, listener.error().message());
    co_return;
  }
  // `run_stream` works on this object by reference. It lives in this coroutine's frame, which
  // stays until the await below is over. The path is copied because it is needed once more there.
  NetworkStreamIo io(std::move(*publisher), std::move(*listener), std::move(device), path);
  co_await bridge::run_stream(io, std::move(path), std::move(key), std::move(gate));
}

// How a gated subscribe ended. `Left` means nobody was matching any more once the permit came. The
// caller's stream is filled for `Subscribed`, its error for `Transient` and `Permanent`.
enum class Attempt : std::uint8_t { Left, Subscribed, Transient, Permanent };

/// One gated subscribe: the permit is held from the re-check until the
/// device answered, whatever the outcome.
asio::awaitable<Attempt> try_subscribe(bridge::StreamIo& io, base::AsyncMutex& gate,
                                       std::optional<stream::DeviceStream>& sub,
                                       std::optional<ClientError>& error) {
  auto permit = co_await gate.lock();
  // The wait for the permit may be long while other streams subscribe. Subscribers gone by then
  // need no device subscription, so the device is not asked.
  if (!io.matching()) co_return Attempt::Left;
  auto opened = io.subscribe();
  if (opened) {
    // Constructed in place, as a stream cannot be assigned.
    sub.emplace(std::move(*opened));
    co_return Attempt::Subscribed;
  }
  error.emplace(std::move(opened.error()));
  co_return bridge::is_transient(*error) ? Attempt::Transient : Attempt::Permanent;
}

/// A subscribe when subscribers are there (at the start, or on an event)
/// outside the retries, its outcome logged: `matched` and `left` word the
/// occasion. A transient failure starts the retries at their first delay.
asio::awaitable<void> subscribe_on_match(bridge::StreamIo& io, base::AsyncMutex& gate,
                                         std::optional<stream::DeviceStream>& sub,
                                         std::optional<std::chrono::milliseconds>& delay,
                                         const std::string& path, const std::string& key,
                                         std::string_view matched, std::string_view left) {
  // On return at most one of `sub` and `delay` has been set, which tells `run_stream` its next
  // state. With neither set, as after `Left` or `Permanent`, it idles until the next matching
  // event.
  std::optional<ClientError> error;
  switch (co_await try_subscribe(io, gate, sub, error)) {
    case Attempt::Left:
      KIVO_DEBUG(kTarget, "Zenoh subscribers left during permit wait for {}, {}", key, left);
      break;
    case Attempt::Subscribed:
      KIVO_INFO(kTarget, "Zenoh subscriber {} for {}, starting device subscription", matched, key);
      break;
    case Attempt::Transient:
      KIVO_WARN(kTarget, "Failed to subscribe device resource {}: {}, will retry", path,
                error->debug_text());
      delay = bridge::kFirstRetry;
      break;
    case Attempt::Permanent:
      KIVO_ERROR(kTarget, "Non-transient subscribe error for {}: {}, not retrying", path,
                 error->debug_text());
      break;
  }
}

/// What one non-blocking look at a source found.
struct Polled {
  // `event` has meaning for `Event` alone, and `item` is filled for `Item` alone. An item may
  // itself be an error.
  enum class Kind : std::uint8_t { Nothing, Event, EventsEnded, Item } kind = Kind::Nothing;
  bool event = false;
  std::optional<Result<base::Bytes>> item;
};

Polled poll_events(base::mpsc::Receiver<bool>& events) {
  auto e = events.try_recv();
  if (e) return {Polled::Kind::Event, *e, std::nullopt};
  // An empty queue is the normal case; another error is taken to mean that no event will come any
  // more.
  if (e.error().kind() == base::ChannelErrorKind::Empty) return {};
  return {Polled::Kind::EventsEnded, false, std::nullopt};
}

Polled poll_stream(stream::DeviceStream& sub) {
  auto r = sub.try_recv();
  // Just "no data yet" counts as nothing. Other errors are handed on as an item, so that
  // `run_stream` decides whether they end the stream.
  if (!r && r.error().kind() == ClientError::Kind::NoData) return {};
  return {Polled::Kind::Item, false, std::move(r)};
}

}  // namespace

namespace bridge {

// Decides between `Transient`, which `run_stream` retries, and `Permanent`, which waits for a new
// match. The cases are spelled out without a default, so compilers that warn about unhandled
// enumerators point here when a kind is added.
bool is_transient(const ClientError& error) {
  using K = ClientError::Kind;
  switch (error.kind()) {
    case K::Transport:
    case K::ConnectionTimeout:
    case K::OperationTimeout:
    case K::Disconnected:
    case K::NoData:
    case K::ClockJump:
    case K::Lagged:
      return true;
    case K::Session: {
      using S = SessionError::Kind;
      switch (error.session_error().kind()) {
        case S::NotEstablished:
        case S::HeartbeatTimeout:
          return true;
        case S::AlreadyExists:
        case S::InvalidState:
        case S::SessionIdMismatch:
          return false;
      }
      return false;
    }
    case K::Protocol:
    case K::DeviceNotFound:
    case K::MultipleDevicesFound:
    case K::SnNotFound:
    case K::SchemaMismatch:
    case K::PathNotFound:
    case K::InvalidPath:
    case K::DeserializeError:
    case K::SerializeError:
    case K::CurrentThreadRuntimeNotSupported:
    case K::InvalidConfig:
    case K::Unsupported:
    case K::Internal:
      return false;
  }
  // Reached for a value outside the enumerators, which counts as permanent.
  return false;
}

std::string retry_text(std::chrono::milliseconds delay) {
  auto ms = delay.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Seconds with the decimals needed: 1.6s, 3.2s, 5s, 1.25s.
  auto text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  // The dot stops the loop above, so whole seconds keep their own zeros: 10000 ms goes from
  // "10.000" over "10." to "10s". 1600 ms becomes "1.600", then "1.6s".
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

ZenohCapabilityResponse capability_of(const DeviceEntry& device) {
  ZenohCapabilityResponse doc;
  // The info may be missing; the device id and firmware version then keep their defaults, while
  // the serial number is set regardless.
  if (const auto& info = device.info()) {
    doc.device_id = info->device_type;
    doc.firmware_version = info->firmware_version;
  }
  doc.serial_number = device.serial_number();
  for (const auto& e : DeviceManager::resource_list(device)) {
    ZenohCapabilityEntry r;
    r.path = e.path;
    r.schema_id = e.schema_type_id;
    r.can_get = (e.access & access::kGet) != 0;
    r.can_set = (e.access & access::kSet) != 0;
    r.can_sub = (e.access & access::kSubscribe) != 0;
    r.can_pub = (e.access & access::kPublish) != 0;
    r.can_exec = (e.access & access::kExecute) != 0;
    r.internal = e.internal;
    // Readers decode the bridge's pages and values as postcard whatever
    // the device link's own format.
    r.serde_format = "postcard";
    doc.resources.push_back(std::move(r));
  }
  const auto view = device.capability();  // the catalogue of now, kept while read
  // Node ids of the catalogue are dropped here; `build_pages` numbers the nodes anew by position.
  for (const auto& [id, node] : view->nodes()) doc.nodes.push_back(ZenohNodeEntry{node.path});
  return doc;
}

// Compact output. Bytes that are not valid UTF-8 are replaced instead of making `dump` throw, so
// odd text from a device cannot stop the bridge from starting.
std::string capability_text(const ZenohCapabilityResponse& doc) {
  return to_json(doc).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Pages are built from the parsed JSON rather than from the structure behind it, so they say what
// a reader of the full text would see. When parsing or paging fails, `fallback` holds the reason
// and `json` remains usable.
CapabilityDocs build_docs(std::string json) {
  CapabilityDocs docs;
  auto parsed = capability::parse_capability_response(json);
  docs.json = base::Bytes(std::vector<std::uint8_t>(json.begin(), json.end()));
  if (!parsed) {
    docs.fallback = fmt::format("the capability JSON does not parse back: {}", parsed.error());
    return docs;
  }
  // A copy, since the full lists are still needed for the pages below.
  auto summary = *parsed;
  summary.resources.clear();
  summary.nodes.clear();
  summary.flag = 2;
  docs.summary = text_bytes(capability_text(summary));
  auto pages = build_pages(*parsed);
  if (!pages) {
    docs.fallback = std::move(pages.error().text);
    return docs;
  }
  docs.node_type_pages = std::move(pages->first);
  docs.node_pages = std::move(pages->second);
  return docs;
}

CapabilityAnswer answer_capability(const CapabilityDocs& docs, std::string_view parameters) {
  // A plain query gets the whole document. With a fallback reason set, so does a query for a page
  // or the summary, and the incomplete fields of `docs` are never read.
  if (parameters.empty() || !docs.fallback.empty()) return {true, docs.json};
  auto kind = selector_param(parameters, "kind");
  if (!kind) return {false, text_bytes(kUnsupportedQuery)};
  std::size_t index = 0;
  if (auto text = selector_param(parameters, "index")) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), index);
    // The whole text must be a number. "3x" would leave 3 in `index` and is reset to 0; "-1" and
    // values too large for the type end at 0 as well, as does a missing index.
    if (ec != std::errc() || end != text->data() + text->size()) index = 0;
  }
  if (*kind == "summary") return {true, docs.summary};
  // An index past the last page falls through to the error at the end, so it is not mistaken for
  // an unknown page that exists.
  if (*kind == "node_types" && index < docs.node_type_pages.size()) {
    return {true, docs.node_type_pages[index]};
  }
  if (*kind == "nodes" && index < docs.node_pages.size()) return {true, docs.node_pages[index]};
  return {false, text_bytes(kUnsupportedQuery)};
}

// A loop over three states told apart by two optionals: `sub` set means streaming, `delay` set
// means waiting to retry, neither means idle. They are never both set. The task ends when the
// events end, the device reports a disconnect or a publish fails for a reason other than size.
asio::awaitable<void> run_stream(StreamIo& io, std::string path, std::string key,
                                 std::shared_ptr<base::AsyncMutex> gate) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<stream::DeviceStream> sub;
  std::optional<std::chrono::milliseconds> delay;
  std::optional<ClientError> error;
  KIVO_DEBUG(kTarget, "Bridge SUB (gated): {} \u2192 {} \u2014 waiting for subscribers", path, key);

  // Asks for the present state first, so subscribers that are already there are served without
  // waiting for an event.
  if (io.matching()) {
    co_await subscribe_on_match(io, *gate, sub, delay, path, key, "already present", "skipping");
  }

  auto& events = io.events();
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    if (sub) {
      // Both sources get the first look equally often, so neither starves.
      const bool events_first = (coin() & 1) != 0;
      Polled got = events_first ? poll_events(events) : poll_stream(*sub);
      // The first source had nothing, so the other gets its look before the task suspends.
      if (got.kind == Polled::Kind::Nothing) {
        got = events_first ? poll_stream(*sub) : poll_events(events);
      }
      switch (got.kind) {
        case Polled::Kind::Nothing:
          // Resumes as soon as either source is ready. Nothing is taken from them here; the next
          // pass polls both again.
          co_await (events.ready() || sub->ready());
          break;
        case Polled::Kind::EventsEnded:
          co_return;
        case Polled::Kind::Event:
          // A true event changes nothing while streaming, as the one device subscription already
          // feeds every subscriber. A false one drops it and returns the loop to idle.
          if (!got.event) {
            KIVO_INFO(kTarget, "No Zenoh subscribers for {}, pausing device subscription", key);
            sub.reset();
          }
          break;
        case Polled::Kind::Item: {
          auto& item = *got.item;
          if (item) {
            auto put = io.put(std::move(*item));
            if (!put) {
              KIVO_WARN(kTarget, "Zenoh publish error for {}: {}", key, put.error().message());
              // One value too large for the network is dropped; the stream goes on.
              if (put.error().kind != kz::ErrorKind::TooLarge) co_return;
            }
            // Goes back through the executor after each value. While values are always ready the
            // loop has no other point to suspend at and would keep its worker from other tasks.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          } else if (item.error().kind() == ClientError::Kind::Disconnected) {
            KIVO_DEBUG(kTarget, "Device subscription closed for {}", path);
            co_return;
          }
          break;
        }
      }
      continue;
    }

    if (delay) {
      // A queued event wins over the timer.
      Polled got = poll_events(events);
      if (got.kind == Polled::Kind::Nothing) {
        auto sleep = io.sleep(*delay);
        // The operator cancels whichever side loses, and the index tells the winner: 0 for the
        // timer, 1 for the events.
        auto raced = co_await (std::move(sleep) || events.ready());
        // `delay` is unchanged, so if the event turns out to be true, the next wait runs the full
        // delay again.
        if (raced.index() == 1) continue;  // the next pass takes the event
        switch (co_await try_subscribe(io, *gate, sub, error)) {
          case Attempt::Left:
            KIVO_DEBUG(kTarget,
                       "Zenoh subscribers left during permit wait for {}, cancelling retry", key);
            // Back to idle: a later matching event starts afresh, with the first delay after a
            // transient failure.
            delay.reset();
            break;
          case Attempt::Subscribed:
            KIVO_INFO(kTarget, "Retry succeeded for {}, starting device subscription", key);
            delay.reset();
            break;
          case Attempt::Transient:
            // Doubles up to the cap: 1.6 s is followed by 3.2 s unless `kMaxRetry` is lower.
            // Updated before the log line, which names the coming delay.
            delay = std::min(*delay * 2, kMaxRetry);
            KIVO_WARN(kTarget, "Retry subscribe_raw failed for {}: {}, next retry in {}", path,
                      error->debug_text(), retry_text(*delay));
            break;
          case Attempt::Permanent:
            KIVO_ERROR(kTarget, "Non-transient subscribe_raw error for {}: {}, giving up", path,
                       error->debug_text());
            delay.reset();
            break;
        }
        continue;
      }
      if (got.kind == Polled::Kind::EventsEnded) co_return;
      // A true event needs no action, since a retry is already pending. A false one ends the
      // retries, as nobody is left to serve.
      if (!got.event) {
        KIVO_INFO(kTarget, "No Zenoh subscribers for {}, cancelling retry", key);
        delay.reset();
      }
      continue;
    }

    auto event = co_await events.recv();
    if (!event) co_return;
    // Subscribers leaving while idle need nothing undone.
    if (!*event) continue;
    co_await subscribe_on_match(io, *gate, sub, delay, path, key, "matched", "staying idle");
  }
}

}  // namespace bridge

// Checks come first, then the token, the online status and last the tasks, so a bridge that fails
// to start has spawned nothing.
std::expected<DeviceBridge, ZenohError> DeviceBridge::start(base::Runtime& rt,
                                                            SessionHandle session,
                                                            std::shared_ptr<DeviceEntry> device) {
  if (!session) return std::unexpected(ZenohError::zenoh("session closed"));
  auto doc = bridge::capability_of(*device);
  auto json = bridge::capability_text(doc);
  auto key = manager::sanitize_name(device->serial_number());
  // A key holding wildcards or separators would widen every declaration.
  if (auto checked = manager::check_device_key(key); !checked) {
    return std::unexpected(ZenohError::device(checked.error().text()));
  }
  KIVO_INFO(kTarget, "Starting Bridge for device {} (key: {})", device->serial_number(), key);

  // Held in a local until the bridge takes it over; if the status cannot be sent, it is released
  // on return.
  auto token = session->liveliness().declare_token(zenoh_key::alive_key(key));
  if (!token) return std::unexpected(ZenohError::zenoh(token.error().message()));
  if (auto online = session->put(manager::status_key(key), text_bytes("online")); !online) {
    return std::unexpected(ZenohError::zenoh(online.error().message()));
  }

  // Once `session_` is set below, the destructor's `stop` undoes the start, should something throw
  // before the return. Until then `stop` finds no session and does nothing.
  DeviceBridge b;
  b.key_ = key;
  b.token_.emplace(std::move(*token));
  b.device_ = device;
  b.session_ = session;
  b.tasks_.push_back(
      rt.spawn(serve_capability(session, proxy::capability_key(key), std::move(json))));
  // One gate for the whole bridge: each stream task holds a reference, and `try_subscribe` locks
  // it around the device call.
  auto gate = std::make_shared<base::AsyncMutex>();
  for (const auto& r : doc.resources) {
    auto resource_key = zenoh_key::resource_key(key, r.path);
    if (r.can_sub) {
      b.tasks_.push_back(rt.spawn(serve_stream(session, r.path, resource_key, device, gate)));
    }
    // A resource that can be both subscribed and read gets two tasks on the same key; one that can
    // just be published gets none.
    if (r.can_get || r.can_set || r.can_exec) {
      b.tasks_.push_back(
          rt.spawn(serve_resource(session, r.path, resource_key, device, r.can_get)));
    }
  }
  KIVO_INFO(kTarget, "Bridge started: {} resources exposed ({} tasks)", doc.resources.size(),
            b.tasks_.size());
  return b;
}

void DeviceBridge::stop() {
  // An empty session marks a bridge that never started or has already stopped, which makes
  // repeated calls harmless, the destructor's included.
  if (!session_) return;
  KIVO_INFO(kTarget, "Stopping Bridge for device {}", key_);
  (void)session_->put(manager::status_key(key_), text_bytes("offline"));
  // Comes after the offline status, which still needs the session. Tasks are aborted before this
  // object gives up its token, session and device; they hold references of their own.
  for (auto& task : tasks_) task.abort();
  tasks_.clear();
  token_.reset();
  session_.reset();
  device_.reset();
}

DeviceBridge::~DeviceBridge() { stop(); }

// Runs a bridge from start to `shutdown`. If the session or the bridge fails, it logs the error
// and returns without awaiting `shutdown` or trying again.
asio::awaitable<void> run_bridge(std::string name, std::shared_ptr<DeviceEntry> device,
                                 asio::awaitable<void> shutdown) {
  auto session = co_await ZenohSession::get_or_open();
  if (!session) {
    KIVO_ERROR(kManagerTarget, "Failed to get Zenoh session for bridge: {}",
               ZenohError::zenoh(session.error().message()).message());
    co_return;
  }
  // Dereferenced without a check, so this coroutine must run on a `base::Runtime`; the bridge's
  // tasks are spawned on that same runtime.
  base::Runtime* rt = base::Runtime::current();
  auto bridge = DeviceBridge::start(*rt, std::move(*session), std::move(device));
  if (!bridge) {
    KIVO_ERROR(kManagerTarget, "Failed to start DeviceBridge for '{}': {}", name,
               bridge.error().message());
    co_return;
  }
  KIVO_INFO(kManagerTarget, "Auto-started DeviceBridge for '{}'", name);
  // The bridge lives in this coroutine's frame. If the frame is destroyed during the wait, the
  // destructor stops the bridge instead of the call below.
  co_await std::move(shutdown);
  bridge->stop();
  KIVO_INFO(kManagerTarget, "DeviceBridge for '{}' stopped gracefully", name);
}

}  // namespace kivo::client
