#include "sdk/telemetry/uploader.hpp"

#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/channel/oneshot.hpp"
#include "base/log.hpp"
#include "base/time_text.hpp"
#include "base/uuid.hpp"
#include "sdk/telemetry/store.hpp"

namespace kivo::sdk::telemetry::queue {

namespace {

constexpr std::string_view kTarget = "kivo_sdk::telemetry::queue";
constexpr std::string_view kLibName = "kivo_sdk";
constexpr std::string_view kLibVersion = KIVO_SDK_VERSION;

using Json = nlohmann::ordered_json;

// UTC date and time without an offset, fraction digits as few as exact.
Json timestamp_of(std::string_view text, std::chrono::system_clock::time_point now) {
  auto t = base::parse_rfc3339(text);
  if (!t || *t > now + std::chrono::seconds(1)) return nullptr;
  std::string out = base::rfc3339_utc(*t);
  out.resize(out.size() - std::string_view("+00:00").size());
  return out;
}

Json event_of(std::string_view api_key, const CaptureEvent& e,
              std::chrono::system_clock::time_point now) {
  Json properties = Json::object();
  auto parsed = Json::parse(e.properties, nullptr, false);
  if (parsed.is_object()) properties = std::move(parsed);
  auto add = [&](const char* key, Json value) {
    if (!properties.contains(key)) properties[key] = std::move(value);
  };
  add("$lib", kLibName);
  add("$lib_version", kLibVersion);
  add("$lib_version__major", KIVO_SDK_VERSION_MAJOR);
  add("$lib_version__minor", KIVO_SDK_VERSION_MINOR);
  add("$lib_version__patch", KIVO_SDK_VERSION_PATCH);
  Json out = Json::object();
  out["api_key"] = api_key;
  out["uuid"] = base::uuid_text(base::uuid_v7(now));
  out["event"] = e.event;
  out["$distinct_id"] = e.distinct_id;
  out["properties"] = std::move(properties);
  out["timestamp"] = timestamp_of(e.timestamp, now);
  return out;
}

using SendResult = std::expected<void, std::string>;

// The blocking request runs on a thread of its own, so the worker's thread
// keeps writing queue files meanwhile. Leaving early (the task is aborted)
// cancels the request and waits for the thread.
asio::awaitable<SendResult> post_off_thread(std::string url, std::string body,
                                            http::HttpOptions options) {
  auto [tx, rx] = base::oneshot::channel<std::expected<long, http::HttpError>>();
  base::CancellationToken cancel;
  std::thread helper;
  try {
    helper = std::thread([tx = std::move(tx), url = std::move(url), body = std::move(body),
                          options, cancel]() mutable {
      (void)tx.send(http::post(url, "application/json", body, nullptr, options, cancel));
    });
  } catch (const std::system_error& e) {
    co_return std::unexpected(fmt::format("failed to start request thread: {}", e.what()));
  }
  struct Join {
    std::thread& thread;
    base::CancellationToken cancel;
    ~Join() {
      cancel.cancel();
      thread.join();
    }
  } join{helper, cancel};
  auto status = co_await rx.recv();
  if (!status) co_return std::unexpected(std::string("request thread ended without an answer"));
  if (!*status) co_return std::unexpected(status->error().message());
  if (**status < 200 || **status > 299) {
    co_return std::unexpected(fmt::format("HTTP status {}", **status));
  }
  co_return SendResult{};
}

asio::awaitable<void> keep_size_limit_forever(std::filesystem::path dir, UploadTimings timings,
                                              Wait wait, Clock now) {
  for (;;) {
    co_await wait(timings.interval);
    if (auto r = store::enforce_size_limit(dir, now(), store::kSizeLimit, timings.stale_temp_age);
        !r) {
      KIVO_DEBUG(kTarget, "Telemetry: failed to enforce size limit: {}", r.error());
    }
  }
}

}  // namespace

std::string batch_url(std::string_view host) {
  while (host.ends_with('/')) host.remove_suffix(1);
  return fmt::format("{}/batch/", host);
}

std::string batch_body(std::string_view api_key, std::span<const CaptureEvent> events,
                       std::chrono::system_clock::time_point now) {
  Json body = Json::object();
  body["api_key"] = api_key;
  body["historical_migration"] = false;
  Json batch = Json::array();
  for (const auto& e : events) batch.push_back(event_of(api_key, e, now));
  body["batch"] = std::move(batch);
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

asio::awaitable<void> upload_loop(UploadSettings settings, std::filesystem::path dir,
                                  UploadTimings timings, Wait wait, Clock now) {
  if (settings.disabled) co_await keep_size_limit_forever(dir, timings, wait, now);
  std::string url = batch_url(settings.host);
  if (settings.host.empty() || !http::accepts_address(url)) {
    KIVO_WARN(kTarget, "Telemetry: failed to build PostHog client: {}, disabling upload",
              "the analytics address must be https, or http to a loopback host");
    co_await keep_size_limit_forever(dir, timings, wait, now);
  }
  auto backoff = timings.backoff_initial;
  bool skip_wait = false;
  for (;;) {
    if (skip_wait) {
      skip_wait = false;
    } else {
      co_await wait(timings.interval);
    }
    if (auto r = store::enforce_size_limit(dir, now(), store::kSizeLimit, timings.stale_temp_age);
        !r) {
      KIVO_DEBUG(kTarget, "Telemetry: failed to enforce size limit: {}", r.error());
    }
    auto files = store::list_queue_files(dir);
    if (!files) continue;
    if (files->empty()) {
      backoff = timings.backoff_initial;
      continue;
    }
    bool all_sent = true;
    for (const auto& file : *files) {
      std::error_code ec;
      auto events = store::read_queue_file(file);
      if (!events) {
        KIVO_DEBUG(kTarget, "Telemetry: failed to read queue file {}: {}", file.string(),
                   events.error());
        std::filesystem::remove(file, ec);
        continue;
      }
      auto sent = co_await post_off_thread(url, batch_body(settings.api_key, *events, now()),
                                           timings.http);
      if (sent) {
        std::filesystem::remove(file, ec);
        continue;
      }
      KIVO_DEBUG(kTarget, "Telemetry: failed to send batch: {}", sent.error());
      all_sent = false;
      break;
    }
    if (all_sent) {
      backoff = timings.backoff_initial;
    } else {
      co_await wait(backoff);
      backoff = std::min(backoff * 2, timings.backoff_max);
      skip_wait = true;
    }
  }
}

}  // namespace kivo::sdk::telemetry::queue
