/*
 * Runs one glove calibration as a coroutine. It settles which user owns the result, takes a
 * per-device lock, raises the pose stream to full rate, collects frames pose by pose, passes them
 * to the calibration library on a blocking thread and publishes the resulting URDF as that user's
 * hand model. A failure that ends the run goes out through calibrate_error, while the destructors
 * of the locals unwind whatever was set up so far. The parameter store is the shared state: it
 * supplies the user and the rate divider and receives the new model. The order matters, because
 * nothing is written until the user and cancellation checks have passed.
 */
#include "sdk/families/glove/calibrate/entry.hpp"

#include <array>
#include <utility>

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "core/payload/json_writer.hpp"
#include "sdk/executor/device_operation_lock.hpp"
#include "sdk/families/glove/calibrate/errors.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/handlers/emf_poses.hpp"
#include "sdk/families/glove/params.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/user/paths.hpp"
#include "sdk/user/registry.hpp"
#include "sdk/user/user_operations.hpp"
#include "telvar/api/calibrate.hpp"

namespace kivo::sdk::families::glove::calibrate {

namespace {

constexpr std::string_view kTarget = "kivo_sdk::execute::executors::calibrate::entry";
// Names both the device lock and the finished outcome, so changing it also changes which runs
// exclude each other.
constexpr std::string_view kOperation = "calibrate";
constexpr std::string_view kDividerPath = "algorithms.emf_poses.rate_divider";
// Stored parameters that publish_hand_model removes after a successful run.
constexpr std::array<std::string_view, 5> kLegacyParams{
    "calibration.hand_profile", "calibration.hand_model_paths.kivohand",
    "calibration.hand_model_paths.kivohand2", "calibration.hand_model_paths.hand_1",
    "calibration.hand_model_paths.hand_2"};

/// Puts the divider back to its value from before the run when it goes.
class RateDividerGuard {
 public:
  RateDividerGuard(std::shared_ptr<SdkParamStore> store, ParamValue previous)
      : store_(std::move(store)), previous_(std::move(previous)) {}
  // Two copies would each restore the divider. Declaring these also leaves the class without move
  // operations, so an optional has to build the guard in place.
  RateDividerGuard(const RateDividerGuard&) = delete;
  RateDividerGuard& operator=(const RateDividerGuard&) = delete;
  ~RateDividerGuard() { restore(); }

  // May be called early and again by the destructor. Moving the store out first leaves store_
  // null, so a second call returns at once and cannot overwrite a divider set in between. A failed
  // set is only logged, since a destructor has no caller to report to.
  void restore() {
    if (!store_) return;
    auto store = std::move(store_);
    store_.reset();
    if (auto done = store->set(kDividerPath, std::move(previous_)); !done) {
      KIVO_ERROR(kTarget, "[calibrate] failed to restore emf_poses rate divider: {}",
                 done.error().message());
    }
  }

 private:
  std::shared_ptr<SdkParamStore> store_;
  ParamValue previous_;
};

// Adds no comma; the caller places the separators.
void append_key(std::string& out, std::string_view key) {
  core::payload::append_json_string(out, key);
  out += ':';
}

/// Keys ascending; absent optional user fields left out.
std::string summary_json(const std::string& urdf_path, const PoseFrames& frames,
                         const std::string& hand_side, const UserInfo& user) {
  using core::payload::append_json_string;
  // The key order comes only from the order of these statements, so a new key has to be inserted
  // at its sorted place.
  std::string out = "{";
  append_key(out, "calibrated_urdf");
  append_json_string(out, urdf_path);
  out += ',';
  append_key(out, "frames_per_pose");
  out += '{';
  // The comma goes before each entry except the first. Poses "a" with 30 frames and "b" with 25
  // give {"a":30,"b":25}, and an empty map gives {}.
  bool first = true;
  for (const auto& [name, list] : frames) {  // std::map: byte order
    if (!first) out += ',';
    first = false;
    append_key(out, name);
    out += std::to_string(list.size());
  }
  out += "},";
  append_key(out, "hand_side");
  append_json_string(out, hand_side);
  out += ',';
  append_key(out, "poses_collected");
  out += std::to_string(frames.size());
  out += ',';
  append_key(out, "sdk_user");
  out += '{';
  append_key(out, "created_at");
  append_json_string(out, user.created_at);
  // An optional field brings its own leading comma, which works because created_at has already
  // been written; when the field is absent, no stray comma remains.
  if (user.description) {
    out += ',';
    append_key(out, "description");
    append_json_string(out, *user.description);
  }
  out += ',';
  append_key(out, "display_name");
  append_json_string(out, user.display_name);
  if (user.external_id) {
    out += ',';
    append_key(out, "external_id");
    append_json_string(out, *user.external_id);
  }
  out += ',';
  append_key(out, "is_default");
  out += user.is_default ? "true" : "false";
  out += ',';
  append_key(out, "updated_at");
  append_json_string(out, user.updated_at);
  out += ',';
  append_key(out, "user_id");
  append_json_string(out, user.user_id);
  out += "}}";
  return out;
}

/// The run's user: named, found in the registry and not the default user.
SdkResult<std::pair<std::string, UserInfo>> calibrating_user(const SdkParamStore& store) {
  auto user_id = store.current_user_id();
  if (!user_id) {
    return std::unexpected(calibrate_error(failure::NoUserId{user_id.error().message()}));
  }
  auto found = UserRegistry::find_user(*user_id);
  if (!found) {
    return std::unexpected(calibrate_error(failure::UserNotFound{found.error().message()}));
  }
  // Results are stored per user profile, so the default user is refused. An empty id gets the same
  // error even if the registry finds an entry for it.
  if (found->is_default || user_id->empty()) {
    return std::unexpected(calibrate_error(failure::DefaultUser{}));
  }
  return std::pair{std::move(*user_id), std::move(*found)};
}

/// Forces full-rate poses while collecting; the guard, when the old divider
/// was read, puts it back.
std::optional<RateDividerGuard> force_full_rate(const std::shared_ptr<SdkParamStore>& store) {
  const auto divider = families::glove::handlers::emf_poses::rate_divider(*store);
  // At 1 the stream already runs at full rate, so nothing is changed and no guard is needed.
  if (divider == 1) return std::nullopt;
  KIVO_INFO(kTarget, "[calibrate] forcing emf_poses rate divider {} -> 1 for collection", divider);
  // Has to be read before the set below, or the guard would record the forced 1 as the old value.
  auto previous = store->get(kDividerPath);
  // Not fatal: the run goes on and collects at the rate already in effect.
  if (auto forced = store->set(kDividerPath, ParamValue(1)); !forced) {
    KIVO_ERROR(kTarget, "[calibrate] failed to force full-rate emf_poses: {}",
               forced.error().message());
    return std::nullopt;
  }
  if (!previous) return std::nullopt;
  // The guard can be neither copied nor moved, so it is constructed inside the optional, and
  // returning that temporary directly puts it in the caller's variable.
  return std::optional<RateDividerGuard>(std::in_place, store, std::move(*previous));
}

/// The deprecated "hand_profile" parameter: refused unless a known profile,
/// then ignored with a warning.
SdkResult<void> check_hand_profile(const executor::ExecuteContext& ctx) {
  auto it = ctx.params.find("hand_profile");
  if (it == ctx.params.end()) return {};
  const auto profile = it->second.as_text();
  if (!profile) return std::unexpected(calibrate_error(failure::HandProfileNotText{}));
  // Only the comparison and the warning use the trimmed text: " kivohand " is accepted, while a
  // refused value is reported exactly as the caller sent it.
  const std::string_view trimmed = base::trim_unicode_whitespace(*profile);
  if (trimmed != "kivohand" && trimmed != "kivohand2") {
    return std::unexpected(calibrate_error(failure::InvalidHandProfile{std::string(*profile)}));
  }
  KIVO_WARN(kTarget,
            "[calibrate] hand_profile=\"{}\" is deprecated and ignored: the profile dimension "
            "was removed and calibration now always produces one hand model per side using the "
            "canonical baseline. Remove this parameter from your call.",
            trimmed);
  return {};
}

/// The poses to collect: the library's required ones (or the options'),
/// each of which must be one the SDK defines.
SdkResult<std::vector<const CalibrationPose*>> poses_to_collect(const CalibrateOptions& options) {
  // Owns the names. required_views and missing hold views into these strings, so the vector must
  // stay unchanged while they are in use.
  std::vector<std::string> required;
  if (options.required_poses) {
    required = *options.required_poses;
  } else {
    for (const auto& p : telvar::required_poses()) required.emplace_back(p.key);
  }
  const std::vector<std::string_view> required_views(required.begin(), required.end());
  auto poses = select_poses(required_views);
  std::vector<std::string_view> missing;
  for (const auto name : required_views) {
    // Checks the selection against the request by name. If "a" and "b" are required and only "a"
    // was selected, missing holds "b" and the whole run is refused before any collection starts.
    if (std::ranges::none_of(poses, [&](const CalibrationPose* p) { return p->name == name; })) {
      missing.push_back(name);
    }
  }
  if (!missing.empty()) {
    return std::unexpected(calibrate_error(failure::PosesUndefined{executor::quoted_list(missing)}));
  }
  KIVO_INFO(kTarget, "[calibrate] Will collect {} poses (telvar required: {})", poses.size(),
            executor::quoted_list(required_views));
  return poses;
}

/// The device's "hand_side" text and the side it names.
struct HandSide {
  std::string text;
  Handedness side = Handedness::Left;
};

asio::awaitable<SdkResult<HandSide>> read_hand_side(Device device) {
  // The device handle is captured by value, so the blocking thread does not depend on this
  // coroutine's frame.
  auto pending = base::spawn_blocking([device]() { return device.get<std::string>("hand_side"); });
  auto read = co_await std::move(pending);
  // Two layers can fail: the outer result is the worker's, the inner one the device's answer. Both
  // become HandSideUnreadable, with the message taken from the layer that failed.
  if (!read || !*read) {
    std::string cause = read ? read->error().message() : read.error().message();
    co_return std::unexpected(calibrate_error(failure::HandSideUnreadable{std::move(cause)}));
  }
  HandSide out{std::move(**read)};
  // The match is exact, so "Right" or an empty text ends as UnknownHandSide. "left" needs no
  // branch because side starts as Left.
  if (out.text == "right") {
    out.side = Handedness::Right;
  } else if (out.text != "left") {
    co_return std::unexpected(calibrate_error(failure::UnknownHandSide{out.text}));
  }
  co_return out;
}

/// Writes the calibrated model as the user's hand model; a custom model of
/// the user's own keeps priority over it. Drops the legacy profile
/// parameters. The written file's path.
SdkResult<std::string> publish_hand_model(SdkParamStore& store, const std::string& user_id,
                                          Handedness side, const std::string& urdf) {
  // The file comes first: if writing it fails, the run ends with the parameters untouched.
  auto written = user::write_user_hand_model(user_id, side, urdf);
  if (!written) {
    return std::unexpected(calibrate_error(failure::PublishFailed{written.error().message()}));
  }
  bool custom = false;
  // A model counts as custom only when the path parameter holds a non-empty string that is neither
  // SDK-managed nor staged for this user. An unset, empty or non-string path leaves custom false.
  if (auto path = store.get_checked(kHandModelPathKey)) {
    if (const std::string* text = path->as_string(); text && !text->empty()) {
      custom = !user::is_sdk_managed_hand_model(user_id, *text) &&
               !user::is_staged_hand_model_file(user_id, *text);
    }
  }
  if (!custom) {
    // Skipped for a custom model so that the new content does not displace it. A failure only
    // warns, as the model file has already been written.
    if (auto set = store.set("hand_model_content", ParamValue(urdf)); !set) {
      KIVO_WARN(kTarget, "[calibrate] failed to set hand_model_content: {}", set.error().message());
    }
  }

  bool removed = false;
  // remove stands on the left of || so that it runs for every key; with the operands swapped, the
  // first successful removal would short-circuit the rest.
  for (const auto key : kLegacyParams) removed = store.remove(key) || removed;
  if (removed) {
    // Saves only when something was removed. A failed save does not undo the publication.
    if (auto saved = store.save(user_id); !saved) {
      KIVO_WARN(kTarget, "[calibrate] failed to persist legacy IK param cleanup: {}",
                saved.error().message());
    } else {
      KIVO_INFO(kTarget, "[calibrate] removed legacy hand profile params from user params.");
    }
  }
  return written->string();
}

// Both parameters are taken by value and so live in the coroutine frame across every suspension.
// The clock is only pointed to, which is why it has to outlive the run.
executor::ExecuteTask calibrate(executor::ExecuteContext ctx, CalibrateOptions options) {
  const CollectorClock& clock = options.clock ? *options.clock : SystemCollectorClock::instance();
  const auto store = ctx.device.param_store();
  KIVO_INFO(kTarget, "[calibrate] Starting calibration pipeline");

  auto calibrating = calibrating_user(*store);
  if (!calibrating) co_return std::unexpected(std::move(calibrating.error()));
  // Released last of all.
  const std::string user_id = std::move(calibrating->first);
  const UserInfo user = std::move(calibrating->second);

  // One run per glove at a time: two would force and put back the same
  // divider under each other, and store two results for one wearer.
  const auto running =
      executor::DeviceOperationLock::try_take(std::string(kOperation), ctx.device.sn());
  if (!running) {
    co_return std::unexpected(calibrate_error(failure::AlreadyRunning{ctx.device.label()}));
  }

  std::optional<RateDividerGuard> divider_guard = force_full_rate(store);

  auto subscribed = ctx.device.subscribe<core::schema::EmfPoseArray>("emf_poses");
  if (!subscribed) {
    KIVO_ERROR(kTarget, "[calibrate] Failed to subscribe to emf_poses: {}",
               subscribed.error().message());
    co_return std::unexpected(
        calibrate_error(failure::SubscribeFailed{subscribed.error().message()}));
  }
  // Released before the divider guard.
  EmfSubscription sub = std::move(*subscribed);

  bool skip_constraints = false;
  if (auto it = ctx.params.find("skip_constraints"); it != ctx.params.end()) {
    // A value that is not a boolean counts as false, so the constraints stay in force.
    skip_constraints = it->second.as_bool().value_or(false);
  }
  if (auto profile = check_hand_profile(ctx); !profile) {
    co_return std::unexpected(std::move(profile.error()));
  }
  auto poses = poses_to_collect(options);
  if (!poses) co_return std::unexpected(std::move(poses.error()));

  auto hand_side = co_await read_hand_side(ctx.device);
  if (!hand_side) co_return std::unexpected(std::move(hand_side.error()));
  const Handedness side = hand_side->side;
  const bool mirror_y = side == Handedness::Left;
  KIVO_INFO(kTarget, "[calibrate] hand_side={}, handedness={}, mirror_y={}", hand_side->text,
            side == Handedness::Left ? "Left" : "Right", mirror_y);

  PoseFrames frames;
  {
    // One detector is handed to every pose in turn rather than being built anew for each.
    StabilityDetector stability = stability_detector();
    for (std::size_t i = 0; i < poses->size(); ++i) {
      const CalibrationPose& pose = *(*poses)[i];
      auto got = co_await collect_one_pose(PoseCollection{pose, i, poses->size(), sub, stability,
                                                          ctx, skip_constraints, side, clock});
      if (!got) co_return std::unexpected(std::move(got.error()));
      // Keyed by name, so a repeated pose name would replace the earlier frames and count once in
      // the summary.
      frames.insert_or_assign(std::string(pose.name), std::move(*got));
    }
  }
  // Restored here rather than at scope exit, so the stream does not stay at full rate while the
  // library computes. On an early return the destructor does it instead.
  if (divider_guard) divider_guard->restore();
  KIVO_INFO(kTarget, "[calibrate] Collection complete: {} poses", frames.size());

  // Collection takes time, and the user may have been switched meanwhile. Stopping here keeps one
  // wearer's recording from being stored under a changed user.
  if (auto same = store->check_user_unchanged(user_id); !same) {
    co_return std::unexpected(calibrate_error(failure::UserChanged{same.error().message()}));
  }

  CalibrationLibrary library = options.library ? options.library : &library_calibrate;
  // Shared between the worker and this coroutine: the worker keeps the frames alive even if the
  // run goes away, and the summary below still reads them. Being const, they can be read from both
  // sides without a lock.
  auto input = std::make_shared<const PoseFrames>(std::move(frames));
  // Cancelling the run does not stop the library; it runs to its end.
  auto pending = base::spawn_blocking(
      [library = std::move(library), input, mirror_y]() { return library(*input, mirror_y); });
  auto calibrated = co_await std::move(pending);
  // The outer layer fails when the worker itself did, for instance through a throw; the inner one
  // below carries the library's own error.
  if (!calibrated) {
    co_return std::unexpected(
        calibrate_error(failure::LibraryPanicked{calibrated.error().message()}));
  }
  if (!*calibrated) {
    co_return std::unexpected(calibrate_error(std::move(calibrated->error())));
  }
  // A cancellation that arrived while the library was working takes effect here, before anything
  // is written, so its result is dropped.
  if (ctx.cancel.is_cancelled()) co_return std::unexpected(calibrate_error(failure::Cancelled{}));
  const std::string urdf = std::move(**calibrated);

  auto urdf_path = publish_hand_model(*store, user_id, side, urdf);
  if (!urdf_path) co_return std::unexpected(std::move(urdf_path.error()));

  // Has to follow the publication, since the mark makes online users of the model reload it.
  families::glove::mark_user_hand_urdf_updated(*hub::SubscriptionHub::global(), user_id, side);
  KIVO_INFO(kTarget, "[calibrate] published user hand model to {}; online IK resources will reload",
            *urdf_path);
  co_return executor::ExecuteOutcome{std::string(kOperation),
                           summary_json(*urdf_path, *input, hand_side->text, user)};
}

}  // namespace

// Empty options select the system clock, library_calibrate and the poses the library requires.
executor::ExecuteTask run(executor::ExecuteContext context) { return calibrate(std::move(context), {}); }

executor::ExecutorFactory factory() { return executor::ExecutorFactory(&run); }

executor::ExecuteTask run_with(executor::ExecuteContext context, CalibrateOptions options) {
  return calibrate(std::move(context), std::move(options));
}

// Copies the SDK's frames into the library's own types, keeping pose names and frame order, then
// returns the URDF text. The input is left untouched because the caller still needs it for the
// summary.
LibraryResult library_calibrate(const PoseFrames& frames, bool mirror_y) {
  telvar::PoseRecording recording;
  for (const auto& [name, list] : frames) {
    // Creates the entry even when the list is empty, so the library sees each pose name in the
    // input.
    auto& out = recording[name];
    out.reserve(list.size());
    for (const auto& f : list) {
      telvar::EmfPoseFrame frame;
      frame.header = {f.header.seq, f.header.timestamp_us, f.header.frame_id};
      for (const auto& p : f.poses) {
        const auto& q = p.pose.orientation;
        // The quaternion is passed in x, y, z, w order, with the scalar part last; another order
        // would describe a different rotation.
        frame.poses.push_back(
            telvar::api::FingerPose{p.pose.position, {q.x, q.y, q.z, q.w}, p.confidence});
      }
      out.push_back(std::move(frame));
    }
  }
  auto result = telvar::api::calibrate(std::move(recording), mirror_y, false);
  if (!result) return std::unexpected(failure::LibraryFailed{result.error().message()});
  return std::string(result->urdf_xml());
}

}  // namespace kivo::sdk::families::glove::calibrate
