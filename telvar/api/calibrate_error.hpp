#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "telvar/api/urdf_edit.hpp"

namespace kivo::telvar::api {

/// Error of the calibration entry and of the steps it drives. The display
/// shows the fixed text and context only; causes stay in the value.
struct CalibrateError {
  using IsDisplayError = void;
  enum class Kind {
    MissingPose,
    NoFrames,
    FingerCount,
    Config,
    Io,
    UrdfReroot,
    UrdfMirror,
    UrdfGeneration,
    /// The optimiser ended without a usable point.
    Optimize,
  };

  Kind kind = Kind::Config;
  /// MissingPose, NoFrames, FingerCount: the pose key.
  std::string pose;
  /// FingerCount: frame index, expected and actual finger counts.
  std::size_t frame = 0;
  std::size_t expected = 0;
  std::size_t actual = 0;
  /// Config, Io: the step.
  std::string context;
  /// Config: the cause's text; Io: the cause's text; UrdfMirror: the
  /// mirror's message; UrdfGeneration: the message (displayed).
  std::string source;
  /// Io: the operating-system error, when there is one.
  std::error_code io;
  /// UrdfReroot: the edit error.
  std::optional<UrdfEditError> urdf;
  /// Optimize: the optimiser's result code by name and the final cost.
  std::string code;
  double cost = 0.0;

  static CalibrateError missing_pose(std::string key);
  static CalibrateError no_frames(std::string key);
  static CalibrateError finger_count(std::string key, std::size_t frame, std::size_t expected,
                                     std::size_t actual);
  static CalibrateError config(std::string context, std::string source);
  static CalibrateError io_error(std::string context, std::string source, std::error_code io = {});
  static CalibrateError urdf_reroot(UrdfEditError error);
  static CalibrateError urdf_mirror(std::string message);
  static CalibrateError urdf_generation(std::string message);
  static CalibrateError optimize(std::string code, double cost);

  std::string message() const;
};

}  // namespace kivo::telvar::api
