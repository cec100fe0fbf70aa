#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "sdk/algorithms/contact_baseline.hpp"
#include "sdk/hub/handler.hpp"

/// The glove's `tactile_binary` resource: per taxel 1.0 contact, 0.0 none,
/// -1.0 invalid, from the residual handler's newest contact scores against
/// the calibration's thresholds, confirmed by the 3 x 3 neighbourhood and by
/// two frames in a row.
namespace kivo::sdk::devices::glove::handlers::tactile_binary {

inline constexpr std::string_view kTarget =
    "kivo_sdk::devices::kivo_glove::handlers::tactile_binary";

/// The factory of the `tactile_binary` row.
SdkResult<hub::HubReceiver> spawn(hub::HubReceiver upstream, std::shared_ptr<SdkParamStore> store,
                                  hub::DependencyValues values, base::Runtime& runtime);

/// The calibration of the model in `dir` (the binary handler needs no
/// weights); an unusable one is reported under this handler's target.
algorithms::contact_baseline::Loaded<algorithms::contact_baseline::ContactCalibration>
load_calibration(const std::optional<algorithms::contact_baseline::fs::path>& dir,
                 std::string_view sn);

}  // namespace kivo::sdk::devices::glove::handlers::tactile_binary
