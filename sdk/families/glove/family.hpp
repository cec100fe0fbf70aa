#pragma once

#include "sdk/families/family.hpp"

/// The sensing data glove: its parameters, its upgrade and the streams its
/// handler pipeline computes.
namespace kivo::sdk::families::glove {

/// The glove family of the registry.
extern const Family kFamily;

/// Fills the glove rows' handler slots with the pipeline's factories.
/// Idempotent and thread-safe; installing the families calls it before any
/// glove registers. Each pipeline part adds its rows here.
void register_glove_handlers();

}  // namespace kivo::sdk::families::glove
