#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"
#include "base/channel/oneshot.hpp"
#include "client/error.hpp"

namespace kivo::client {

/// Sending end of a stream's broadcast channel: one shared buffer per
/// received stream value.
using StreamSender = base::broadcast::Sender<base::Bytes>;

/// Commands from the message manager (and the stream manager) to the
/// connection's actor. The variant index is the command's tag.
namespace command {

/// A subscription made ready before its SUBSCRIBE leaves. The device may
/// send the stream's first value right behind its reply, so the actor
/// starts delivering the moment it reads the reply, not once the
/// subscriber has read it. The actor fills it before it answers.
struct Opening {
  /// The channel of a stream the actor does not deliver yet: it delivers
  /// the granted stream into it from the reply on.
  StreamSender sender;
  /// For a stream delivered already: a receiver of it, taken as the reply
  /// was read.
  std::optional<base::broadcast::Receiver<base::Bytes>> joined;
  /// The stream's resource path, as the actor's warnings name it.
  std::string path = {};
};

/// Tag 0: send a request frame whose caller could not send it itself (the
/// link was busy). Its waiter is registered with the link's exchanges
/// already, where the response is matched to it.
struct Request {
  /// The frame's sequence number.
  std::uint32_t seq = 0;
  /// The whole encoded frame.
  base::Bytes frame;
};

/// Tag 1: send a frame that gets no response, which its caller could not
/// send itself; answer once the transport took it.
struct SendFrame {
  base::oneshot::Sender<Result<void>> reply;
  base::Bytes frame;
};

/// Tag 2: deliver the values of `stream_id` into `sender`.
struct RegisterDispatcher {
  std::uint16_t stream_id = 0;
  StreamSender sender;
  /// The stream's resource path ("" when unknown), as warnings name it.
  std::string path = {};
};

/// Tag 3.
struct UnregisterDispatcher {
  std::uint16_t stream_id = 0;
  /// Told once the dispatcher is gone.
  std::optional<base::oneshot::Sender<bool>> dropped = {};
};

/// Tag 4: stop the actor.
struct Shutdown {};

}  // namespace command

using ActorCommand = std::variant<command::Request, command::SendFrame,
                                  command::RegisterDispatcher, command::UnregisterDispatcher,
                                  command::Shutdown>;

using CommandSender = base::mpsc::Sender<ActorCommand>;
using CommandReceiver = base::mpsc::Receiver<ActorCommand>;

}  // namespace kivo::client
