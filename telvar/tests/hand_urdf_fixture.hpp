#pragma once

#include <string>
#include <string_view>

#include "telvar/algo/hand_model.hpp"

/// Hand URDFs written from a parametric model, for tests and benchmarks.
namespace kivo::telvar::fixture {

/// A plausible right hand (mm, rad) with a tilted transmitter and tilted
/// receiver coils, so that every transform of the chain matters.
algo::HandModel hand_model();

/// Transmitter-base URDF (root `emf_tx`) of `model`: the calibrated-URDF
/// template patched with the model, under `robot_name` (geometry unmirrored).
std::string tx_base_urdf(const algo::HandModel& model, std::string_view robot_name = "right_hand");

/// The same rerooted to the wrist-base form the IK API takes.
std::string wrist_base_urdf(const algo::HandModel& model,
                            std::string_view robot_name = "right_hand");

}  // namespace kivo::telvar::fixture
