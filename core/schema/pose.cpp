/*
 * Makes the identity pose by setting orientation.w to 1.
 */
#include "core/schema/records.hpp"

namespace kivo::core::schema {

Pose Pose::identity() {
  Pose pose;
  pose.orientation.w = 1.0F;
  return pose;
}

}  // namespace kivo::core::schema
