/*
 * Publishes two transforms from the wrist frame, to the EMF transmitter and to the palm IMU, on a
 * timer. `spawn_every` loads the hand model once and fails if it cannot be parsed;
 * `TimerHandler::start` then spawns the `run` coroutine. On its ticks `run` lets
 * `StaticTransforms` reload a changed model, builds a record and publishes it. The handler only
 * holds the state, while the coroutine reads and writes it.
 */
#include "sdk/families/glove/handlers/tf_static.hpp"

#include <exception>
#include <optional>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "sdk/algorithms/hand_ik_solver.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/handlers/hand_model_source.hpp"
#include "sdk/families/glove/handlers/shared.hpp"

namespace kivo::sdk::families::glove::handlers::tf_static {
namespace {

using algorithms::hand_ik_solver::WristToEmfTx;
using core::schema::FrameTransform;
using core::schema::FrameTransforms;
using core::schema::Quaternion;

// Both are in (x, y, z, w) order. The right IMU has a quarter turn about x; the left has a half
// turn about the axis midway between y and z, which swaps y and z and reverses x.
constexpr Quaternion<float> kRightRotation{0.70710677F, 0.0F, 0.0F, 0.70710677F};
constexpr Quaternion<float> kLeftRotation{0.0F, 0.70710677F, 0.70710677F, 0.0F};

SdkResult<WristToEmfTx> wrist_to_emf_tx(SdkParamStore& store, bool right) {
  return algorithms::hand_ik_solver::from_urdf(shared::load_hand_model(store, right)->text);
}

// Microseconds since the UNIX epoch; 0 for a clock set before it.
std::uint64_t wall_clock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

struct StaticTransforms {
  std::shared_ptr<SdkParamStore> store;
  bool right = false;
  std::string emf_tx_frame;
  std::string palm_imu_frame;
  WristToEmfTx transform;
  std::uint64_t model_generation = 0;
  // The generation last refused, so that a broken model is parsed and logged once and not on every
  // tick. With 3 loaded and 4 broken, ticks at 4 return early and keep the model of 3; 5 is tried
  // afresh.
  std::optional<std::uint64_t> failed_generation;

  void reload_if_changed() {
    // Read before the model is loaded: if the source moves on during the load, the number stored
    // is the older one and the next tick loads again. Read afterwards, that change could be
    // missed.
    const std::uint64_t g = hand_models(*store).generation();
    if (g == model_generation || g == failed_generation) return;
    auto next = wrist_to_emf_tx(*store, right);
    if (!next) {
      failed_generation = g;
      KIVO_WARN(kTarget,
                "tf_static: failed to reload hand model for sn={} generation={}, keeping previous "
                "model: {}",
                store->device_sn(), g, next.error().message());
      return;
    }
    transform = *next;
    model_generation = g;
    failed_generation.reset();
    KIVO_INFO(kTarget, "tf_static: reloaded hand model for sn={} generation={}", store->device_sn(), g);
  }

  FrameTransforms record() const {
    const std::uint64_t t = wall_clock_us();
    const std::string wrist(shared::wrist_frame_of(right));
    FrameTransforms out;
    out.transforms.push_back(
        FrameTransform{t, wrist, emf_tx_frame, transform.translation, transform.rotation});
    // The IMU shares the transmitter's position.
    out.transforms.push_back(FrameTransform{t, wrist, palm_imu_frame, transform.translation,
                                            right ? kRightRotation : kLeftRotation});
    return out;
  }
};

// Ticks at once, then every `period` after the previous deadline: ticks that
// fell behind fire back to back until the schedule is caught up.
asio::awaitable<void> run(std::shared_ptr<StaticTransforms> state,
                          std::chrono::steady_clock::duration period,
                          std::shared_ptr<hub::HandlerOutput> output) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first deadline is already due, which gives the record at once. The steady clock keeps the
  // schedule free of wall clock changes.
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    deadline += period;
    FrameTransforms record;
    // A model that fails to parse comes back as an error value and the loop goes on. An exception
    // is logged and ends the coroutine, so this run publishes nothing more.
    try {
      state->reload_if_changed();
      record = state->record();
    } catch (const std::exception& e) {
      KIVO_ERROR(kTarget, "handler stopped by an internal error: {}", e.what());
      co_return;
    }
    output->publish(hub::HubFrame::of(std::move(record)));
  }
}

/// Driven by its own timer, not by an input.
class TimerHandler final : public hub::Handler {
 public:
  TimerHandler(StaticTransforms state, std::chrono::steady_clock::duration period)
      : state_(std::make_shared<StaticTransforms>(std::move(state))), period_(period) {}
  ~TimerHandler() override { task_.abort(); }

  void on_value(std::size_t, const hub::HubFrame&, hub::HandlerOutput&) override {}
  // Nothing comes on an input: its end ends nothing.
  bool on_closed(std::size_t) override { return false; }
  void start(std::shared_ptr<hub::HandlerOutput> out, base::Runtime& runtime) override {
    task_ = runtime.spawn(run(state_, period_, std::move(out)));
  }
  void stop() override { task_.abort(); }

 private:
  // Shared with the coroutine, which holds its own reference and so does not need the handler to
  // outlive it.
  std::shared_ptr<StaticTransforms> state_;
  std::chrono::steady_clock::duration period_;
  base::TaskHandle task_;
};

}  // namespace

SdkResult<std::unique_ptr<hub::Handler>> spawn_every(std::chrono::steady_clock::duration period,
                                                     std::shared_ptr<SdkParamStore> store,
                                                     hub::DependencyValues values) {
  return shared::guarded([&]() -> SdkResult<std::unique_ptr<hub::Handler>> {
    const auto hand_side = shared::dep_param(values, "hand_side");
    StaticTransforms state;
    state.right = shared::emf_tx_frame(hand_side).right;
    state.emf_tx_frame = std::string(shared::tf_static_emf_tx_frame(hand_side));
    state.palm_imu_frame = std::string(shared::palm_imu_frame(hand_side));
    // Taken before the first load for the same reason as in `reload_if_changed`.
    state.model_generation = hand_models(*store).generation();
    auto transform = wrist_to_emf_tx(*store, state.right);
    // There is no earlier model to fall back on here, so a parse error fails the creation.
    if (!transform) return std::unexpected(std::move(transform.error()));
    state.transform = *transform;
    // Moved last, since the calls above still use `store`.
    state.store = std::move(store);
    return std::make_unique<TimerHandler>(std::move(state), period);
  });
}

SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values) {
  return spawn_every(std::chrono::seconds(1), std::move(store), std::move(values));
}

}  // namespace kivo::sdk::families::glove::handlers::tf_static
