// Members of the record classes beyond fields, repr and len.
#include <string>
#include <string_view>

#include <pybind11/stl.h>

#include "python/util/convert.hpp"
#include "python/values/py_records.hpp"

namespace kivo::python {
namespace {

// A payload-form round trip, so a constructed pose holds what a device would get.
records::EmfPose emf_pose_through_schema(const records::EmfPose& v) {
  auto payload = records::to_schema(v);
  if (!payload) throw py::value_error(payload.error());
  return records::from_schema(*payload);
}

std::string_view enc1_error_name(std::uint8_t code) {
  constexpr std::string_view kNames[] = {"None",
                                         "GateDriverFault",
                                         "EncoderCommError",
                                         "VoltageAdaptFailed",
                                         "MechanicalZeroCrossing",
                                         "DirectionDetectFailed",
                                         "TravelInsufficient",
                                         "OfflineCheckFailed",
                                         "VerifyFailed",
                                         "ExternalFault"};
  return code < std::size(kNames) ? kNames[code] : "Unknown";
}

std::string_view enc2_error_name(std::uint8_t code) {
  switch (code) {
    case 0:
      return "None";
    case 101:
      return "Enc1NotCalibrated";
    case 102:
      return "Enc2NotDetected";
    case 103:
      return "StallDetectorNotReady";
    case 111:
      return "WaitEnableTimeout";
    case 121:
      return "CwTravelOverLimit";
    case 122:
      return "CwTimeout";
    case 123:
      return "CwDisabled";
    case 131:
      return "CcwTravelOverLimit";
    case 132:
      return "CcwTimeout";
    case 133:
      return "CcwDisabled";
    case 134:
      return "RangeTooSmall";
    case 135:
      return "RangeTooLarge";
    case 136:
      return "DirectionAmbiguous";
    case 161:
      return "SampleTravelOverLimit";
    case 162:
      return "SampleTimeout";
    case 163:
      return "SampleDisabled";
    case 164:
      return "SampleRangeOverLimit";
    case 165:
      return "SampleDirectionWrong";
    case 166:
      return "SampleTravelTooSmall";
    case 171:
      return "DataSpanTooSmall";
    case 172:
      return "CalibEffectInsufficient";
    case 191:
      return "VerifyTravelOverLimit";
    case 192:
      return "VerifyTimeout";
    case 193:
      return "VerifyDisabled";
    case 194:
      return "VerifyRangeOverLimit";
    case 195:
      return "VerifyDirectionWrong";
    case 196:
      return "VerifyTravelTooSmall";
    case 201:
      return "VerifyDcResidualHigh";
    case 202:
      return "VerifyAcResidualHigh";
    case 203:
      return "BacklashTooLarge";
    case 221:
      return "RecenterDisableTimeout";
    case 222:
      return "RecenterEnableTimeout";
    case 232:
      return "UnexpectedDisable";
    default:
      return "Unknown";
  }
}

}  // namespace

void extend_EmfPose(py::class_<records::EmfPose>& cls) {
  cls.def(py::init([](py::object pose, py::object confidence) {
            records::EmfPose v;
            v.pose = instance_arg<records::Pose>(pose, "pose", "Pose");
            v.confidence = static_cast<float>(float_arg(confidence, "confidence"));
            return emf_pose_through_schema(v);
          }),
          py::arg("pose"), py::arg("confidence"), "__init__(self, pose, confidence)\n--\n\n");
}

void extend_EmfPoseArray(py::class_<records::EmfPoseArray>& cls) {
  cls.def(py::init([](py::object header, py::object poses) {
            records::EmfPoseArray v;
            v.header = instance_arg<records::FrameHeader>(header, "header", "FrameHeader");
            if (PyUnicode_Check(poses.ptr())) {
              throw_argument_error("poses", "Can't extract `str` to `Vec`");
            }
            if (!PySequence_Check(poses.ptr())) {
              throw_argument_error("poses", cast_error_text(poses, "Sequence"));
            }
            for (auto item : py::iter(poses)) {
              v.poses.push_back(instance_arg<records::EmfPose>(item, "poses", "EmfPose"));
            }
            // Each pose in order; the first that fails stops the construction.
            for (auto& pose : v.poses) pose = emf_pose_through_schema(pose);
            return v;
          }),
          py::arg("header"), py::arg("poses"), "__init__(self, header, poses)\n--\n\n");
}

void extend_PointCloud(py::class_<records::PointCloud>& cls) {
  cls.def(
      "point_count",
      [](const records::PointCloud& s) -> std::size_t {
        return s.point_stride == 0 ? 0 : s.data.size() / s.point_stride;
      },
      "point_count($self)\n--\n\n");
}

void extend_ImuData(py::class_<records::ImuData>& cls) {
  cls.def_static(
      "raw",
      [](py::object header, py::object angular_velocity, py::object linear_acceleration) {
        records::ImuData v;
        v.header = instance_arg<records::FrameHeader>(header, "header", "FrameHeader");
        v.orientation = {0.0, 0.0, 0.0, 1.0};
        // Orientation not provided: -1 in the first covariance entry.
        v.orientation_covariance.assign(9, 0.0);
        v.orientation_covariance[0] = -1.0;
        v.angular_velocity =
            instance_arg<records::Vector3F64>(angular_velocity, "angular_velocity", "Vector3F64");
        v.angular_velocity_covariance.assign(9, 0.0);
        v.linear_acceleration = instance_arg<records::Vector3F64>(
            linear_acceleration, "linear_acceleration", "Vector3F64");
        v.linear_acceleration_covariance.assign(9, 0.0);
        return v;
      },
      py::arg("header"), py::arg("angular_velocity"), py::arg("linear_acceleration"),
      "raw(header, angular_velocity, linear_acceleration)\n--\n\n");
}

void extend_Enc1CalibResult(py::class_<records::Enc1CalibResult>& cls) {
  cls.def_property_readonly(
      "enc1_error_name",
      [](const records::Enc1CalibResult& s) {
        return std::string(enc1_error_name(s.enc1_error_code));
      },
      "Human-readable encoder1 calibration error name.");
}

void extend_Enc2CalibResult(py::class_<records::Enc2CalibResult>& cls) {
  cls.def_property_readonly(
      "enc2_error_name",
      [](const records::Enc2CalibResult& s) {
        return std::string(enc2_error_name(s.enc2_error_code));
      },
      "Human-readable encoder2 calibration error name.");
}

}  // namespace kivo::python
