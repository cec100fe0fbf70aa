#pragma once

#include "core/schema/records.hpp"
#include "python/device/device_resource.hpp"

/// The glove's streaming resources, each by its record and path: named here
/// for bind_glove.cpp, which lists them, and bind_glove_streams.cpp, which
/// instantiates their classes (the heavier half of the glove's bindings).
namespace kivo::python::glove {

namespace schema = core::schema;

using ImuPalmTag = StreamTag<schema::ImuData, "imu_raw/palm">;
using ImuThumbTag = StreamTag<schema::ImuData, "imu_raw/thumb">;
using ImuIndexTag = StreamTag<schema::ImuData, "imu_raw/index">;
using ImuMiddleTag = StreamTag<schema::ImuData, "imu_raw/middle">;
using ImuRingTag = StreamTag<schema::ImuData, "imu_raw/ring">;
using ImuPinkyTag = StreamTag<schema::ImuData, "imu_raw/pinky">;
using ImuDataPalmTag = StreamTag<schema::ImuData, "imu_data/palm">;
using ImuDataThumbTag = StreamTag<schema::ImuData, "imu_data/thumb">;
using ImuDataIndexTag = StreamTag<schema::ImuData, "imu_data/index">;
using ImuDataMiddleTag = StreamTag<schema::ImuData, "imu_data/middle">;
using ImuDataRingTag = StreamTag<schema::ImuData, "imu_data/ring">;
using ImuDataPinkyTag = StreamTag<schema::ImuData, "imu_data/pinky">;
using EmfPosesTag = StreamTag<schema::EmfPoseArray, "emf_poses">;
using TipPosesTag = StreamTag<schema::FingertipPoses, "tip_poses">;
using HandJointAnglesTag = StreamTag<schema::HandJointAngles, "hand_joint_angles">;
using HandSkeletonTag = StreamTag<schema::HandSkeleton, "hand_skeleton">;
using TactilePointCloudTag = StreamTag<schema::PointCloud, "tactile_point_cloud">;
using TactileTag = StreamTag<schema::TactileFrame, "tactile">;
using TactileZonesTag = StreamTag<schema::TactileZones, "tactile_zones">;
using TactileBinaryTag = StreamTag<schema::TactileBinary, "tactile_binary">;
using TactileResidualTag = StreamTag<schema::TactileResidual, "tactile_residual">;

}  // namespace kivo::python::glove

/// Each stream tag, for a macro `X(Tag)`.
#define KIVO_GLOVE_STREAMS(X)                                                             \
  X(glove::ImuPalmTag)                                                                    \
  X(glove::ImuThumbTag) X(glove::ImuIndexTag) X(glove::ImuMiddleTag) X(glove::ImuRingTag) \
      X(glove::ImuPinkyTag) X(glove::ImuDataPalmTag) X(glove::ImuDataThumbTag)            \
          X(glove::ImuDataIndexTag) X(glove::ImuDataMiddleTag) X(glove::ImuDataRingTag)   \
              X(glove::ImuDataPinkyTag) X(glove::EmfPosesTag) X(glove::TipPosesTag)       \
                  X(glove::HandJointAnglesTag) X(glove::HandSkeletonTag)                  \
                      X(glove::TactilePointCloudTag) X(glove::TactileTag)                 \
                          X(glove::TactileZonesTag) X(glove::TactileBinaryTag)            \
                              X(glove::TactileResidualTag)
