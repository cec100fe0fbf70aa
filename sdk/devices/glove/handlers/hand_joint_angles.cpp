/*
 * Turns each EMF pose frame into joint angles and shares the by-products with other handlers. For
 * each frame, step first swaps in a new solver if the store's hand model changed, then solves,
 * publishes tips, joints and confidences to the device's FK share, puts the angles in a
 * process-wide registry, and finally returns them for the loop to send. latest reads that registry
 * under a shared lock, and on_end removes the device's entry when the handler's task ends by
 * itself.
 */
#include "sdk/devices/glove/handlers/hand_joint_angles.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/log.hpp"
#include "sdk/algorithms/fk_snapshot_share.hpp"
#include "sdk/algorithms/hand_ik_solver.hpp"
#include "sdk/algorithms/hand_solver.hpp"
#include "sdk/devices/glove/handlers/hand_model_source.hpp"
#include "sdk/devices/glove/handlers/handler_loop.hpp"
#include "sdk/devices/glove/handlers/shared.hpp"

namespace kivo::sdk::devices::glove::handlers::hand_joint_angles {
namespace {

using algorithms::fk_snapshot_share::FkShare;
using algorithms::fk_snapshot_share::FkSnapshot;
using algorithms::hand_solver::HandSolver;
using core::schema::HandJointAngles;

constexpr HandlerTexts kTexts{kTarget, "hand_joint_angles handler lagged {} messages",
                              "hand_joint_angles handler: source closed",
                              "hand_joint_angles: failed to deserialize EmfPoseArray: {}"};

// The newest record by serial number. std::less<> lets latest search with a string_view without
// building a string, and the records are const because readers share them after the lock is
// released.
struct Latest {
  std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<const HandJointAngles>, std::less<>> by_sn;
};

Latest& latest_registry() {
  static Latest* r = new Latest;  // leaked: read until the process ends
  return *r;
}

// The loop calls step and on_end one after the other, so the solver and the generation fields need
// no lock; only the registry is guarded by one here.
class JointAngles {
 public:
  JointAngles(HandSolver solver, std::uint64_t generation, bool right,
              std::shared_ptr<SdkParamStore> store, std::shared_ptr<FkShare> share)
      : solver_(std::make_unique<HandSolver>(std::move(solver))),
        model_generation_(generation),
        right_(right),
        sn_(store->device_sn()),
        store_(std::move(store)),
        share_(std::move(share)) {}

  // A frame that fails to solve publishes and sends nothing, so the share and the registry keep
  // the values of the last good frame.
  std::optional<HandJointAngles> step(core::schema::EmfPoseArray poses) {
    reload_if_changed();
    const auto started = std::chrono::steady_clock::now();
    auto out = algorithms::hand_ik_solver::solve(*solver_, poses);
    if (!out) {
      KIVO_WARN(kTarget, "hand_joint_angles: {}", out.error().message());
      return std::nullopt;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // The cast drops fractions, so 10.9 ms counts as 10 and is not logged; 11 ms is.
    if (took.count() > 10) KIVO_DEBUG(kTarget, "hand_joint_angles: IK solve took {}ms", took.count());

    // Published before the record is sent: whoever it wakes finds data at least as new.
    auto snapshot = std::make_shared<FkSnapshot>();
    snapshot->tips = out->tips;
    snapshot->joints = out->joints;
    snapshot->timestamp_us = out->angles.header.timestamp_us;
    // The FK readers compare this seq to tell a new snapshot from one they have already sent.
    snapshot->seq = out->angles.header.seq;
    snapshot->finger_confidence = out->finger_confidence;
    algorithms::fk_snapshot_share::publish(*share_, std::move(snapshot));
    {
      Latest& r = latest_registry();
      // Copied, since the angles are still needed for the return value, and done before locking to
      // keep the time under the lock short.
      auto record = std::make_shared<const HandJointAngles>(out->angles);
      std::unique_lock lock(r.mutex);
      r.by_sn.insert_or_assign(sn_, std::move(record));
    }
    return std::move(out->angles);
  }

  void on_end() {
    Latest& r = latest_registry();
    std::unique_lock lock(r.mutex);
    // From here latest returns null for this device, while callers that already hold a record keep
    // it alive.
    if (auto it = r.by_sn.find(sn_); it != r.by_sn.end()) r.by_sn.erase(it);
  }

 private:
  void reload_if_changed() {
    // Read before the model is loaded: if the model changes during the load, the stored number is
    // already out of date and the next frame reloads.
    const std::uint64_t g = store_->hand_model_generation();
    // A generation that failed to build is not tried again on every frame. With 4 running and 5
    // broken, 5 is tried once and 4 stays in use until the store reports 6.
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
    // The old solver is replaced only once the new one has been built, so a failed reload leaves a
    // working one in place.
    solver_ = std::make_unique<HandSolver>(std::move(*rebuilt));
    model_generation_ = g;
    failed_generation_.reset();
    KIVO_INFO(kTarget, "hand_joint_angles: reloaded hand model for sn={} generation={}", sn_, g);
  }

  std::unique_ptr<HandSolver> solver_;
  std::uint64_t model_generation_;
  std::optional<std::uint64_t> failed_generation_;
  bool right_;
  // Must stay declared before store_: members are initialised in declaration order, and the
  // constructor reads the serial number from store before moving it away.
  std::string sn_;
  std::shared_ptr<SdkParamStore> store_;
  std::shared_ptr<FkShare> share_;
};

}  // namespace

std::shared_ptr<const HandJointAngles> latest(std::string_view sn) {
  Latest& r = latest_registry();
  std::shared_lock lock(r.mutex);
  auto it = r.by_sn.find(sn);
  // The pointer is copied while the lock is held, so the record survives a replacement or removal
  // right after.
  return it == r.by_sn.end() ? nullptr : it->second;
}

SdkResult<hub::HubReceiver> spawn(hub::HubReceiver upstream, std::shared_ptr<SdkParamStore> store,
                                  hub::DependencyValues values, base::Runtime& runtime) {
  return shared::guarded([&]() -> SdkResult<hub::HubReceiver> {
    const bool right = shared::emf_tx_frame(shared::dep_param(values, "hand_side")).right;
    const std::uint64_t generation = store->hand_model_generation();
    auto model = shared::load_hand_model(*store, right);
    auto solver = algorithms::hand_solver::build(model->text, right);
    // A model that does not build fails the spawn itself, before any task or channel exists.
    if (!solver) return std::unexpected(std::move(solver.error()));
    // Has to come before the next statement, which moves store away.
    auto share = algorithms::fk_snapshot_share::share_for(store->device_sn());
    JointAngles handler(std::move(*solver), generation, right, std::move(store), std::move(share));
    auto [tx, rx] = output_channel();
    spawn_handler<core::schema::EmfPoseArray>(runtime, kTexts, std::move(handler),
                                              std::move(upstream), std::move(tx));
    return std::move(rx);
  });
}

}  // namespace kivo::sdk::devices::glove::handlers::hand_joint_angles
