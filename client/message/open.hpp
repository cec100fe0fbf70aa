#pragma once

#include <optional>
#include <string>

#include "base/awaitable.hpp"
#include "base/runtime.hpp"
#include "client/error.hpp"
#include "client/message/config.hpp"
#include "client/message/manager.hpp"

/// A device link opened whole: the transport connected, the message layer
/// started on it. A transport failure is `ClientError::Transport`.
namespace kivo::client {

/// `UdpTransport::connect`, then the message layer.
[[nodiscard]] base::Awaitable<Result<MessageManager>> open_udp(base::Runtime& runtime,
                                                               std::string remote,
                                                               std::optional<std::string> local,
                                                               MessageConfig config);
/// `open_udp` on the calling thread when `remote` needs no resolver (an
/// address literal and a port in digits): no task, no wait. Nothing for any
/// other address, which only `open_udp` can reach.
[[nodiscard]] std::optional<Result<MessageManager>> open_udp_now(
    base::Runtime& runtime, const std::string& remote, const std::optional<std::string>& local,
    MessageConfig config);
/// `UsbTransport::connect` on the serial port at `path`, then the message
/// layer.
[[nodiscard]] base::Awaitable<Result<MessageManager>> open_usb(base::Runtime& runtime,
                                                               std::string path,
                                                               MessageConfig config);

}  // namespace kivo::client
