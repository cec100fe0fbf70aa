#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/awaitable.hpp"
#include "base/bytes.hpp"
#include "client/network_put.hpp"
#include "client/zenoh/network_session.hpp"

/// Queries and puts on the keys of a device reached over the network. Each
/// query reads its first reply; nothing is cached between calls.
namespace kivo::client::proxy {

template <class T>
using ProxyResult = std::expected<T, ZenohProxyError>;

/// "kivo/{device}/@capability".
std::string capability_key(std::string_view device);
/// "kivo/{device}/@time_sync".
std::string time_sync_key(std::string_view device);

/// The first reply to `selector` (with `payload` when given): its sample's
/// bytes. The queue ending first is `NoReply`; a reply error is
/// `QueryFailed` with `error_template` ("Reply error: {}") filled with its
/// payload as text, invalid UTF-8 replaced.
base::Awaitable<ProxyResult<std::vector<std::uint8_t>>> first_reply(
    SessionHandle session, std::string selector, std::optional<base::Bytes> payload,
    std::string_view error_template);

/// The value bytes of a resource, as the device's queryable sends them.
base::Awaitable<ProxyResult<std::vector<std::uint8_t>>> get_raw(SessionHandle session,
                                                                 std::string device,
                                                                 std::string path);
/// Writes `value` to a resource; the reply's bytes.
base::Awaitable<ProxyResult<std::vector<std::uint8_t>>> set_raw(SessionHandle session,
                                                                 std::string device,
                                                                 std::string path,
                                                                 base::Bytes value);

/// Every reply payload of one capability query, with "?{params}" when
/// given; `NoReply` for none, `QueryFailed` "capability reply error: {}" at
/// the first reply error.
base::Awaitable<ProxyResult<std::vector<std::vector<std::uint8_t>>>> query_capability(
    SessionHandle session, std::string device, std::optional<std::string> params);
/// "kind=summary", then the bare key; both failing is `QueryFailed`
/// "summary failed: {}; no-param fallback failed: {}".
base::Awaitable<ProxyResult<std::vector<std::vector<std::uint8_t>>>> fetch_capability_summary(
    SessionHandle session, std::string device);
/// Page `index` of `kind` ("kind={}&index={}"); reply errors read
/// "capability page error: {}".
base::Awaitable<ProxyResult<std::vector<std::uint8_t>>> fetch_capability_page(
    SessionHandle session, std::string device, std::string kind, std::uint8_t index);

/// `get_raw` and `set_raw` for a blocking caller on a plain thread: the
/// thread that reads the reply hands it over directly.
ProxyResult<std::vector<std::uint8_t>> get_raw_blocking(SessionHandle session,
                                                        std::string_view device,
                                                        std::string_view path);
ProxyResult<std::vector<std::uint8_t>> set_raw_blocking(SessionHandle session,
                                                        std::string_view device,
                                                        std::string_view path, base::Bytes value);

/// Puts one value on a resource key of the session; does not wait for
/// receivers. `PutFailed` with the stack's text when refused.
base::Awaitable<ProxyResult<void>> put_raw(std::string device, SessionHandle session,
                                           std::string path, base::Bytes value);

/// The network put of a session, for raw publishers.
class SessionPut final : public NetworkPut {
 public:
  explicit SessionPut(SessionHandle session) : session_(std::move(session)) {}
  base::Awaitable<std::expected<void, ZenohProxyError>> put(std::string device, std::string path,
                                                            base::Bytes value) override;

 private:
  SessionHandle session_;
};

}  // namespace kivo::client::proxy

namespace kivo::client {

/// The value of parameter `name` in a selector's parameter text
/// ("kind=summary&x=1"): pieces split at "&", each at its first "="; the
/// first exact name wins; pieces without "=" are skipped.
std::optional<std::string> selector_param(std::string_view params, std::string_view name);

}  // namespace kivo::client
