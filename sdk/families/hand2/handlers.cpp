#include "sdk/families/hand2/handlers.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"

namespace kivo::sdk::families::hand2::handlers {
namespace {

namespace s = core::schema;

constexpr std::string_view kTarget = "kivo_sdk::devices::kivo_hand_2::handlers";

s::JointStateEntry state_entry(const s::RealtimeStreamEntry& e) {
  return {.nid = e.nid,
          .position = e.pos_rad_jnt_fb,
          .velocity = e.vel_rad_s_jnt_fb,
          .effort = e.effort};
}

s::JointDiagnosticsEntry diagnostics_entry(const s::RealtimeStreamEntry& e) {
  return {.nid = e.nid,
          .status_word = e.status_word,
          .current = e.current,
          .vbus_v_fb = e.vbus_v_fb,
          .mcu_temp_c_fb = e.mcu_temp_c_fb,
          .error_code_current = e.error_code_current};
}

// The output record of one input frame: header copied, `num_joints` the low
// 8 bits of the entry count, entries in order.
template <class Frame, auto kMapEntry>
Frame mapped(const s::RealtimeStreamFrame& in) {
  Frame out;
  out.header = in.header;
  out.num_joints = static_cast<std::uint8_t>(in.joints.size());
  out.joints.reserve(in.joints.size());
  for (const auto& e : in.joints) out.joints.push_back(kMapEntry(e));
  return out;
}

/// One handler of the pair: its resource name (the log prefix) and its
/// mapping. Log texts are asserted by tests.
template <class Frame, auto kMapEntry>
class Mapping final : public hub::Handler {
 public:
  explicit Mapping(std::string_view name) : name_(name) {}

  void on_value(std::size_t /*input*/, const hub::HubFrame& value,
                hub::HandlerOutput& out) override {
    // Postcard whatever format the device declares for the topic.
    auto frame = core::payload::postcard_decode<s::RealtimeStreamFrame>(value.span());
    if (!frame) {
      KIVO_WARN(kTarget, "{}: deserialize RealtimeStreamFrame failed: {}", name_,
                frame.error().message());
      return;
    }
    // One value shared by every subscriber; its bytes are made if asked for.
    out.publish(hub::HubFrame::of(mapped<Frame, kMapEntry>(*frame)));
  }
  void on_lagged(std::size_t /*input*/, std::uint64_t n) override {
    KIVO_WARN(kTarget, "{}: lagged {} messages", name_, n);
  }

 private:
  std::string_view name_;
};

}  // namespace

SdkResult<std::unique_ptr<hub::Handler>> spawn_joint_states(std::shared_ptr<SdkParamStore> store,
                                                            hub::DependencyValues values) {
  store.reset();
  values.clear();
  return std::make_unique<Mapping<s::JointStateFrame, &state_entry>>("joint_states");
}

SdkResult<std::unique_ptr<hub::Handler>> spawn_joint_diagnostics(
    std::shared_ptr<SdkParamStore> store, hub::DependencyValues values) {
  store.reset();
  values.clear();
  return std::make_unique<Mapping<s::JointDiagnosticsFrame, &diagnostics_entry>>(
      "joint_diagnostics");
}

}  // namespace kivo::sdk::families::hand2::handlers
