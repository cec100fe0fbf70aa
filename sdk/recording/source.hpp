#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/log.hpp"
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

/// The recording source of one channel: its typed subscription, each item
/// decoded in the resource's payload format (a record made in the process is
/// taken as it is) and written as compact JSON. Ends on "Device
/// disconnected" and "Stream closed"; any other receive or decode failure is
/// this frame's encode error. Target `kivo_recording::schema_dispatch`.
///
/// It pushes: the channel's frames are written as JSON, into the recorder's
/// buffer, on the thread that publishes them.
template <Recordable T>
class TypedJsonSource final : public kivo::recording::RecordingSource {
 public:
  explicit TypedJsonSource(hub::TypedSubscription<T> subscription)
      : subscription_(std::move(subscription)) {}

  bool push_to(std::shared_ptr<kivo::recording::FrameSink> sink) override {
    if (subscription_.closed()) {
      sink->on_end();
      return true;
    }
    subscription_.raw().deliver_to(
        std::make_shared<JsonTap>(std::move(sink), subscription_.payload_format()));
    return true;
  }

  asio::awaitable<kivo::recording::NextFrame> next_frame() override {
    // The only suspension is inside the receive; once it has an item,
    // decoding and writing complete in the same step.
    co_return to_frame(co_await subscription_.recv());
  }

  std::optional<kivo::recording::NextFrame> try_next_frame() override {
    auto value = subscription_.try_recv();
    if (!value && value.error().kind() == SdkError::Kind::NoData) return std::nullopt;
    return to_frame(std::move(value));
  }

  const hub::TypedSubscription<T>& subscription() const { return subscription_; }

 private:
  static std::string failed(const SdkError& error) {
    auto text = error.message();
    KIVO_WARN("kivo_recording::schema_dispatch", "Subscription recv error schema_id={} error={}",
              core::schema::PayloadTraits<T>::id, text);
    return text;
  }

  /// Each frame of the subscription as JSON into the sink's buffer.
  class JsonTap final : public hub::HubTap {
   public:
    JsonTap(std::shared_ptr<kivo::recording::FrameSink> sink, std::uint8_t format)
        : sink_(std::move(sink)), format_(format) {}
    void on_item(const hub::HubFrame& frame) override {
      std::string& json = sink_->json_buffer();
      if (const T* made = frame.record<T>()) {
        core::payload::json_encode_fields(*made, json);
        sink_->on_frame();
        return;
      }
      auto value = hub::decode_frame<T>(frame, format_);
      if (!value) {
        sink_->on_error(kivo::recording::RecordingError::encode(failed(value.error())));
        return;
      }
      core::payload::json_encode_fields(*value, json);
      sink_->on_frame();
    }
    void on_closed() override { sink_->on_end(); }

   private:
    std::shared_ptr<kivo::recording::FrameSink> sink_;
    std::uint8_t format_;
  };

  static kivo::recording::NextFrame to_frame(SdkResult<T> value) {
    if (!value) {
      const auto kind = value.error().kind();
      if (kind == SdkError::Kind::Disconnected || kind == SdkError::Kind::StreamClosed) {
        return kivo::recording::SourceEnded{};
      }
      return kivo::recording::RecordingError::encode(failed(value.error()));
    }
    // Writing JSON cannot fail: non-finite floats become null.
    std::string json;
    json.reserve(kFrameJsonReserve);
    core::payload::json_encode_fields(*value, json);
    return json;
  }

  hub::TypedSubscription<T> subscription_;
};

}  // namespace kivo::sdk::recording
