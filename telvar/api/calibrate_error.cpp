#include "telvar/api/calibrate_error.hpp"

#include <fmt/core.h>

#include "base/num_text.hpp"

namespace kivo::telvar::api {

CalibrateError CalibrateError::missing_pose(std::string key) {
  CalibrateError e;
  e.kind = Kind::MissingPose;
  e.pose = std::move(key);
  return e;
}

CalibrateError CalibrateError::no_frames(std::string key) {
  CalibrateError e;
  e.kind = Kind::NoFrames;
  e.pose = std::move(key);
  return e;
}

CalibrateError CalibrateError::finger_count(std::string key, std::size_t frame,
                                            std::size_t expected, std::size_t actual) {
  CalibrateError e;
  e.kind = Kind::FingerCount;
  e.pose = std::move(key);
  e.frame = frame;
  e.expected = expected;
  e.actual = actual;
  return e;
}

CalibrateError CalibrateError::config(std::string context, std::string source) {
  CalibrateError e;
  e.kind = Kind::Config;
  e.context = std::move(context);
  e.source = std::move(source);
  return e;
}

CalibrateError CalibrateError::io_error(std::string context, std::string source,
                                        std::error_code io) {
  CalibrateError e;
  e.kind = Kind::Io;
  e.context = std::move(context);
  e.source = std::move(source);
  e.io = io;
  return e;
}

CalibrateError CalibrateError::urdf_reroot(UrdfEditError error) {
  CalibrateError e;
  e.kind = Kind::UrdfReroot;
  e.source = error.message();
  e.urdf = std::move(error);
  return e;
}

CalibrateError CalibrateError::urdf_mirror(std::string message) {
  CalibrateError e;
  e.kind = Kind::UrdfMirror;
  e.source = std::move(message);
  return e;
}

CalibrateError CalibrateError::urdf_generation(std::string message) {
  CalibrateError e;
  e.kind = Kind::UrdfGeneration;
  e.source = std::move(message);
  return e;
}

CalibrateError CalibrateError::optimize(std::string code, double cost) {
  CalibrateError e;
  e.kind = Kind::Optimize;
  e.code = std::move(code);
  e.cost = cost;
  return e;
}

std::string CalibrateError::message() const {
  switch (kind) {
    case Kind::MissingPose:
      return fmt::format("missing required pose: {}", pose);
    case Kind::NoFrames:
      return fmt::format("pose '{}' has no frames", pose);
    case Kind::FingerCount:
      return fmt::format("pose '{}' frame {}: expected {} fingers, got {}", pose, frame, expected,
                         actual);
    case Kind::Config:
      return fmt::format("config error during {}", context);
    case Kind::Io:
      return fmt::format("io error during {}", context);
    case Kind::UrdfReroot:
      return "urdf reroot failed";
    case Kind::UrdfMirror:
      return "urdf y-mirror failed";
    case Kind::UrdfGeneration:
      return fmt::format("urdf generation failed: {}", source);
    case Kind::Optimize:
      return fmt::format("optimization failed: NLopt code {}, final cost = {}", code,
                         base::num::fixed(cost, 4));
  }
  return {};
}

}  // namespace kivo::telvar::api
