#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/families/glove/hand_model.hpp"
#include "sdk/params/param_store.hpp"

/// Which hand model a glove uses: the default user always the built-in one;
/// a named user the file `calibration.hand_model_path` names, else the
/// user's own calibrated model of the side, else the built-in one. Messages
/// go to the `shared` handler target.
namespace kivo::sdk::families::glove::handlers::shared {

/// A model file that was found and read.
struct HandModelFile {
  std::string text;
  std::filesystem::path path;
};

/// Finds and reads the model file of a side, or none (use the built-in
/// model). `label` starts every message ("online" when none); with
/// `write_content` the text read becomes the runtime parameter
/// `hand_model_content`. Never fails: every problem is a warning and none.
std::optional<HandModelFile> resolve_hand_model_path(SdkParamStore& store, bool right,
                                                     std::optional<std::string_view> label,
                                                     bool write_content);

/// The model of a side from the store's cache, resolving and filling the
/// cache when it is empty; the built-in model when no file applies (then
/// also published as `hand_model_content`). Never fails.
std::shared_ptr<const HandModelText> load_hand_model(SdkParamStore& store, bool right);

}  // namespace kivo::sdk::families::glove::handlers::shared
