#include "sdk/recording/dispatch.hpp"

#include <optional>
#include <type_traits>

#include "base/log.hpp"
#include "core/schema/visit_type_id.hpp"
#include "sdk/hub/typed_subscription.hpp"
#include "sdk/recording/source.hpp"

namespace kivo::sdk::recording {

namespace {

using kivo::recording::RecordingError;
using SourceResult = RecordingResult<std::unique_ptr<RecordingSource>>;

// One arm per recordable type: `subscribe` opens the typed subscription of
// that type; the two dispatchers differ only in it and in their log line.
template <class Subscribe>
SourceResult dispatch(std::uint16_t schema_id, std::string_view unsupported_message,
                      Subscribe&& subscribe) {
  auto picked = core::schema::visit_type_id(
      schema_id, [&]<class T>(std::type_identity<T>) -> std::optional<SourceResult> {
        if constexpr (Recordable<T>) {
          auto sub = subscribe(std::type_identity<T>{});
          if (!sub)
            return SourceResult(std::unexpected(RecordingError::encode(sub.error().message())));
          return SourceResult(std::make_unique<TypedJsonSource<T>>(std::move(*sub)));
        } else {
          return std::nullopt;
        }
      });
  if (picked && *picked) return std::move(**picked);
  KIVO_ERROR("kivo_recording::schema_dispatch", "{} schema_id={}", unsupported_message, schema_id);
  return std::unexpected(RecordingError::unsupported_schema(schema_id));
}

}  // namespace

SourceResult recording_subscription_dispatch(const Device& device, std::uint16_t schema_id,
                                             std::string_view topic) {
  return dispatch(schema_id, "Unsupported schema ID for recording subscription",
                  [&]<class T>(std::type_identity<T>) { return device.subscribe<T>(topic); });
}

SourceResult global_recording_subscription_dispatch(std::uint16_t schema_id,
                                                    std::string_view resource) {
  return dispatch(schema_id, "Unsupported schema ID for global recording subscription",
                  [&]<class T>(std::type_identity<T>) {
                    return hub::subscribe_virtual_global_typed<T>(resource);
                  });
}

}  // namespace kivo::sdk::recording
