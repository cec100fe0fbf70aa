/*
 * Adapts a flat array of floats to the optimizer's 3-D keypoints and hands its angles or error
 * back unchanged. Frames go in time order, since the optimizer keeps state between steps until
 * `reset`.
 */
#include "retargeting/retargeter.hpp"

#include "retargeting/topo_optimizer.hpp"

namespace kivo::retargeting {

static_assert(kKeypointValues == kKeypointCount * 3);
static_assert(kRetargetJoints == kJointCount);

Retargeter::Retargeter(std::unique_ptr<TopoOptimizer> optimizer)
    : optimizer_(std::move(optimizer)) {}
// Defaulted here, where `TopoOptimizer` is complete, as `unique_ptr` needs that to delete it; a
// moved-from object holds null and cannot step.
Retargeter::Retargeter(Retargeter&&) noexcept = default;
Retargeter& Retargeter::operator=(Retargeter&&) noexcept = default;
Retargeter::~Retargeter() = default;

std::expected<Retargeter, RetargetError> Retargeter::build_builtin(HandModel model, HandSide side) {
  auto built = TopoOptimizer::build_builtin(model, side);
  if (!built) return std::unexpected(std::move(built.error()));
  return Retargeter(std::make_unique<TopoOptimizer>(std::move(*built)));
}

std::expected<std::array<float, kRetargetJoints>, RetargetError> Retargeter::step(
    std::span<const float, kKeypointValues> keypoints) {
  Keypoints frame;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] = {keypoints[3 * i], keypoints[3 * i + 1], keypoints[3 * i + 2]};
  }
  return optimizer_->step(frame);
}

void Retargeter::reset() { optimizer_->reset(); }

}  // namespace kivo::retargeting
