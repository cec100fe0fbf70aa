#include "sdk/recording/dispatch.hpp"

#include <optional>
#include <type_traits>

#include "base/log.hpp"
#include "core/schema/visit_type_id.hpp"
#include "sdk/hub/typed_subscription.hpp"
#include "sdk/recording/json_source.hpp"

namespace kivo::sdk::recording {

namespace {

using kivo::recording::RecordingError;
using SourceResult = RecordingResult<std::unique_ptr<RecordingSource>>;

/// What a source needs of a recordable type.
struct RecordedType {
  hub::PayloadType type;
  FrameJsonWriter write;
};

// The only per-type step: everything after it is the same code for every
// type, so this file instantiates one small writer per type and no more.
std::optional<RecordedType> recorded_type(std::uint16_t schema_id) {
  auto picked = core::schema::visit_type_id(
      schema_id, []<class T>(std::type_identity<T>) -> std::optional<RecordedType> {
        if constexpr (Recordable<T>) {
          return RecordedType{hub::payload_type<T>(), &write_frame_json<T>};
        } else {
          return std::nullopt;
        }
      });
  if (picked && *picked) return **picked;
  return std::nullopt;
}

// `subscribe` opens the subscription of the given type; the two dispatchers
// differ only in it and in their log line.
template <class Subscribe>
SourceResult dispatch(std::uint16_t schema_id, std::string_view unsupported_message,
                      Subscribe&& subscribe) {
  auto recorded = recorded_type(schema_id);
  if (!recorded) {
    KIVO_ERROR("kivo_recording::schema_dispatch", "{} schema_id={}", unsupported_message,
               schema_id);
    return std::unexpected(RecordingError::unsupported_schema(schema_id));
  }
  SdkResult<hub::RawSubscription> sub = subscribe(recorded->type);
  if (!sub) return std::unexpected(RecordingError::encode(sub.error().message()));
  return std::make_unique<JsonSource>(std::move(*sub), schema_id, recorded->write);
}

}  // namespace

SourceResult recording_subscription_dispatch(const Device& device, std::uint16_t schema_id,
                                             std::string_view topic) {
  // As `Device::subscribe`, with the type known at run time.
  return dispatch(schema_id, "Unsupported schema ID for recording subscription",
                  [&](hub::PayloadType type) {
                    return hub::subscribe_device(device.sn(), *device.client(), topic, type);
                  });
}

SourceResult global_recording_subscription_dispatch(std::uint16_t schema_id,
                                                    std::string_view resource) {
  // As `hub::subscribe_virtual_global_typed`, with the type known at run time.
  return dispatch(schema_id, "Unsupported schema ID for global recording subscription",
                  [&](hub::PayloadType type) { return hub::subscribe_global(resource, type); });
}

}  // namespace kivo::sdk::recording
