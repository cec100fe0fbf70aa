/*
 * Turns each typed calibration failure into the SDK's Execute error. calibrate_error visits the
 * variant with Table, whose matching overload formats the text and picks the code, and then wraps
 * the resulting Row under the operation name "calibrate". The code and wording of a failure are
 * therefore decided in one place, and the code that raises it supplies only the details.
 */
#include "sdk/families/glove/calibrate/errors.hpp"

#include <fmt/core.h>

namespace kivo::sdk::families::glove::calibrate {
namespace {

struct Row {
  std::uint32_t code;
  std::string text;
};

/// Every failure's code and text.
struct Table {
  Row operator()(const failure::SubscribeFailed& f) const {
    return {0x4100, fmt::format("Failed to subscribe to emf_poses: {}", f.cause)};
  }
  Row operator()(const failure::PosesUndefined& f) const {
    // f.poses arrives already quoted and comma-separated, so the format adds no quotes of its own.
    return {0x4101, fmt::format("kivo_telvar::required_poses() requires poses {} that are not "
                                "defined in SDK CALIBRATION_POSES. Update CALIBRATION_POSES to "
                                "match the calibration library revision in use.",
                                f.poses)};
  }
  Row operator()(const failure::PoseTimedOut& f) const {
    // Shares its code with PosesUndefined, so only the text tells the two apart. A pose "a" with a
    // limit of 30 reads "Pose 'a' timed out after 30s".
    return {0x4101, fmt::format("Pose '{}' timed out after {}s", f.pose, f.limit_s)};
  }
  Row operator()(const failure::StreamClosed& f) const {
    return {0x4102, fmt::format("EMF data stream closed during pose '{}'", f.pose)};
  }
  Row operator()(const failure::Cancelled&) const {
    return {0x4103, "Calibration cancelled by user"};
  }
  Row operator()(const failure::NoUserId& f) const {
    return {0x4104, fmt::format("SDK user is not available: {}", f.cause)};
  }
  Row operator()(const failure::UserNotFound& f) const {
    // Worded like NoUserId; the code is what separates a missing id from an id the registry does
    // not find.
    return {0x4105, fmt::format("SDK user is not available: {}", f.cause)};
  }
  Row operator()(const failure::InvalidHandProfile& f) const {
    return {0x4106,
            fmt::format("Invalid hand_profile \"{}\"; expected kivohand or kivohand2", f.profile)};
  }
  Row operator()(const failure::HandProfileNotText&) const {
    return {0x4107, "Invalid hand_profile parameter type; expected string kivohand or kivohand2"};
  }
  Row operator()(const failure::DefaultUser&) const {
    // Also used for an empty user id, which the run treats like the default user.
    return {0x4108,
            "Default SDK user cannot run calibrate. Create a user profile first — e.g. "
            "SdkManager.create_user(\"user1\") then switch_user() — and calibrate again; "
            "calibration results are stored per user profile"};
  }
  Row operator()(const failure::AlreadyRunning& f) const {
    return {0x4109, fmt::format("Calibration already in progress for device '{}'. Please wait for "
                                "the current calibration to complete.",
                                f.device)};
  }
  Row operator()(const failure::LibraryPanicked& f) const {
    // Carries the worker's error, whereas LibraryFailed below carries one the library returned.
    return {0x4202, fmt::format("Calibration task panicked: {}", f.cause)};
  }
  Row operator()(const failure::LibraryFailed& f) const {
    return {0x4203, fmt::format("Calibration failed: {}", f.cause)};
  }
  Row operator()(const failure::HandSideUnreadable& f) const {
    return {0x4204, fmt::format("Failed to GET hand_side from device: {}", f.cause)};
  }
  Row operator()(const failure::UnknownHandSide& f) const {
    // Quotes the device's text unchanged, so a difference in case or a stray space stays visible.
    return {0x4205, fmt::format("device returned unknown hand_side \"{}\"; expected \"left\" or "
                                "\"right\". Fix the device-side metadata before retrying "
                                "calibrate.",
                                f.side)};
  }
  Row operator()(const failure::PublishFailed& f) const {
    return {0x4207, fmt::format("Failed to publish calibrated hand model: {}", f.cause)};
  }
  Row operator()(const failure::UserChanged& f) const {
    return {0x4209, fmt::format("SDK user changed during calibration: {}", f.cause)};
  }
};

}  // namespace

SdkError calibrate_error(const CalibrateFailure& f) {
  // Not const, so that the text can be moved into the error instead of copied.
  auto row = std::visit(Table{}, f);
  return SdkError::Execute{"calibrate", std::move(row.text), row.code};
}

}  // namespace kivo::sdk::families::glove::calibrate
