#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "sdk/error/sdk_error.hpp"

/// Why a calibration run failed. Each failure has its code and its text in
/// one table (`calibrate_error`); the run reports it as an `Execute` error
/// of the "calibrate" operation.
namespace kivo::sdk::families::glove::calibrate {

namespace failure {
struct SubscribeFailed {  // 0x4100
  std::string cause;
};
struct PosesUndefined {  // 0x4101
  std::string poses;     ///< quoted, comma-separated
};
struct PoseTimedOut {  // 0x4101
  std::string pose;
  long long limit_s = 0;
};
struct StreamClosed {  // 0x4102
  std::string pose;
};
struct Cancelled {};  // 0x4103
struct NoUserId {     // 0x4104
  std::string cause;
};
struct UserNotFound {  // 0x4105
  std::string cause;
};
struct InvalidHandProfile {  // 0x4106
  std::string profile;
};
struct HandProfileNotText {};  // 0x4107
struct DefaultUser {};         // 0x4108
struct AlreadyRunning {        // 0x4109
  std::string device;          ///< the device's name, else its serial number
};
struct LibraryPanicked {  // 0x4202
  std::string cause;
};
struct LibraryFailed {  // 0x4203
  std::string cause;
};
struct HandSideUnreadable {  // 0x4204
  std::string cause;
};
struct UnknownHandSide {  // 0x4205
  std::string side;
};
struct PublishFailed {  // 0x4207
  std::string cause;
};
struct UserChanged {  // 0x4209
  std::string cause;
};
}  // namespace failure

using CalibrateFailure =
    std::variant<failure::SubscribeFailed, failure::PosesUndefined, failure::PoseTimedOut,
                 failure::StreamClosed, failure::Cancelled, failure::NoUserId,
                 failure::UserNotFound, failure::InvalidHandProfile, failure::HandProfileNotText,
                 failure::DefaultUser, failure::AlreadyRunning, failure::LibraryPanicked,
                 failure::LibraryFailed, failure::HandSideUnreadable, failure::UnknownHandSide,
                 failure::PublishFailed, failure::UserChanged>;

/// The failure as the SDK reports it: `Execute` of "calibrate" with its code and text.
SdkError calibrate_error(const CalibrateFailure& f);

}  // namespace kivo::sdk::families::glove::calibrate
