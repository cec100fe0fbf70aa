#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/awaitable.hpp"
#include "base/bytes.hpp"
#include "base/channel/async_mutex.hpp"
#include "base/channel/mpsc.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "client/error.hpp"
#include "client/stream/device_stream.hpp"
#include "client/zenoh/capability.hpp"
#include "client/zenoh/network_error.hpp"
#include "client/zenoh/network_session.hpp"
#include "zenoh/session.hpp"

namespace kivo::client {

class DeviceEntry;

/// Serving a device that this process holds to the other processes of the
/// network: presence, capability, GETs and streams. Writes are refused: a
/// device has one writer, the process holding its link.
namespace bridge {

/// Capability answers, built once before the queryable is declared so that
/// a query costs no copy. Without pages (`fallback` says why) every query
/// gets the full JSON, which readers turn into the summary form.
struct CapabilityDocs {
  base::Bytes json;
  base::Bytes summary;
  std::vector<base::Bytes> node_type_pages;
  std::vector<base::Bytes> node_pages;
  /// Why no pages are served; empty when they are.
  std::string fallback;
};

/// Largest capability page.
inline constexpr std::size_t kMaxPageBytes = 8192;

/// The capability document of `device`: its resource list (every format
/// "postcard"), its nodes in node-id order, its identity; no uptime, no flag.
ZenohCapabilityResponse capability_of(const DeviceEntry& device);
/// JSON of a capability document; absent fields are left out.
std::string capability_text(const ZenohCapabilityResponse& doc);
/// Parses `json` back and prepares the summary and every page. Pages that
/// would lose or change data (a resource path over 32 bytes inside its
/// node, a node path over 24 bytes, more than 255 nodes, a page over
/// `kMaxPageBytes`) are given up as a whole, as are those of a JSON that
/// does not parse back.
CapabilityDocs build_docs(std::string json);

/// A capability reply: the sample's payload, or an error reply's.
struct CapabilityAnswer {
  bool ok = true;
  base::Bytes payload;
};
/// The answer to a capability query with selector `parameters`.
CapabilityAnswer answer_capability(const CapabilityDocs& docs, std::string_view parameters);

/// Error reply to a write through the bridge.
inline constexpr std::string_view kSingleWriterText =
    "direct_only: device is already controlled by another process. Only one writer allowed "
    "\u2014 close that process and reconnect to take over.";

/// Back-off of a stream task's transient subscribe failures: 100 ms,
/// doubling, capped at 5 s.
inline constexpr std::chrono::milliseconds kFirstRetry{100};
inline constexpr std::chrono::milliseconds kMaxRetry{5000};

/// True for the subscribe failures a stream task retries.
bool is_transient(const ClientError& error);

/// "200ms" below one second, "1.6s" / "5s" from one second up.
std::string retry_text(std::chrono::milliseconds delay);

/// What a stream task does outside itself; tests hand in fakes.
class StreamIo {
 public:
  virtual ~StreamIo() = default;
  /// Whether a subscriber on the network matches the key now.
  virtual bool matching() = 0;
  /// Changes of `matching()`; closed when the publisher or session ends.
  virtual base::mpsc::Receiver<bool>& events() = 0;
  /// Opens the device stream. Blocks the calling worker (in place, so the
  /// runtime keeps a free one).
  virtual Result<stream::DeviceStream> subscribe() = 0;
  /// Publishes one frame as it came.
  virtual kz::Result<void> put(base::Bytes frame) = 0;
  /// Waits `delay` before a retry.
  virtual base::Awaitable<void> sleep(std::chrono::milliseconds delay) = 0;
};

/// A stream task after its declarations: subscribes the device while a
/// subscriber matches, republishes its frames, retries transient subscribe
/// failures with back-off. `gate` lets one task of a bridge subscribe at a
/// time. Logs under `kivo_client::zenoh::bridge`.
base::Awaitable<void> run_stream(StreamIo& io, std::string path, std::string key,
                                 std::shared_ptr<base::AsyncMutex> gate);

}  // namespace bridge

/// One device served on the network: its alive token, "@status", the
/// capability service, a resource service per readable, writable or
/// executable resource and a stream task per subscribable one.
class DeviceBridge {
 public:
  /// Declares the presence and spawns the tasks on `rt`. Logs under
  /// `kivo_client::zenoh::bridge`.
  [[nodiscard]] static std::expected<DeviceBridge, ZenohError> start(
      base::Runtime& rt, SessionHandle session, std::shared_ptr<DeviceEntry> device);
  /// Puts "offline", aborts the tasks, drops the token. Never fails.
  void stop();

  DeviceBridge(DeviceBridge&&) noexcept = default;
  DeviceBridge& operator=(DeviceBridge&&) noexcept = default;
  ~DeviceBridge();

  /// The device's segment of every key.
  const std::string& key() const { return key_; }

 private:
  DeviceBridge() = default;

  std::string key_;
  std::vector<base::TaskHandle> tasks_;
  std::optional<kz::LivelinessToken> token_;
  std::shared_ptr<DeviceEntry> device_;
  SessionHandle session_;
};

/// The bridge task of one connection: the shared session, the start, the
/// wait for `shutdown`, the stop. Logs under `kivo_sdk::manager`.
base::Awaitable<void> run_bridge(std::string name, std::shared_ptr<DeviceEntry> device,
                                 base::Awaitable<void> shutdown);

}  // namespace kivo::client
