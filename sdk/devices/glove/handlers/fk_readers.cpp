/*
 * Implements two handlers on one template: an incoming item only wakes them, and the data they
 * send comes from the device's FK share. spawn_reader works out the wrist frame and the share,
 * then gives an FkReader to the handler loop, which calls step for each item. step takes the
 * latest snapshot, drops it if its seq was the last one handled, and otherwise lets the Record
 * type build the outgoing record. The two free functions at the end do the actual conversion and
 * hold no state.
 */
#include "sdk/devices/glove/handlers/fk_readers.hpp"

#include <optional>
#include <string>

#include "base/log.hpp"
#include "sdk/algorithms/fk_snapshot_share.hpp"
#include "sdk/devices/glove/handlers/handler_loop.hpp"
#include "sdk/devices/glove/handlers/shared.hpp"

namespace kivo::sdk::devices::glove::handlers {
namespace {

using algorithms::fk_snapshot_share::FkShare;
using algorithms::fk_snapshot_share::FkSnapshot;

/// What sets the two readers apart: their texts and the record they build.
struct SkeletonRecord {
  static constexpr std::string_view kName = "hand_skeleton";
  static constexpr HandlerTexts kTexts{hand_skeleton::kTarget,
                                       "hand_skeleton handler lagged {} messages",
                                       "hand_skeleton handler: source closed", ""};

  // Passes the snapshot's own seq on, so snapshots that were skipped show up as gaps in the
  // published numbering.
  core::schema::HandSkeleton build(const FkSnapshot& snap, std::string_view frame) {
    return skeleton_record(snap.joints, snap.finger_confidence,
                           {snap.seq, snap.timestamp_us, std::string(frame)});
  }
};

struct TipRecord {
  static constexpr std::string_view kName = "tip_poses";
  static constexpr HandlerTexts kTexts{tip_poses::kTarget, "tip_poses handler lagged {} messages",
                                       "tip_poses handler: source closed", ""};
  // Numbers the tip records by emission and not by snapshot: snapshots 7 and 9 go out as 1 and 2,
  // without a gap.
  std::uint32_t emit_count = 0;

  core::schema::FingertipPoses build(const FkSnapshot& snap, std::string_view frame) {
    ++emit_count;  // wraps
    return tip_poses_record(snap.tips, snap.finger_confidence,
                            {emit_count, snap.timestamp_us, std::string(frame)});
  }
};

// Record must supply kName, kTexts and build(snapshot, frame); everything about waking, skipping
// and counting lives here and is the same for both resources.
template <class Record>
class FkReader {
 public:
  FkReader(std::string_view frame, std::shared_ptr<FkShare> share)
      : frame_(frame), share_(std::move(share)) {}

  // The return type follows from Record::build, and the handler loop in turn reads it to know
  // which type to encode.
  auto step(Trigger) -> std::optional<decltype(std::declval<Record&>().build(
                          std::declval<const FkSnapshot&>(), std::string_view{}))> {
    auto snap = algorithms::fk_snapshot_share::latest(*share_);
    if (!snap) {
      // Normal until the first successful IK solve for this device; last_seq_ stays unset, so the
      // first snapshot is sent without a lag check.
      KIVO_DEBUG(Record::kTexts.target, "{}: FK snapshot not yet available, skipping frame",
                 Record::kName);
      return std::nullopt;
    }
    if (last_seq_) {
      // Several queued triggers can all find the same newest snapshot; only the first of them
      // sends it.
      if (snap->seq == *last_seq_) {
        KIVO_DEBUG(Record::kTexts.target, "{}: duplicate trigger for share seq={}, skipping",
                   Record::kName, snap->seq);
        return std::nullopt;
      }
      // Unsigned subtraction keeps the step right across the wrap: 4294967295 to 0 gives 1. A step
      // from 10 to 13 gives 3, meaning that 11 and 12 were never sent. This only affects the log;
      // the snapshot is still published.
      const std::uint32_t d = snap->seq - *last_seq_;  // wrapping
      if (d != 1) {
        KIVO_DEBUG(Record::kTexts.target,
                   "{}: share advanced {} frames since last emit (seq {} → {}), consumer lag",
                   Record::kName, d, *last_seq_, snap->seq);
      }
    }
    last_seq_ = snap->seq;
    return record_.build(*snap, frame_);
  }

 private:
  // A view only, so the text must outlive the handler task; each record gets its own std::string
  // copy in build.
  std::string_view frame_;
  std::shared_ptr<FkShare> share_;
  std::optional<std::uint32_t> last_seq_;
  Record record_;
};

template <class Record>
SdkResult<hub::HubReceiver> spawn_reader(hub::HubReceiver upstream,
                                         const std::shared_ptr<SdkParamStore>& store,
                                         const hub::DependencyValues& values,
                                         base::Runtime& runtime) {
  return shared::guarded([&]() -> SdkResult<hub::HubReceiver> {
    const bool right = shared::emf_tx_frame(shared::dep_param(values, "hand_side")).right;
    // The share is looked up by serial number, the same key the joint angle handler uses when it
    // publishes.
    FkReader<Record> reader(shared::wrist_frame_of(right),
                            algorithms::fk_snapshot_share::share_for(store->device_sn()));
    auto [tx, rx] = output_channel();
    spawn_handler<Trigger>(runtime, Record::kTexts, std::move(reader), std::move(upstream),
                           std::move(tx));
    // rx is a structured binding, which a return does not move by itself; without std::move this
    // would ask for a copy.
    return std::move(rx);
  });
}

}  // namespace

// Joint 0 gets the mean of the five finger confidences, as it belongs to no single finger. Joints
// 1 to 20 are read as four per finger, in the order of finger_confidence, and a joint beyond 20
// gets 0. The joint order of the input therefore matters and is kept in the output.
core::schema::HandSkeleton skeleton_record(std::span<const core::schema::SkeletonJoint> joints,
                                           const std::array<double, 5>& finger_confidence,
                                           core::schema::FrameHeader header) {
  double sum = 0.0;
  for (double c : finger_confidence) sum += c;
  const double mean = sum / 5.0;
  core::schema::HandSkeleton out;
  out.header = std::move(header);
  out.joints.reserve(joints.size());
  for (std::size_t i = 0; i < joints.size(); ++i) {
    // (i - 1) / 4 is integer division: joints 1 to 4 give finger 0, 5 to 8 give 1, and 20 gives 4,
    // the last valid index. The i <= 20 test keeps longer inputs from reading past the array.
    const double c = i == 0 ? mean : i <= 20 ? finger_confidence[(i - 1) / 4] : 0.0;
    out.joints.push_back({joints[i].name, joints[i].pose, static_cast<float>(c)});
  }
  return out;
}

// Tip i is paired with confidence i, so both arrays must list the fingers in the same order.
core::schema::FingertipPoses tip_poses_record(const std::array<core::schema::Pose, 5>& tips,
                                              const std::array<double, 5>& finger_confidence,
                                              core::schema::FrameHeader header) {
  core::schema::FingertipPoses out;
  out.header = std::move(header);
  for (std::size_t i = 0; i < tips.size(); ++i) {
    out.poses.push_back({tips[i], static_cast<float>(finger_confidence[i])});
  }
  return out;
}

SdkResult<hub::HubReceiver> hand_skeleton::spawn(hub::HubReceiver upstream,
                                                 std::shared_ptr<SdkParamStore> store,
                                                 hub::DependencyValues values,
                                                 base::Runtime& runtime) {
  return spawn_reader<SkeletonRecord>(std::move(upstream), store, values, runtime);
}

SdkResult<hub::HubReceiver> tip_poses::spawn(hub::HubReceiver upstream,
                                             std::shared_ptr<SdkParamStore> store,
                                             hub::DependencyValues values,
                                             base::Runtime& runtime) {
  return spawn_reader<TipRecord>(std::move(upstream), store, values, runtime);
}

}  // namespace kivo::sdk::devices::glove::handlers
