/*
 * Builds the default left and right hand URDFs from compiled-in data, and keeps the hand models
 * loaded for a glove. The built-in text comes from placing the transmitter in the library's model,
 * filling the template, rerooting it and, for the left hand, mirroring it. Loaded models sit in a
 * two-entry cache reached through the parameter store. A caller must read the generation before it
 * loads a model and hand both to the cache, so that a load overtaken by an invalidation is not
 * kept.
 */
#include "sdk/families/glove/hand_model.hpp"

#include <stdexcept>

#include <fmt/core.h>

#include "base/log.hpp"
#include "sdk/hub/hub.hpp"
#include "telvar/algo/geometry.hpp"
#include "telvar/algo/hand_model_json.hpp"
#include "telvar/api/urdf_edit.hpp"
#include "telvar/api/urdf_mirror.hpp"
#include "telvar/api/urdf_template.hpp"

namespace kivo::sdk::families::glove {
namespace {

using telvar::api::Triple;

/// Where a glove carries its transmitter, seen from the wrist (metres,
/// roll-pitch-yaw radians), before any mirroring.
struct TransmitterMount {
  Triple xyz;
  Triple rpy;
};

constexpr TransmitterMount kRightMount{{0.0019497655, -0.0480937577, -0.0545766063},
                                       {0.3598447724, -0.2492104507, -0.0359838458}};
// The left glove's mount as a right hand would carry it; the mirror turns it
// into (0.0069324460, 0.0510058192, -0.0567050507), (-0.2602..., -0.1474..., -0.0815...).
constexpr TransmitterMount kLeftMountUnmirrored{{0.0069324460, -0.0510058192, -0.0567050507},
                                                {0.2602074252, -0.1474555056, 0.0815365304}};

constexpr std::string_view kDeclaration = "<?xml version='1.0' encoding='utf-8'?>\n";

// Being noreturn, it lets callers dereference a result right after the failed case has been
// handled.
[[noreturn]] void fail(std::string_view what, const std::string& why) {
  throw std::logic_error(fmt::format("built-in hand URDF: {}: {}", what, why));
}

std::string make_text(bool right) {
  const TransmitterMount& mount = right ? kRightMount : kLeftMountUnmirrored;
  auto skeleton = telvar::algo::hand_json::read_skeleton(telvar::algo::hand_json::kSecondSkeletonJson);
  if (!skeleton) fail("default hand model", skeleton.error());
  telvar::algo::HandModel model = telvar::algo::hand_json::to_hand_model(*skeleton);

  // The model's `emf_tx` is the transmitter-to-wrist transform: the mount inverted.
  const telvar::algo::Vec3 xyz(mount.xyz[0], mount.xyz[1], mount.xyz[2]);
  const telvar::algo::Vec3 rpy(mount.rpy[0], mount.rpy[1], mount.rpy[2]);
  // The inverse translation is the negated position turned by the inverse rotation, so negating
  // the mount's numbers would not give it.
  const telvar::algo::Rigid inverse = telvar::algo::rigid_from_rpy(rpy, xyz).inverse();
  // Metres become millimetres: 0.05 turns into 50.
  model.emf_tx_pos = inverse.translation * 1000.0;
  model.emf_tx_rpy = telvar::algo::matrix_to_rpy(inverse.rotation);

  auto tx_base = telvar::api::patch_urdf_template(model);
  if (!tx_base) fail("template", tx_base.error().message());
  auto wrist_base = telvar::api::reroot_to_wrist_base(*tx_base);
  if (!wrist_base) fail("reroot", wrist_base.error().message());
  // Inverting the ten-decimal text twice may move a last digit: write the mount as given.
  auto pinned = telvar::api::patch_urdf(*wrist_base, {{"emf_tx_base_fixed", {mount.xyz, mount.rpy}}},
                                        {});
  if (!pinned) fail("transmitter mount", pinned.error().message());
  std::string text = std::move(*pinned);
  // Mirroring comes after the mount is written because the left mount is given unmirrored: its y
  // of about -0.051 becomes +0.051 here. In the other order the transmitter would end up on the
  // wrong side.
  if (!right) {
    auto mirrored = telvar::api::mirror::mirror_urdf_y(text);
    if (!mirrored) fail("mirror", mirrored.error());
    text = std::move(*mirrored);
  }

  // An XML declaration may stand only at the very start of a document, so it is cut off here and
  // written again ahead of the inserted comment.
  std::string body = text.starts_with(kDeclaration) ? text.substr(kDeclaration.size()) : text;
  return fmt::format(
      "{}<!--\n"
      "  Built-in {} hand of the glove pipeline, in the wrist-base form.\n"
      "  Generated in the SDK from the calibration library's default hand model and its\n"
      "  URDF template, with the transmitter where a {} glove carries it.\n"
      "-->\n"
      "{}\n",
      kDeclaration, right ? "RIGHT" : "LEFT", right ? "right" : "left", body);
}

}  // namespace

// The local statics make concurrent first calls wait for one build. If that build throws, nothing
// is stored and the next call tries again.
std::shared_ptr<const HandModelText> builtin_hand_model(bool right) {
  // Each side is built at its first use, then shared read-only for the life of the process.
  if (right) {
    static const auto model = std::make_shared<const HandModelText>(make_text(true));
    return model;
  }
  static const auto model = std::make_shared<const HandModelText>(make_text(false));
  return model;
}

namespace {

std::size_t slot(Handedness side) { return side == Handedness::Left ? 0 : 1; }

}  // namespace

void HandModels::invalidate() {
  std::unique_lock lock(mutex_);
  models_[0].reset();
  models_[1].reset();
  generation_.fetch_add(1);
}

std::shared_ptr<const HandModelText> HandModels::cached(Handedness side) const {
  std::shared_lock lock(mutex_);
  return models_[slot(side)];
}

std::shared_ptr<const HandModelText> HandModels::keep(Handedness side,
                                                      std::shared_ptr<const HandModelText> model,
                                                      std::uint64_t loaded_at_generation) {
  std::unique_lock lock(mutex_);
  auto& entry = models_[slot(side)];
  // The first model kept wins, whatever generation the caller loaded at, so callers share one
  // text. With an empty entry, a model loaded at generation 4 is not stored once an invalidation
  // has made it 5.
  if (entry) return entry;
  // A model loaded before an invalidation may be out of date; it serves this
  // caller but is not kept for others.
  if (generation_.load() == loaded_at_generation) entry = model;
  return model;
}

namespace {

std::shared_ptr<FamilyState> make_hand_models() { return std::make_shared<HandModels>(); }

}  // namespace

HandModels& hand_models(const SdkParamStore& store) {
  auto* models = dynamic_cast<HandModels*>(store.family_state(&make_hand_models).get());
  // The cast also yields null for a state of another type, which must not be returned as a
  // reference.
  if (models == nullptr) throw std::logic_error("a glove handler on another family's store");
  return *models;
}

void mark_user_hand_urdf_updated(const hub::SubscriptionHub& hub, std::string_view user_id,
                                 Handedness side) {
  for (const auto& [sn, store] : hub.param_stores()) {
    // Stores without a current user are skipped, and the loop goes on after a match because one
    // user may be current on several gloves. Both sides are dropped; `side` only goes into the
    // log.
    auto current = store->current_user();
    if (!current || *current != user_id) continue;
    store->invalidate_family_state();
    KIVO_DEBUG("kivo_sdk::subscription_hub",
               "mark_user_hand_urdf_updated: invalidated hand URDF cache (user='{}', sn='{}', "
               "slot={})",
               user_id, sn, side == Handedness::Left ? "Left" : "Right");
  }
}

}  // namespace kivo::sdk::families::glove
