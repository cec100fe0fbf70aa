/*
 * Turns palm IMU samples into waist-to-wrist transforms, one transform to a record. `spawn` fixes
 * the glove's side and wrist frame from `hand_side` and hands a `Tf` to the handler loop; its
 * `step` passes the sample on to `transform`. There the orientation quaternion is broken into
 * roll, pitch and yaw, adjusted for the side, rebuilt, and multiplied with a fixed side turn and
 * the configured mounting angles. The offsets are read from the parameter store on each call, so a
 * changed parameter shows in the next transform.
 */
#include "sdk/families/glove/handlers/tf.hpp"

#include <cmath>
#include <numbers>
#include <optional>
#include <string>

#include "sdk/families/glove/handlers/handler_loop.hpp"
#include "sdk/families/glove/handlers/shared.hpp"

namespace kivo::sdk::families::glove::handlers::tf {
namespace {

using core::schema::FrameTransform;
using core::schema::FrameTransforms;
using core::schema::ImuData;
using Vec3f = std::array<float, 3>;

constexpr HandlerTexts kTexts{kTarget, "tf handler: lagged {} messages", "tf handler: source closed",
                              "tf handler: deserialize error: {}"};

constexpr float kHalfPi = 1.5707964F;

// Computed as (w, x, y, z), stored (x, y, z, w).
struct Qf {
  float w, x, y, z;
};

// Hamilton product: the result turns by `q` first and then by `p`, so swapping the arguments gives
// another rotation.
Qf mul(const Qf& p, const Qf& q) {
  return Qf{p.w * q.w - p.x * q.x - p.y * q.y - p.z * q.z,
            p.w * q.x + p.x * q.w + p.y * q.z - p.z * q.y,
            p.w * q.y - p.x * q.z + p.y * q.w + p.z * q.x,
            p.w * q.z + p.x * q.y - p.y * q.x + p.z * q.w};
}

// Fixed-axis roll, then pitch, then yaw; the half-angle products in double.
Qf from_euler(double roll, double pitch, double yaw) {
  // A roll of -pi/2 alone has cr = 0.7071 and sr = -0.7071 and gives (w, x, y, z) = (0.7071,
  // -0.7071, 0, 0). For finite angles the result has unit length up to rounding.
  const double cr = std::cos(roll * 0.5), sr = std::sin(roll * 0.5);
  const double cp = std::cos(pitch * 0.5), sp = std::sin(pitch * 0.5);
  const double cy = std::cos(yaw * 0.5), sy = std::sin(yaw * 0.5);
  return Qf{static_cast<float>(cr * cp * cy + sr * sp * sy),
            static_cast<float>(sr * cp * cy - cr * sp * sy),
            static_cast<float>(cr * sp * cy + sr * cp * sy),
            static_cast<float>(cr * cp * sy - sr * sp * cy)};
}

Qf from_euler_degrees(const Vec3f& rpy) {
  constexpr double kRad = std::numbers::pi / 180.0;
  return from_euler(static_cast<double>(rpy[0]) * kRad, static_cast<double>(rpy[1]) * kRad,
                    static_cast<double>(rpy[2]) * kRad);
}

// A three-number array parameter; anything but exactly three finite numbers
// leaves the default.
Vec3f offset(const SdkParamStore& store, std::string_view path, const Vec3f& fallback) {
  auto value = store.get_checked(path);
  if (!value) return fallback;
  const ParamArray* array = value->as_array();
  if (array == nullptr) return fallback;
  Vec3f out{};
  std::size_t n = 0;
  // Integers count as numbers, so [0, 0, 90] is accepted. A fourth number gives the fallback at
  // once; fewer than three give it after the loop.
  for (const ParamValue& e : *array) {
    std::optional<float> number;
    if (const auto* i = e.as_integer()) number = static_cast<float>(*i);
    if (const auto* f = e.as_floating_point()) number = static_cast<float>(*f);
    if (!number) continue;
    if (n == 3) return fallback;
    out[n++] = *number;
  }
  return n == 3 ? out : fallback;
}

struct Tf {
  std::string child;
  bool right = false;
  std::shared_ptr<SdkParamStore> store;

  std::optional<FrameTransforms> step(const ImuData& sample) {
    return transform(sample, right, child, *store);
  }
};

}  // namespace

FrameTransforms transform(const ImuData& sample, bool right, std::string_view child_frame,
                          const SdkParamStore& store) {
  const float x = static_cast<float>(sample.orientation.x);
  const float y = static_cast<float>(sample.orientation.y);
  const float z = static_cast<float>(sample.orientation.z);
  const float w = static_cast<float>(sample.orientation.w);

  const Qf side = from_euler(right ? -kHalfPi : kHalfPi, 0.0, 0.0);

  // The orientation is taken as it comes, not normalised: |s| may exceed 1.
  float roll = std::atan2(2.0F * (w * x + y * z), 1.0F - 2.0F * (x * x + y * y));
  const float s = 2.0F * (w * y - x * z);
  // asin is defined only up to 1 in size, so a larger `s` is held at a quarter turn with its sign:
  // s = 1.02 gives a pitch of pi/2 instead of NaN.
  float pitch = std::fabs(s) >= 1.0F ? std::copysign(kHalfPi, s) : std::asin(s);
  const float yaw = std::atan2(2.0F * (w * z + x * y), 1.0F - 2.0F * (y * y + z * z));
  // The left glove reverses roll and pitch and keeps yaw; `side` above also has the opposite sign
  // for it.
  if (!right) {
    roll = -roll;
    pitch = -pitch;
  }
  const Qf imu = from_euler(roll, pitch, yaw);

  const Vec3f position = offset(store, "visualization.waist_to_wrist_offset.position",
                                right ? Vec3f{0.1F, -0.15F, 0.05F} : Vec3f{0.1F, 0.15F, 0.05F});
  const Vec3f rpy = offset(store, "visualization.waist_to_wrist_offset.rpy",
                           right ? Vec3f{0.0F, 0.0F, 90.0F} : Vec3f{0.0F, 0.0F, -90.0F});
  // Read from right to left: the side turn, then the palm orientation, then the mounting angles.
  // `position` is not turned by any of them.
  const Qf r = mul(from_euler_degrees(rpy), mul(imu, side));

  FrameTransforms out;
  // Stamped with the sample's own time, not with the time of publishing.
  out.transforms.push_back(FrameTransform{sample.header.timestamp_us, "waist",
                                          std::string(child_frame), position, {r.x, r.y, r.z, r.w}});
  return out;
}

SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values) {
  return shared::guarded([&]() -> SdkResult<std::unique_ptr<hub::Handler>> {
    const auto hand_side = shared::dep_param(values, "hand_side");
    Tf handler;
    handler.right = shared::emf_tx_frame(hand_side).right;
    handler.child = std::string(shared::wrist_frame(hand_side));
    handler.store = std::move(store);
    return make_handler<ImuData>({kTexts}, std::move(handler));
  });
}

}  // namespace kivo::sdk::families::glove::handlers::tf
