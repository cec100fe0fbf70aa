#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "telvar/algo/qp_ik.hpp"
#include "telvar/api/urdf_edit.hpp"

/// Real-time hand IK: five measured coil poses to the 21 joint angles.
namespace kivo::telvar::api {

class IkPool;
class IkApiSolver;

namespace detail {
/// Every finger of every solver back to its rest pose, so the next solve
/// starts afresh (the calibration report solves each pose from rest).
void reset_to_rest(IkApiSolver& solver);
}  // namespace detail

/// Error of building an `IkApiSolver`. The display shows the context only;
/// the cause stays in the value.
struct SolveIkError {
  using IsDisplayError = void;
  enum class Kind { UrdfFormat, Io, Config, ThreadPool };

  Kind kind = Kind::Config;
  std::string context;
  /// Text of the cause (validation message, loader message, ...).
  std::string source;
  /// UrdfFormat: the edit error.
  std::optional<UrdfEditError> urdf;
  /// Io: the operating-system error.
  std::error_code io;

  std::string message() const;
};

/// One finger's measured coil pose as the glove reports it (transmitter
/// frame, metres); `confidence` is not used.
struct FingerPose {
  std::array<float, 3> position{0.0F, 0.0F, 0.0F};
  /// x, y, z, w; normalised before use.
  std::array<float, 4> orientation{0.0F, 0.0F, 0.0F, 1.0F};
  float confidence = 0.0F;
};

struct IkSolution {
  /// Thumb 0-4, index 5-8, middle 9-12, ring 13-16, pinky 17-20 (radians).
  std::array<double, 21> theta{};
  /// Per finger in [0, 1]: 1 on target, 0 at 2 cm or more (or unsolved).
  std::array<double, 5> confidence{};
};

/// Five independent finger solvers over one calibrated hand; a stateful
/// filter over a stream of frames of that hand. One caller at a time.
class IkApiSolver {
 public:
  /// From a wrist-base URDF; `config` defaults to `QpIkConfig{}`. A URDF
  /// whose robot is named "left_hand" gets the mirrored joint limits.
  [[nodiscard]] static std::expected<IkApiSolver, SolveIkError> from_urdf_str(
      std::string_view urdf_text, std::optional<algo::QpIkConfig> config = std::nullopt);

  IkApiSolver(IkApiSolver&&) noexcept;
  IkApiSolver& operator=(IkApiSolver&&) noexcept;
  ~IkApiSolver();

  /// Solves one frame; each finger warm-starts from its previous solution.
  /// A finger with a non-finite position or a zero quaternion keeps its
  /// angles and gets confidence 0.
  IkSolution solve_poses(std::span<const FingerPose, 5> poses);

  /// Enabling builds the five workers "telvar-ik-0".."telvar-ik-4" once.
  [[nodiscard]] std::expected<void, SolveIkError> set_parallel(bool enabled);
  bool parallel() const { return parallel_; }

  const algo::QpIkSolver& solver(std::size_t finger) const { return solvers_.at(finger); }

 private:
  friend void detail::reset_to_rest(IkApiSolver& solver);
  IkApiSolver() = default;

  std::vector<algo::QpIkSolver> solvers_;
  std::unique_ptr<IkPool> pool_;
  bool parallel_ = false;
};

/// True when the text contains `<robot name="left_hand">`.
bool is_left_hand_urdf(std::string_view urdf_text);

}  // namespace kivo::telvar::api
