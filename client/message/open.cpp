/*
 * Each function connects a transport and moves it into `MessageManager::start`, which spawns the
 * actor around it; a failed connect returns first, so no actor is left behind.
 */
#include "client/message/open.hpp"

#include "base/async.hpp"
#include "client/transport/udp.hpp"
#include "client/transport/usb.hpp"

namespace kivo::client {

// `remote` and `local` are taken by value so they live in the coroutine frame; `runtime` is only a
// reference and must outlive the wait.
asio::awaitable<Result<MessageManager>> open_udp(base::Runtime& runtime, std::string remote,
                                                 std::optional<std::string> local,
                                                 MessageConfig config) {
  auto t = co_await UdpTransport::connect(runtime.executor(), std::move(remote), std::move(local));
  if (!t) co_return std::unexpected(ClientError::transport(std::move(t.error())));
  co_return MessageManager::start(runtime, std::move(*t), config);
}

std::optional<Result<MessageManager>> open_udp_now(base::Runtime& runtime,
                                                   const std::string& remote,
                                                   const std::optional<std::string>& local,
                                                   MessageConfig config) {
  auto t = UdpTransport::connect_now(runtime.executor(), remote, local);
  if (!t) return std::nullopt;
  // The outer optional is set from here on, so a connect error, or one from `start`, reaches the
  // caller as a result, not as `nullopt`.
  if (!*t) return std::unexpected(ClientError::transport(std::move(t->error())));
  return MessageManager::start(runtime, std::move(**t), config);
}

asio::awaitable<Result<MessageManager>> open_usb(base::Runtime& runtime, std::string path,
                                                 MessageConfig config) {
  // Not awaited: the coroutine occupies its thread until `connect` returns.
  auto t = UsbTransport::connect(runtime.executor(), path);
  if (!t) co_return std::unexpected(ClientError::transport(std::move(t.error())));
  co_return MessageManager::start(runtime, std::move(*t), config);
}

}  // namespace kivo::client
