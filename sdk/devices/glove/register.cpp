/*
 * Tells the hub which factory function builds each glove resource, keyed by device kind and row
 * name. Only function addresses are handed over, so no handler starts here.
 */
#include "sdk/devices/glove/register.hpp"

#include <string>

#include "sdk/devices/glove/handlers/emf_poses.hpp"
#include "sdk/devices/glove/handlers/fk_readers.hpp"
#include "sdk/devices/glove/handlers/hand_joint_angles.hpp"
#include "sdk/devices/glove/handlers/imu_fusion.hpp"
#include "sdk/devices/glove/handlers/tf.hpp"
#include "sdk/devices/glove/handlers/tf_static.hpp"
#include "sdk/devices/glove/handlers/tactile_binary.hpp"
#include "sdk/devices/glove/handlers/tactile_point_cloud.hpp"
#include "sdk/devices/glove/handlers/tactile_residual.hpp"
#include "sdk/devices/glove/handlers/tactile_zones_cache.hpp"
#include "sdk/hub/descriptors.hpp"

namespace kivo::sdk::devices::glove {

// The factories are all passed to the same install_handler, which is why each spawn takes
// upstream, store, values and runtime, even where it ignores one of them. The results are
// discarded, so the caller gets no sign of the outcome.
void register_glove_handlers() {
  // Each part of the pipeline installs its rows' factories here.
  using hub::install_handler;
  using hub::kKindGlove;
  (void)install_handler(kKindGlove, "emf_poses", &handlers::emf_poses::spawn);
  (void)install_handler(kKindGlove, "hand_joint_angles", &handlers::hand_joint_angles::spawn);
  (void)install_handler(kKindGlove, "hand_skeleton", &handlers::hand_skeleton::spawn);
  (void)install_handler(kKindGlove, "tip_poses", &handlers::tip_poses::spawn);
  // Every IMU part gets a row of its own, named by the prefix plus the part, but all of them share
  // one factory.
  for (const auto part : handlers::imu_fusion::kParts) {
    (void)install_handler(kKindGlove, "imu_data/" + std::string(part), &handlers::imu_fusion::spawn);
  }
  (void)install_handler(kKindGlove, "tf_static", &handlers::tf_static::spawn);
  (void)install_handler(kKindGlove, "tf", &handlers::tf::spawn);
  (void)install_handler(kKindGlove, "tactile_zones_cache", &handlers::tactile_zones_cache::spawn);
  (void)install_handler(kKindGlove, "tactile_point_cloud", &handlers::tactile_point_cloud::spawn);
  (void)install_handler(kKindGlove, "tactile_residual", &handlers::tactile_residual::spawn);
  (void)install_handler(kKindGlove, "tactile_binary", &handlers::tactile_binary::spawn);
}

}  // namespace kivo::sdk::devices::glove
