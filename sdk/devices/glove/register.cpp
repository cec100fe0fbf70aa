#include "sdk/devices/glove/register.hpp"

#include "sdk/devices/glove/handlers/emf_poses.hpp"
#include "sdk/hub/descriptors.hpp"

namespace kivo::sdk::devices::glove {

void register_glove_handlers() {
  // Each part of the pipeline installs its rows' factories here.
  (void)hub::install_handler(hub::kKindGlove, "emf_poses", &handlers::emf_poses::spawn);
}

}  // namespace kivo::sdk::devices::glove
