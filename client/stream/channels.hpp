#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"

namespace kivo::client::stream {

/// Receiving end of one stream's fan-out channel.
using StreamReceiver = base::broadcast::Receiver<base::Bytes>;
/// Sending and receiving ends of a queue of stream ids to cancel.
using CancelSender = base::mpsc::Sender<std::uint16_t>;
using CancelReceiver = base::mpsc::Receiver<std::uint16_t>;

}  // namespace kivo::client::stream
