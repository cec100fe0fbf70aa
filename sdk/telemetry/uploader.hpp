#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/awaitable.hpp"
#include "sdk/http/http_client.hpp"
#include "sdk/telemetry/capture_event.hpp"
#include "sdk/telemetry/writer.hpp"

/// The uploader: sends queue files, oldest first, one batch request per
/// file, to the analytics service's "/batch/" endpoint; deletes what was
/// delivered; backs off after failures; keeps the queue within its size
/// limit. Log target `kivo_sdk::telemetry::queue`. The project key is never
/// logged.
namespace kivo::sdk::telemetry::queue {

/// The uploader's pauses.
struct UploadTimings {
  /// Pause before each pass.
  std::chrono::milliseconds interval{2'000};
  /// First pause after a failed pass; doubles after each, up to `backoff_max`.
  std::chrono::milliseconds backoff_initial{5'000};
  std::chrono::milliseconds backoff_max{600'000};
  /// Age after which a writer's hidden temporary file counts as abandoned.
  std::chrono::seconds stale_temp_age{3'600};
  /// Time-outs of one request.
  http::HttpOptions http{10'000, 30'000, 1u << 20};
};

/// Where to send.
struct UploadSettings {
  /// Project key; never logged.
  std::string api_key;
  /// Base address of the service.
  std::string host;
  /// True when `api_key` is empty: nothing is sent, the size limit is kept.
  bool disabled = true;
};

/// A pause of the uploader (`base::sleep_for` unless a test records them).
using Wait = std::function<base::Awaitable<void>(std::chrono::milliseconds)>;

/// The JSON body of one batch request, keys in the service's order; each
/// event gets a fresh version-7 UUID. Timestamps not RFC 3339, or more than
/// a second after `now`, are sent as null.
std::string batch_body(std::string_view api_key, std::span<const CaptureEvent> events,
                       std::chrono::system_clock::time_point now);

/// `host` without trailing '/' characters, then "/batch/".
std::string batch_url(std::string_view host);

/// The uploader task; returns only when cancelled.
base::Awaitable<void> upload_loop(UploadSettings settings, std::filesystem::path dir,
                                  UploadTimings timings, Wait wait, Clock now);

}  // namespace kivo::sdk::telemetry::queue
