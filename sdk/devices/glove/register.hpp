#pragma once

/// Installs the glove pipeline into the hub's glove table.
namespace kivo::sdk::devices::glove {

/// Fills the glove rows' handler slots with the pipeline's factories.
/// Idempotent and thread-safe; the SDK manager calls it when it is made,
/// before any glove registers. Each pipeline part adds its rows here.
void register_glove_handlers();

}  // namespace kivo::sdk::devices::glove
