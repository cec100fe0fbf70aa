#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/awaitable.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/visit_type_id.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/payload_type.hpp"

namespace kivo::sdk::hub {

/// Decodes one frame as T in `format`; the failure is the SDK's
/// "Deserialization error: {}". A record made in the process is copied, not
/// decoded.
template <SubscribablePayload T>
[[nodiscard]] SdkResult<T> decode_frame(const HubFrame& frame, std::uint8_t format) {
  if (const T* record = frame.record<T>()) return *record;
  if constexpr (HandlerRecord<T>) {
    auto v = decode_handler_record<T>(frame.span());
    if (!v) return std::unexpected(SdkError::Deserialization{std::move(v.error())});
    return std::move(*v);
  } else {
    auto v = core::payload::decode_typed_payload<T>(frame.span(), format);
    if (!v) return std::unexpected(SdkError::Deserialization{std::move(v.error().detail)});
    return std::move(*v);
  }
}

/// The untyped core of a subscription handle: one receiver of a hub channel
/// and one reference on its entry, given back exactly once (close, or else
/// drop, before the receiver goes). Move-only; one consumer at a time.
class RawSubscription {
 public:
  RawSubscription(std::shared_ptr<SubscriptionHub> hub, HubSubscription sub,
                  std::uint8_t payload_format)
      : topic_(sub.ref.path),
        device_name_(sub.ref.device_name),
        receiver_(std::move(sub.receiver)),
        hub_(std::move(hub)),
        stream_id_(sub.stream_id),
        payload_format_(payload_format),
        ref_(std::move(sub.ref)) {}
  RawSubscription(RawSubscription&& other) noexcept
      : topic_(std::move(other.topic_)),
        device_name_(std::move(other.device_name_)),
        receiver_(std::move(other.receiver_)),
        hub_(std::move(other.hub_)),
        stream_id_(other.stream_id_),
        closed_(std::exchange(other.closed_, true)),
        payload_format_(other.payload_format_),
        ref_(std::move(other.ref_)) {}
  RawSubscription& operator=(RawSubscription&&) = delete;
  RawSubscription(const RawSubscription&) = delete;
  RawSubscription& operator=(const RawSubscription&) = delete;
  ~RawSubscription();

  /// The next frame: `StreamClosed` once closed (pending frames or not),
  /// `Disconnected` once the entry is gone and the buffer read. A lag is
  /// logged and receiving goes on. Cancelling the wait loses no frame.
  base::Awaitable<SdkResult<HubFrame>> recv();
  /// As `recv` without waiting: `NoData` when nothing is queued.
  [[nodiscard]] SdkResult<HubFrame> try_recv();
  /// As `recv` for plain threads; `OperationTimeout` after `timeout`.
  [[nodiscard]] SdkResult<HubFrame> recv_blocking(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  /// Waits until `try_recv` has something to give, taking nothing; a
  /// cancelled wait just returns (safe to race).
  base::Awaitable<void> ready();
  /// Hands every frame to `tap` on the thread that publishes it instead of
  /// queueing it (what is queued now first); the receive members take
  /// nothing afterwards. Values only handlers see are not handed over.
  void deliver_to(std::shared_ptr<HubTap> tap);
  /// Gives the hub reference back once; later calls do nothing.
  void close();

  const std::string& topic() const { return topic_; }
  /// The device's serial number, or "__global__".
  const std::string& device_name() const { return device_name_; }
  std::uint16_t stream_id() const { return stream_id_; }
  std::uint8_t payload_format() const { return payload_format_; }
  bool closed() const { return closed_; }
  const SubscriptionRef& ref() const { return ref_; }

 private:
  std::string topic_;
  std::string device_name_;
  HubReceiver receiver_;
  std::shared_ptr<SubscriptionHub> hub_;
  std::uint16_t stream_id_ = 0;
  bool closed_ = false;
  std::uint8_t payload_format_ = 0;
  SubscriptionRef ref_;
};

/// A subscription that yields values of T, decoded from each frame in the
/// subscription's payload format.
template <SubscribablePayload T>
class TypedSubscription {
 public:
  explicit TypedSubscription(RawSubscription raw) : raw_(std::move(raw)) {}

  /// The next value; a frame that does not decode fails this call only.
  base::Awaitable<SdkResult<T>> recv() {
    auto frame = co_await base::through<T>(raw_).recv();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    co_return decode_frame<T>(*frame, raw_.payload_format());
  }
  [[nodiscard]] SdkResult<T> try_recv() { return decode(raw_.try_recv()); }
  [[nodiscard]] SdkResult<T> recv_blocking(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return decode(raw_.recv_blocking(timeout));
  }
  /// As `RawSubscription::ready`.
  base::AwaitableIn<void, T> ready() { return base::through<T>(raw_).ready(); }
  void close() { raw_.close(); }

  const std::string& topic() const { return raw_.topic(); }
  const std::string& device_name() const { return raw_.device_name(); }
  std::uint16_t stream_id() const { return raw_.stream_id(); }
  std::uint8_t payload_format() const { return raw_.payload_format(); }
  bool closed() const { return raw_.closed(); }
  RawSubscription& raw() { return raw_; }

 private:
  SdkResult<T> decode(SdkResult<HubFrame> frame) const {
    if (!frame) return std::unexpected(std::move(frame.error()));
    return decode_frame<T>(*frame, raw_.payload_format());
  }

  RawSubscription raw_;
};

/// The typed subscribe of a device's path, for T given by its id and path:
/// logs the SUBSCRIBE line, checks the path, routes it to the device's real
/// stream or to a virtual resource, checks the type and subscribes.
[[nodiscard]] SdkResult<RawSubscription> subscribe_device(std::string_view sn,
                                                          client::DeviceEntry& client,
                                                          std::string_view path, PayloadType type);

/// The typed subscribe of a global resource merged over every device.
[[nodiscard]] SdkResult<RawSubscription> subscribe_global(std::string_view resource,
                                                          PayloadType type);

/// Whether `path` of the device goes to a virtual resource: its kind has a
/// row of that name and the device offers no real resource that shadows it.
bool is_virtual_subscription(std::string_view sn, const client::DeviceEntry& client,
                             std::string_view path);

/// `SubscriptionHub::subscribe_virtual_global_typed`.
template <SubscribablePayload T>
[[nodiscard]] SdkResult<TypedSubscription<T>> subscribe_virtual_global_typed(
    std::string_view resource) {
  auto raw = subscribe_global(resource, payload_type<T>());
  if (!raw) return std::unexpected(std::move(raw.error()));
  return TypedSubscription<T>(std::move(*raw));
}

}  // namespace kivo::sdk::hub
