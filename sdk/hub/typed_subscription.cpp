/*
 * Opens subscriptions to a device path or to a resource merged over devices, and turns what the
 * hub's channel yields into frames or SDK errors. The subscribe functions run their path and type
 * checks before asking the hub for a subscription, so a failed check leaves no reference to give
 * back. The resulting handle then owns one hub reference until it is closed or destroyed. Its
 * three receive calls share one loop: skip internal frames, log lags and go on, return on anything
 * else. Handing the receiver to a tap replaces that loop with callbacks that filter the same way.
 */
#include "sdk/hub/typed_subscription.hpp"

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "core/payload/codec_impl.hpp"
#include "core/schema/type_ids.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/resource/paths.hpp"

namespace kivo::sdk::hub {
namespace {

constexpr std::string_view kSubscriptionTarget = "kivo_sdk::subscription";
constexpr std::string_view kDeviceTarget = "kivo_sdk::device";
constexpr std::string_view kHubTarget = "kivo_sdk::subscription_hub";

// What a failed receive means to the subscriber; nullopt for a lag, which is
// logged and skipped so the next item is the oldest still held.
std::optional<SdkError> receive_error(const base::ChannelError& error, std::string_view topic) {
  switch (error.kind()) {
    case base::ChannelErrorKind::Lagged:
      KIVO_WARN(kSubscriptionTarget, "Subscription for '{}' lagged {} messages", topic,
                error.lagged());
      return std::nullopt;
    case base::ChannelErrorKind::Empty:
      return SdkError::NoData{};
    case base::ChannelErrorKind::Timeout:
      return SdkError::OperationTimeout{};
    case base::ChannelErrorKind::Closed:
    case base::ChannelErrorKind::Full:
      return SdkError::Disconnected{};
  }
  // Reached only if the kind holds a value outside the enumerators above; it then ends the stream
  // like a closed channel.
  return SdkError::Disconnected{};
}

}  // namespace

// The destructor body runs before any member is destroyed, so the hub pointer, the reference and
// the receiver are all still alive during the release.
RawSubscription::~RawSubscription() { close(); }

void RawSubscription::close() {
  // A moved-from handle has this flag set, so its destructor stops here and only the new owner
  // releases the reference.
  if (closed_) return;
  closed_ = true;
  if (hub_) hub_->release(ref_);
}

asio::awaitable<void> RawSubscription::ready() { return receiver_.ready(); }

// Values only handlers see (`HubFrame::internal`) are skipped by every
// receive.
asio::awaitable<SdkResult<HubFrame>> RawSubscription::recv() {
  // StreamClosed reports this handle's own close; a channel closed from the other end comes back
  // as Disconnected through receive_error.
  if (closed_) co_return std::unexpected(SdkError::StreamClosed{});
  for (;;) {
    auto item = co_await receiver_.recv();
    if (item) {
      if (item->internal()) continue;
      co_return std::move(*item);
    }
    // A lag gives nullopt, so the loop receives again instead of failing the call.
    if (auto error = receive_error(item.error(), topic_)) co_return std::unexpected(*error);
  }
}

SdkResult<HubFrame> RawSubscription::try_recv() {
  if (closed_) return std::unexpected(SdkError::StreamClosed{});
  for (;;) {
    auto item = receiver_.try_recv();
    if (item) {
      if (item->internal()) continue;
      return std::move(*item);
    }
    // An empty queue becomes NoData, which ends the loop; a queue holding only internal frames is
    // therefore drained and reported as NoData.
    if (auto error = receive_error(item.error(), topic_)) return std::unexpected(*error);
  }
}

SdkResult<HubFrame> RawSubscription::recv_blocking(std::optional<std::chrono::milliseconds> timeout) {
  if (closed_) return std::unexpected(SdkError::StreamClosed{});
  for (;;) {
    auto item = receiver_.recv_blocking(timeout);
    if (item) {
      if (item->internal()) continue;
      return std::move(*item);
    }
    if (auto error = receive_error(item.error(), topic_)) return std::unexpected(*error);
  }
}

namespace {

// Hands a subscriber's tap what subscribers see.
class SubscriberTap final : public HubTap {
 public:
  SubscriberTap(std::shared_ptr<HubTap> inner, std::string topic)
      : inner_(std::move(inner)), topic_(std::move(topic)) {}
  void on_item(const HubFrame& item) override {
    if (!item.internal()) inner_->on_item(item);
  }
  void on_closed() noexcept override { inner_->on_closed(); }
  void on_lagged(std::uint64_t n) override {
    // Lags on this path do not pass through receive_error, so the warning is logged here; unlike
    // the receive calls, the tap is also told the count.
    KIVO_WARN(kSubscriptionTarget, "Subscription for '{}' lagged {} messages", topic_, n);
    inner_->on_lagged(n);
  }
 private:
  std::shared_ptr<HubTap> inner_;
  std::string topic_;
};

}  // namespace

void RawSubscription::deliver_to(std::shared_ptr<HubTap> tap) {
  // The wrapper gets its own copy of the topic, so its log lines do not depend on this handle
  // staying alive.
  receiver_.into_tap(std::make_shared<SubscriberTap>(std::move(tap), topic_));
}

bool is_virtual_subscription(std::string_view sn, const client::DeviceEntry& client,
                             std::string_view path) {
  const auto kind = SubscriptionHub::global()->kind_code(sn);
  // A serial number without a known kind counts as not virtual, which sends subscribe_device down
  // the real-resource route.
  if (!kind) return false;
  const auto* row = find_descriptor(*kind, path);
  if (!row) return false;
  const auto res = resource::resolve_resource(client, path);
  if (!res) return true;
  // A real resource wins only if it is typed, has the row's schema and can be subscribed to. With
  // a row schema of 0x12, a device resource of type 0x12 and can_sub set wins; type 0, or can_sub
  // false, keeps the virtual one.
  if (res->type_id != 0 && res->type_id == row->schema_id && res->can_sub) {
    KIVO_INFO(kDeviceTarget,
              "[{}] '{}' is provided by the device as a real resource; subscribing to it instead "
              "of the virtual pipeline",
              sn, path);
    return false;
  }
  KIVO_WARN(kDeviceTarget,
            "[{}] device provides real resource '{}' but it cannot shadow the virtual definition "
            "(can_sub={}, schema_id={:#06x}, virtual output {:#06x}); keeping virtual subscription",
            sn, path, res->can_sub, res->type_id, row->schema_id);
  return true;
}

SdkResult<RawSubscription> subscribe_device(std::string_view sn, client::DeviceEntry& client,
                                            std::string_view path, PayloadType type) {
  KIVO_INFO(kDeviceTarget, "[{}] SUBSCRIBE {}", sn, path);
  KIVO_TRY(resource::validate_topic_path(path));
  auto hub = SubscriptionHub::global();
  if (!is_virtual_subscription(sn, client, path)) {
    const auto found = resource::resolve_resource(client, path);
    if (!found) return std::unexpected(SdkError::PathNotFound{std::string(path)});
    const auto& res = *found;
    if (!res.can_sub) return std::unexpected(SdkError::AccessDenied{std::string(path), "SUB"});
    // A type id of 0 skips this check, so a wrong T can then show up only when a frame is decoded.
    if (res.type_id != 0 && res.type_id != type.id) {
      return std::unexpected(SdkError::SchemaMismatch{std::string(path), type.id, res.type_id});
    }
    auto sub = KIVO_TRY(hub->subscribe(sn, path, client));
    return RawSubscription(std::move(hub), std::move(sub), res.payload_format);
  }
  // The routing test returned only a bool, so kind and row are looked up again, and either lookup
  // can still fail with its own error.
  const std::uint8_t kind = KIVO_TRY(hub->device_routing_lookup(sn));
  const auto* row = find_descriptor(kind, path);
  if (!row) return std::unexpected(SdkError::PathNotFound{std::string(path)});
  // Virtual rows need an exact match; a schema id of 0 gets no exemption here, unlike the real
  // route.
  if (row->schema_id != type.id) {
    return std::unexpected(internal_error::type_mismatch(
        path, core::schemas::type_name_of(row->schema_id), type.type_path));
  }
  if (!supports_sub(row->methods)) {
    return std::unexpected(internal_error::not_subscribable(path));
  }
  auto sub = KIVO_TRY(hub->subscribe_virtual(sn, path, *row, kind, client));
  // There is no device resource to take a payload format from, so a fixed 0 is passed.
  return RawSubscription(std::move(hub), std::move(sub), 0);
}

SdkResult<RawSubscription> subscribe_global(std::string_view resource, PayloadType type) {
  auto hub = SubscriptionHub::global();
  const auto row = hub->first_global_row(resource);
  if (!row) {
    KIVO_ERROR(kHubTarget,
               "subscribe_virtual_global_typed: no connected device provides resource '{}'",
               resource);
    return std::unexpected(SdkError::PathNotFound{std::string(resource)});
  }
  // The type is checked against the first row found; the subscribe call below gets only the
  // resource name.
  if (row->schema_id != type.id) {
    return std::unexpected(internal_error::global_type_mismatch(
        resource, core::schemas::type_name_of(row->schema_id), type.type_path));
  }
  auto sub = KIVO_TRY(hub->subscribe_virtual_global(resource));
  return RawSubscription(std::move(hub), std::move(sub), 0);
}

}  // namespace kivo::sdk::hub
