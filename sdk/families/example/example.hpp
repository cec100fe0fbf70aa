#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/schema/records.hpp"
#include "sdk/hub/handler.hpp"

/// The example device's one virtual resource, `example`: for every frame of
/// its test_sub stream it publishes an `ExampleOutput` saying how many bytes
/// the frame had.
namespace kivo::sdk::families::example {

/// The postcard form of an `ExampleOutput`.
std::vector<std::uint8_t> encode_output(const core::schema::ExampleOutput& out);
/// Reads an `ExampleOutput` from its postcard form; fails with the
/// "Failed to deserialize ..." text of the typed decoders.
[[nodiscard]] std::expected<core::schema::ExampleOutput, std::string> decode_output(
    std::span<const std::uint8_t> payload);

/// The handler factory of the row `example`; never fails.
[[nodiscard]] SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                                             hub::DependencyValues values);

}  // namespace kivo::sdk::families::example
