#include "sdk/devices/example/example.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/payload/codec_impl.hpp"

namespace kivo::sdk::devices::example {
namespace {

constexpr std::string_view kTarget = "kivo_sdk::devices::example";

}  // namespace

std::vector<std::uint8_t> encode_output(const core::schema::ExampleOutput& out) {
  return core::payload::postcard_encode(out);
}

std::expected<core::schema::ExampleOutput, std::string> decode_output(
    std::span<const std::uint8_t> payload) {
  auto v = core::payload::postcard_decode<core::schema::ExampleOutput>(payload);
  if (!v) {
    return std::unexpected(fmt::format(
        "Failed to deserialize {}: {}",
        core::schema::RecordTraits<core::schema::ExampleOutput>::type_path, v.error().message()));
  }
  return std::move(*v);
}

SdkResult<hub::HubReceiver> spawn(hub::HubReceiver primary, std::shared_ptr<SdkParamStore> store,
                                  hub::DependencyValues values, base::Runtime& runtime) {
  store.reset();
  values.clear();
  auto [tx, rx] = base::broadcast::channel<hub::HubFrame>(hub::kHandlerChannelCapacity);
  // Detached: the task ends with its input or its last receiver.
  (void)runtime.spawn(run(std::move(primary), std::move(tx)));
  return std::move(rx);
}

asio::awaitable<void> run(hub::HubReceiver input, hub::HubSender output) {
  for (;;) {
    auto item = co_await input.recv();
    if (!item) {
      if (item.error().kind() == base::ChannelErrorKind::Lagged) {
        KIVO_WARN(kTarget, "Example handler: lagged {} messages", item.error().lagged());
        continue;
      }
      co_return;
    }
    const core::schema::ExampleOutput out{fmt::format("EXAMPLE: received {} bytes", item->size())};
    if (!output.send(hub::HubFrame(encode_output(out)))) co_return;
  }
}

}  // namespace kivo::sdk::devices::example
