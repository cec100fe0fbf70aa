#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/awaitable.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/visit_type_id.hpp"
#include "recording/source.hpp"
#include "sdk/hub/typed_subscription.hpp"

namespace kivo::sdk::recording {

/// Payload types a channel can record: every type with a typed decoder,
/// codec groups A, B and C of the record table.
template <class T>
concept Recordable = core::payload::Decodable<T>;

/// Initial capacity of a frame's JSON buffer; it grows as needed.
inline constexpr std::size_t kFrameJsonReserve = 128;

/// Writes one frame of a channel as compact JSON, appended to `json`; the
/// failure is the frame's decode error.
using FrameJsonWriter = SdkResult<void> (*)(const hub::HubFrame& frame, std::uint8_t format,
                                            std::string& json);

/// The frame writer of T: a record made in the process is taken as it is,
/// anything else decoded in the resource's payload format.
template <Recordable T>
SdkResult<void> write_frame_json(const hub::HubFrame& frame, std::uint8_t format,
                                 std::string& json) {
  if (const T* made = frame.record<T>()) {
    core::payload::json_encode_fields(*made, json);
    return {};
  }
  auto value = hub::decode_frame<T>(frame, format);
  if (!value) return std::unexpected(std::move(value.error()));
  // Writing JSON cannot fail: non-finite floats become null.
  core::payload::json_encode_fields(*value, json);
  return {};
}

/// The recording source of one channel: its subscription, each item written
/// as compact JSON by the channel type's frame writer. Ends on "Device
/// disconnected" and "Stream closed"; any other receive or decode failure is
/// this frame's encode error. Target `kivo_recording::schema_dispatch`.
///
/// It pushes: the channel's frames are written as JSON, into the recorder's
/// buffer, on the thread that publishes them.
///
/// One class for every type: only the frame writer depends on it, so a new
/// record type adds one small function, not a source with its coroutines.
class JsonSource final : public kivo::recording::RecordingSource {
 public:
  JsonSource(hub::RawSubscription subscription, std::uint16_t schema_id, FrameJsonWriter write)
      : subscription_(std::move(subscription)), schema_id_(schema_id), write_(write) {}

  bool push_to(std::shared_ptr<kivo::recording::FrameSink> sink) override;
  base::Awaitable<kivo::recording::NextFrame> next_frame() override;
  std::optional<kivo::recording::NextFrame> try_next_frame() override;

 private:
  kivo::recording::NextFrame to_frame(SdkResult<hub::HubFrame> frame) const;

  hub::RawSubscription subscription_;
  std::uint16_t schema_id_;
  FrameJsonWriter write_;
};

/// The source over a typed subscription of T.
template <Recordable T>
std::unique_ptr<JsonSource> make_json_source(hub::TypedSubscription<T> subscription) {
  return std::make_unique<JsonSource>(std::move(subscription.raw()),
                                      core::schema::PayloadTraits<T>::id, &write_frame_json<T>);
}

}  // namespace kivo::sdk::recording
