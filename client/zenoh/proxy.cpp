#include "client/zenoh/proxy.hpp"

#include <chrono>
#include <memory>

#include <fmt/core.h>

#include "base/async.hpp"
#include "client/presence/keys.hpp"
#include "core/frame/messages.hpp"
#include "zenoh/session.hpp"

namespace kivo::client::proxy {
namespace {

std::string text_of(const base::Bytes& bytes) { return core::frame::utf8_lossy(bytes.span()); }

std::string fill(std::string_view error_template, const std::string& text) {
  return fmt::format(fmt::runtime(error_template), text);
}

ProxyResult<std::vector<std::uint8_t>> first_result(std::optional<kz::Reply> first,
                                                    std::string_view error_template) {
  if (!first) return std::unexpected(ZenohProxyError::no_reply());
  if (!first->is_ok()) {
    return std::unexpected(
        ZenohProxyError::query_failed(fill(error_template, text_of(first->error().payload))));
  }
  return first->sample().payload.to_vector();
}

constexpr std::string_view kGetError = "Reply error: {}";
constexpr std::string_view kSetError = "SET error: {}";

/// A query's time-out: the session's default.
constexpr std::chrono::milliseconds kQueryTimeout{2000};

}  // namespace

std::string capability_key(std::string_view device) {
  return fmt::format("{}/{}/@capability", manager::kKeyPrefix, device);
}

std::string time_sync_key(std::string_view device) {
  return fmt::format("{}/{}/@time_sync", manager::kKeyPrefix, device);
}

asio::awaitable<ProxyResult<std::vector<std::uint8_t>>> first_reply(
    SessionHandle session, std::string selector, std::optional<base::Bytes> payload,
    std::string_view error_template) {
  auto replies = session->get(selector, std::move(payload));
  if (!replies) co_return std::unexpected(ZenohProxyError::query_failed(replies.error().message()));
  // Only the first reply counts; dropping the queue ends the query here.
  auto first = co_await replies->receiver().recv();
  co_return first_result(first ? std::optional(std::move(*first)) : std::nullopt, error_template);
}

namespace {

/// `first_reply` for a blocking caller on a plain thread.
ProxyResult<std::vector<std::uint8_t>> first_reply_blocking(SessionHandle session,
                                                            std::string_view selector,
                                                            std::optional<base::Bytes> payload,
                                                            std::string_view error_template) {
  auto replies = session->get(selector, std::move(payload), kQueryTimeout);
  if (!replies) return std::unexpected(ZenohProxyError::query_failed(replies.error().message()));
  // The caller reads the session's links itself while it waits, so the
  // reply wakes it from the socket. The query's own time-out ends it; the
  // margin only covers a session whose timer can no longer run, which then
  // reads as no reply.
  auto first = replies->receiver().recv_blocking(kQueryTimeout + std::chrono::seconds(1));
  // Dropping the handle ends the query here.
  return first_result(first ? std::optional(std::move(*first)) : std::nullopt, error_template);
}

}  // namespace

asio::awaitable<ProxyResult<std::vector<std::uint8_t>>> get_raw(SessionHandle session,
                                                                 std::string device,
                                                                 std::string path) {
  co_return co_await first_reply(std::move(session), zenoh_key::resource_key(device, path),
                                 std::nullopt, kGetError);
}

ProxyResult<std::vector<std::uint8_t>> get_raw_blocking(SessionHandle session,
                                                        std::string_view device,
                                                        std::string_view path) {
  return first_reply_blocking(std::move(session), zenoh_key::resource_key(device, path),
                              std::nullopt, kGetError);
}

ProxyResult<std::vector<std::uint8_t>> set_raw_blocking(SessionHandle session,
                                                        std::string_view device,
                                                        std::string_view path, base::Bytes value) {
  return first_reply_blocking(std::move(session), zenoh_key::resource_key(device, path),
                              std::move(value), kSetError);
}

asio::awaitable<ProxyResult<std::vector<std::uint8_t>>> set_raw(SessionHandle session,
                                                                 std::string device,
                                                                 std::string path,
                                                                 base::Bytes value) {
  co_return co_await first_reply(std::move(session), zenoh_key::resource_key(device, path),
                                 std::move(value), kSetError);
}

asio::awaitable<ProxyResult<std::vector<std::vector<std::uint8_t>>>> query_capability(
    SessionHandle session, std::string device, std::optional<std::string> params) {
  std::string selector = capability_key(device);
  if (params) selector = fmt::format("{}?{}", selector, *params);
  auto replies = session->get(selector);
  if (!replies) co_return std::unexpected(ZenohProxyError::query_failed(replies.error().message()));
  std::vector<std::vector<std::uint8_t>> out;
  for (;;) {
    auto reply = co_await replies->receiver().recv();
    if (!reply) break;
    if (!reply->is_ok()) {
      co_return std::unexpected(ZenohProxyError::query_failed(
          fmt::format("capability reply error: {}", text_of(reply->error().payload))));
    }
    out.push_back(reply->sample().payload.to_vector());
  }
  if (out.empty()) co_return std::unexpected(ZenohProxyError::no_reply());
  co_return out;
}

asio::awaitable<ProxyResult<std::vector<std::vector<std::uint8_t>>>> fetch_capability_summary(
    SessionHandle session, std::string device) {
  auto summary = co_await query_capability(session, device, "kind=summary");
  if (summary) co_return summary;
  auto bare = co_await query_capability(session, device, std::nullopt);
  if (bare) co_return bare;
  co_return std::unexpected(
      ZenohProxyError::query_failed(fmt::format("summary failed: {}; no-param fallback failed: {}",
                                                summary.error().message(), bare.error().message())));
}

asio::awaitable<ProxyResult<std::vector<std::uint8_t>>> fetch_capability_page(
    SessionHandle session, std::string device, std::string kind, std::uint8_t index) {
  co_return co_await first_reply(
      std::move(session), fmt::format("{}?kind={}&index={}", capability_key(device), kind, index),
      std::nullopt, "capability page error: {}");
}

asio::awaitable<ProxyResult<void>> put_raw(std::string device, SessionHandle session,
                                           std::string path, base::Bytes value) {
  auto put = session->put(zenoh_key::resource_key(device, path), std::move(value));
  if (!put) co_return std::unexpected(ZenohProxyError::put_failed(put.error().message()));
  co_return ProxyResult<void>{};
}

asio::awaitable<std::expected<void, ZenohProxyError>> SessionPut::put(std::string device,
                                                                      std::string path,
                                                                      base::Bytes value) {
  co_return co_await put_raw(std::move(device), session_, std::move(path), std::move(value));
}

}  // namespace kivo::client::proxy

namespace kivo::client {

std::optional<std::string> selector_param(std::string_view params, std::string_view name) {
  for (std::size_t start = 0; start <= params.size();) {
    auto amp = params.find('&', start);
    std::string_view piece =
        params.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == name) {
      return std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

}  // namespace kivo::client
