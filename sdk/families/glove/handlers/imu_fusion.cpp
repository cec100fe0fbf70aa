/*
 * Fills in the orientation of IMU samples by passing each one through a complementary filter and
 * publishing the result. spawn wraps a new Fusion in the common handler loop; the store and the
 * dependency values play no part.
 */
#include "sdk/families/glove/handlers/imu_fusion.hpp"

#include <optional>

#include "sdk/algorithms/imu_fusion.hpp"
#include "sdk/families/glove/handlers/handler_loop.hpp"
#include "sdk/families/glove/handlers/shared.hpp"

namespace kivo::sdk::families::glove::handlers::imu_fusion {
namespace {

using core::schema::ImuData;

constexpr HandlerTexts kTexts{kTarget, "imu_data handler: lagged {} messages",
                              "imu_data handler: source closed",
                              "imu_data handler: failed to deserialize ImuData: {}"};

struct Fusion {
  // Lives as long as the handler and carries its state from one sample to the next, so streams
  // must not share one.
  algorithms::imu_fusion::ImuComplementaryFilter filter;
  std::optional<ImuData> step(const ImuData& sample) { return filter.update(sample); }
};

}  // namespace

SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values) {
  (void)store;
  (void)values;
  return shared::guarded([&]() -> SdkResult<std::unique_ptr<hub::Handler>> {
    return make_handler<ImuData>({kTexts}, Fusion{});
  });
}

}  // namespace kivo::sdk::families::glove::handlers::imu_fusion
