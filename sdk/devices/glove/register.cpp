#include "sdk/devices/glove/register.hpp"

#include "sdk/hub/descriptors.hpp"

namespace kivo::sdk::devices::glove {

void register_glove_handlers() {
  // Each part of the pipeline installs its rows' factories here.
}

}  // namespace kivo::sdk::devices::glove
