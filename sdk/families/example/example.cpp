/*
 * Answers each incoming frame with a text record giving its byte count, and converts that record
 * to and from its postcard bytes. The handler has no fields, so one frame never affects the next,
 * and a lag is logged without publishing anything.
 */
#include "sdk/families/example/example.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "core/payload/codec_impl.hpp"
#include "sdk/hub/typed_subscription.hpp"

namespace kivo::sdk::families::example {
namespace {

constexpr std::string_view kTarget = "kivo_sdk::devices::example";

}  // namespace

std::vector<std::uint8_t> encode_output(const core::schema::ExampleOutput& out) {
  return core::payload::postcard_encode(out);
}

std::expected<core::schema::ExampleOutput, std::string> decode_output(
    std::span<const std::uint8_t> payload) {
  return hub::decode_handler_record<core::schema::ExampleOutput>(payload);
}

namespace {

class Example final : public hub::Handler {
 public:
  void on_value(std::size_t /*input*/, const hub::HubFrame& value,
                hub::HandlerOutput& out) override {
    out.publish(hub::HubFrame::of(
        core::schema::ExampleOutput{fmt::format("EXAMPLE: received {} bytes", value.size())}));
  }
  void on_lagged(std::size_t /*input*/, std::uint64_t n) override {
    KIVO_WARN(kTarget, "Example handler: lagged {} messages", n);
  }
};

}  // namespace

SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values) {
  // Both arguments come by value and are let go here, before the handler is made, so the handler
  // keeps no share of the store alive.
  store.reset();
  values.clear();
  return std::make_unique<Example>();
}

}  // namespace kivo::sdk::families::example
