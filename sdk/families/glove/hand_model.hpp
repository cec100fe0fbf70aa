#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "sdk/families/glove/params.hpp"
#include "sdk/handedness.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/params/rules.hpp"

namespace kivo::sdk::hub {
class SubscriptionHub;
}  // namespace kivo::sdk::hub

/// Hand model texts of the glove pipeline: URDFs in the wrist-base form
/// (root link "wrist"), shared read-only.
namespace kivo::sdk::families::glove {

/// A hand model as the pipeline keeps it.
struct HandModelText {
  explicit HandModelText(std::string t) : text(std::move(t)) {}
  const std::string text;
};

/// The hand models a glove's pipeline loaded, one per side, kept with the
/// glove's parameter store, and the generation its handlers compare to know
/// when to load them again.
class HandModels final : public FamilyState {
 public:
  /// Empties both sides and then raises the generation, under one lock, so
  /// that no model loaded before can be kept after.
  void invalidate() override;
  /// The custom hand model path.
  bool depends_on(std::string_view path) const override {
    return path == kHandModelPathKey;
  }
  std::uint64_t generation() const { return generation_.load(); }
  /// The model kept for a side, if any.
  std::shared_ptr<const HandModelText> cached(Handedness side) const;
  /// Keeps `model` for a side unless another thread kept one meanwhile (that
  /// one is returned instead) or the generation moved past
  /// `loaded_at_generation` (the model is then returned but not kept).
  std::shared_ptr<const HandModelText> keep(Handedness side,
                                            std::shared_ptr<const HandModelText> model,
                                            std::uint64_t loaded_at_generation);

 private:
  std::atomic<std::uint64_t> generation_{0};
  mutable std::shared_mutex mutex_;
  std::array<std::shared_ptr<const HandModelText>, 2> models_;
};

/// The hand models kept with `store`; valid as long as the store.
HandModels& hand_models(const SdkParamStore& store);

/// The user's hand model of `side` was written anew (a calibration, an
/// import): every registered store whose current user is `user_id` drops
/// its hand models.
void mark_user_hand_urdf_updated(const hub::SubscriptionHub& hub, std::string_view user_id,
                                 Handedness side);

/// The built-in model of a side: the calibration library's URDF of its
/// default hand, the transmitter placed where the glove of that side
/// carries it (mirrored for the left hand). Made once per process at first
/// use; the joint-angle, static-transform and offline paths share it.
/// Throws `std::logic_error` should the built-in data not make a URDF.
std::shared_ptr<const HandModelText> builtin_hand_model(bool right);

}  // namespace kivo::sdk::families::glove
