#pragma once
// Work in progress: `is_transient` and `retry_text` are built and tested;
// `ZenohError`, `CapabilityDocs` and `DeviceBridge` are declared only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/channel/async_mutex.hpp"
#include "base/task.hpp"
#include "client/error.hpp"
#include "client/zenoh/session.hpp"

namespace kz {
class LivelinessToken;
}

namespace kivo::client {

class DeviceEntry;

/// Error of the shared session and of the bridge's declarations.
/// Texts: "Zenoh error: {}", "Device error: {}".
struct ZenohError {
  enum class Kind : std::uint8_t { Zenoh, Device };
  Kind kind = Kind::Zenoh;
  std::string text;
  std::string message() const;
};

namespace bridge {

/// Capability answers, built once before the queryable is declared so that
/// a query costs one copy. `pages_ok` false: every query gets `json` (a
/// page would have lost data: long paths, more than 255 entries, a page
/// over 8192 bytes, or a JSON that does not parse back).
struct CapabilityDocs {
  std::vector<std::uint8_t> json;
  std::vector<std::uint8_t> summary;
  std::vector<std::vector<std::uint8_t>> node_type_pages;
  std::vector<std::vector<std::uint8_t>> node_pages;
  bool pages_ok = false;
  /// Why pages were given up, for the one warning.
  std::string fallback_reason;
};

/// Back-off of a stream task's transient subscribe failures: 100 ms,
/// doubling, capped at 5 s.
inline constexpr std::chrono::milliseconds kFirstRetry{100};
inline constexpr std::chrono::milliseconds kMaxRetry{5000};

/// True for the subscribe failures a stream task retries.
bool is_transient(const ClientError& error);

/// "200ms" below one second, "1.6s" / "5s" from one second up.
std::string retry_text(std::chrono::milliseconds delay);

}  // namespace bridge

/// One device served on the network for other processes.
class DeviceBridge {
 public:
  [[nodiscard]] static asio::awaitable<std::expected<DeviceBridge, ZenohError>> start(
      SessionHandle session, std::shared_ptr<DeviceEntry> device);
  asio::awaitable<void> stop();

 private:
  std::string key_;
  std::vector<base::TaskHandle> tasks_;
  std::unique_ptr<kz::LivelinessToken> token_;
  std::shared_ptr<DeviceEntry> device_;
  SessionHandle session_;
};

}  // namespace kivo::client
