#pragma once

#include <memory>
#include <string>

#include "sdk/params/param_store.hpp"

/// Hand model texts of the glove pipeline: URDFs in the wrist-base form
/// (root link "wrist"), shared read-only.
namespace kivo::sdk::devices::glove {

/// A hand model as the pipeline keeps it, also in a parameter store's cache.
struct HandModelText final : CachedHandModel {
  explicit HandModelText(std::string t) : text(std::move(t)) {}
  const std::string text;
};

/// The built-in model of a side: the calibration library's URDF of its
/// default hand, the transmitter placed where the glove of that side
/// carries it (mirrored for the left hand). Made once per process at first
/// use; the joint-angle, static-transform and offline paths share it.
/// Throws `std::logic_error` should the built-in data not make a URDF.
std::shared_ptr<const HandModelText> builtin_hand_model(bool right);

}  // namespace kivo::sdk::devices::glove
