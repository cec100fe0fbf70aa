/*
 * Opens sessions of the pub-sub stack, either for one device or shared by the process.
 * open_device_session picks the role by mode: Auto first asks over a scouted client session
 * whether the device's alive token answers, then falls back to a router or client session. Those
 * two paths and SessionCell go through open_with_timeout, which bounds the wait and words the
 * errors, while the probe sets its own limits. SessionCell keeps the first session it opens and
 * hands it to later callers.
 */
#include "client/zenoh/network_session.hpp"

#include <asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "client/presence/keys.hpp"
#include "client/zenoh/network_config.hpp"
#include "zenoh/session.hpp"

namespace kivo::client {
namespace session {
namespace {

constexpr std::string_view kTarget = "kivo_client::zenoh::session";

asio::awaitable<Result<DeviceSession>> open_client(const DeviceSessionRequest& request) {
  KIVO_CO_TRY(config, client_config(request.client_endpoint));
  KIVO_CO_TRY(session, co_await open_with_timeout(std::move(config)));
  co_return DeviceSession{std::move(session), true};
}

asio::awaitable<Result<DeviceSession>> open_router(const DeviceSessionRequest& request) {
  std::optional<std::string_view> listen;
  if (request.listen) listen = request.listen_endpoint;
  KIVO_CO_TRY(config, router_config(listen, request.router_endpoints));
  auto opened = co_await open_with_timeout(std::move(config));
  // The second try follows every kind of failed open, time-out included, so the two can take 3 s
  // each, 6 s in all. The first configuration was moved away, hence a new one.
  if (!opened && listen) {
    // Marked: tests assert this line.
    KIVO_DEBUG(kTarget, "router listen on {} failed ({}); retrying without listen", *listen,
               opened.error().message());
    KIVO_CO_TRY(bare, router_config(std::nullopt, request.router_endpoints));
    opened = co_await open_with_timeout(std::move(bare));
  }
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return DeviceSession{std::move(*opened), false};
}

/// A client session that found the device's alive token, or none; a probe
/// session that found nothing is closed before this returns.
asio::awaitable<SessionHandle> attach_probe(const DeviceSessionRequest& request) {
  kz::Config config;
  KzConfigWriter writer(config);
  if (!client_config(writer, request.client_endpoint) || !probe_autoconnect(writer)) {
    co_return SessionHandle{};
  }
  auto opened =
      co_await base::with_timeout(kz::Session::open(std::move(config)), request.probe_open_limit);
  if (!opened || !*opened) co_return SessionHandle{};
  SessionHandle probe = std::move(**opened);
  bool answered = false;
  if (auto replies = probe->liveliness().get(zenoh_key::alive_key(request.device_key))) {
    auto first =
        co_await base::with_timeout(replies->receiver().recv(), request.probe_answer_limit);
    // Needs a receive within the limit that also carries a reply; a channel that closes empty
    // counts as no answer.
    answered = first && first->has_value();
  }
  // The probing session itself becomes the device session, so a found device needs no second open.
  if (answered) co_return probe;
  co_await probe->close();
  co_return SessionHandle{};
}

// The stack's refusal to open, under the kind of its cause.
ClientError open_refused(const kz::Error& e) {
  // Stays in use for the kinds that only break below. Its text can be empty because wrapping
  // supplies the full one.
  ClientError cause = ClientError::protocol(std::string());
  switch (e.kind) {
    case kz::ErrorKind::BadConfig:
    case kz::ErrorKind::BadEndpoint:
    case kz::ErrorKind::BadKeyExpr:
      cause = ClientError::invalid_config(e.message());
      break;
    case kz::ErrorKind::Io:
      cause = ClientError::transport(TransportError::io(e.message()));
      break;
    case kz::ErrorKind::Timeout:
      cause = ClientError::operation_timeout();
      break;
    // Listed one by one in place of a default, so that a compiler checking enum switches reports a
    // kind added later.
    case kz::ErrorKind::Truncated:
    case kz::ErrorKind::BadInt:
    case kz::ErrorKind::BadField:
    case kz::ErrorKind::UnknownMessage:
    case kz::ErrorKind::UnknownMandatoryExtension:
    case kz::ErrorKind::Closed:
    case kz::ErrorKind::Handshake:
    case kz::ErrorKind::TooLarge:
    case kz::ErrorKind::Congested:
      break;
  }
  return ClientError::wrapping(std::move(cause),
                               fmt::format("Failed to open Zenoh session: {}", e.message()));
}

}  // namespace

asio::awaitable<Result<SessionHandle>> open_with_timeout(kz::Config config) {
  auto opened = co_await base::with_timeout(kz::Session::open(std::move(config)), kOpenLimit);
  if (!opened) {
    co_return std::unexpected(ClientError::worded_as_protocol(
        ClientError::Kind::OperationTimeout,
        "Zenoh session initialization timed out after 3s (possibly no multicast support in this "
        "environment)"));
  }
  if (!*opened) co_return std::unexpected(open_refused(opened->error()));
  co_return std::move(**opened);
}

// `request` is taken by value and lives in this coroutine's frame, so the helpers can refer to it
// across their waits. The strings behind its views still belong to the caller and must outlive the
// await.
asio::awaitable<Result<DeviceSession>> open_device_session(DeviceSessionRequest request) {
  switch (request.mode) {
    case SessionMode::Client:
      co_return co_await open_client(request);
    case SessionMode::Router:
      // Without endpoints to connect to, router mode opens a client session instead.
      if (request.router_endpoints.empty()) co_return co_await open_client(request);
      co_return co_await open_router(request);
    case SessionMode::Auto:
      break;
  }
  if (auto probe = co_await attach_probe(request)) co_return DeviceSession{std::move(probe), true};
  if (!request.router_endpoints.empty()) co_return co_await open_router(request);
  co_return co_await open_client(request);
}

asio::awaitable<Result<SessionHandle>> SessionCell::get_or_open() {
  if (auto held = current()) co_return held;
  auto guard = co_await init_.lock();
  // Looked at again because another caller may have filled the cell while this one waited for
  // init_.
  if (auto held = current()) co_return held;
  KIVO_CO_TRY(config, base_config());
  KIVO_CO_TRY(opened, co_await open_with_timeout(std::move(config)));
  // Taken only for the assignment, since a std::mutex should not be held across a co_await; init_
  // covers the open itself.
  std::lock_guard lock(mutex_);
  session_ = opened;
  co_return opened;
}

SessionHandle SessionCell::current() const {
  std::lock_guard lock(mutex_);
  return session_;
}

}  // namespace session

asio::awaitable<Result<SessionHandle>> ZenohSession::get_or_open() {
  return cell().get_or_open();
}

session::SessionCell& ZenohSession::cell() {
  // Never destroyed: the session serves until the process exits.
  static auto* cell = new session::SessionCell();
  return *cell;
}

}  // namespace kivo::client
