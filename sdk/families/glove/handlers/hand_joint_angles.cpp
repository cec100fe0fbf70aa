/*
 * Turns EMF pose frames into joint angles by inverse kinematics, on a hand model that may change
 * while the handler runs. spawn builds the first solver and hands it to JointAngles, whose step
 * the handler loop calls for each pose frame. Before solving, the step compares the store's model
 * generation with the one its solver came from and rebuilds on a difference. A failed solve drops
 * only its own frame.
 */
#include "sdk/families/glove/handlers/hand_joint_angles.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "sdk/algorithms/hand_ik_solver.hpp"
#include "sdk/algorithms/hand_solver.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/handlers/hand_model_source.hpp"
#include "sdk/families/glove/handlers/handler_loop.hpp"
#include "sdk/families/glove/handlers/shared.hpp"
#include "sdk/families/glove/handlers/values.hpp"

namespace kivo::sdk::families::glove::handlers::hand_joint_angles {
namespace {

using algorithms::hand_solver::HandSolver;

constexpr HandlerTexts kTexts{kTarget, "hand_joint_angles handler lagged {} messages",
                              "hand_joint_angles handler: source closed",
                              "hand_joint_angles: failed to deserialize EmfPoseArray: {}"};

class JointAngles {
 public:
  JointAngles(HandSolver solver, std::uint64_t generation, bool right,
              std::shared_ptr<SdkParamStore> store)
      : solver_(std::make_unique<HandSolver>(std::move(solver))),
        model_generation_(generation),
        right_(right),
        sn_(store->device_sn()),
        store_(std::move(store)) {}

  std::optional<JointAnglesValue> step(const core::schema::EmfPoseArray& poses) {
    reload_if_changed();
    const auto started = std::chrono::steady_clock::now();
    auto out = algorithms::hand_ik_solver::solve(*solver_, poses);
    if (!out) {
      KIVO_WARN(kTarget, "hand_joint_angles: {}", out.error().message());
      return std::nullopt;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // The cast drops the fraction, so 10.9 ms counts as 10 and stays silent; 11 ms is the shortest
    // time reported.
    if (took.count() > 10) KIVO_DEBUG(kTarget, "hand_joint_angles: IK solve took {}ms", took.count());
    // The forward kinematics travels with the angles to the handlers after this one.
    return JointAnglesValue{std::move(*out)};
  }

 private:
  void reload_if_changed() {
    const std::uint64_t g = hand_models(*store_).generation();
    // Skipping a generation that failed keeps a bad model from being rebuilt and warned about on
    // each frame. With a solver from generation 3 and a failed 4, frames use the old solver until
    // the number becomes 5.
    if (g == model_generation_ || g == failed_generation_) return;
    auto model = shared::load_hand_model(*store_, right_);
    auto rebuilt = algorithms::hand_solver::build(model->text, right_);
    if (!rebuilt) {
      failed_generation_ = g;
      KIVO_WARN(kTarget,
                "hand_joint_angles: failed to reload hand model for sn={} generation={}, keeping "
                "previous model: {}",
                sn_, g, rebuilt.error().message());
      return;
    }
    // The old solver is let go only after a successful build, so until then frames can still be
    // solved with it.
    solver_ = std::make_unique<HandSolver>(std::move(*rebuilt));
    model_generation_ = g;
    failed_generation_.reset();
    KIVO_INFO(kTarget, "hand_joint_angles: reloaded hand model for sn={} generation={}", sn_, g);
  }

  std::unique_ptr<HandSolver> solver_;
  std::uint64_t model_generation_;
  std::optional<std::uint64_t> failed_generation_;
  bool right_;
  // Declared before store_, since members initialise in declaration order and device_sn() needs
  // the pointer before it is moved.
  std::string sn_;
  std::shared_ptr<SdkParamStore> store_;
};

}  // namespace

SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values) {
  return shared::guarded([&]() -> SdkResult<std::unique_ptr<hub::Handler>> {
    const bool right = shared::emf_tx_frame(shared::dep_param(values, "hand_side")).right;
    // Read before the load: a change in between leaves an older number here, and the first step
    // reloads.
    const std::uint64_t generation = hand_models(*store).generation();
    auto model = shared::load_hand_model(*store, right);
    auto solver = algorithms::hand_solver::build(model->text, right);
    if (!solver) return std::unexpected(std::move(solver.error()));
    JointAngles handler(std::move(*solver), generation, right, std::move(store));
    return make_handler<core::schema::EmfPoseArray>({kTexts}, std::move(handler));
  });
}

}  // namespace kivo::sdk::families::glove::handlers::hand_joint_angles
