#include "sdk/devices/hand2/handlers.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "core/payload/codec.hpp"
#include "core/payload/postcard.hpp"
#include "core/schema/records.hpp"
#include "sdk/hub/descriptors.hpp"

namespace kivo::sdk::hand2::handlers {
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

// Largest postcard size of a header and of one entry of each output kind, so
// that the output buffer is allocated once.
constexpr std::size_t kMaxVarint32 = 5, kMaxVarint64 = 10;
std::size_t header_bound(const s::FrameHeader& h) {
  return kMaxVarint32 + kMaxVarint64 + kMaxVarint64 + h.frame_id.size();
}
constexpr std::size_t kStateEntryBound = 1 + 3 * 4;                // nid, three f32
constexpr std::size_t kDiagnosticsEntryBound = 1 + 5 + 3 * 4 + 3;  // nid, u32, three f32, u16

// The output record of one input frame, in the postcard form: header moved
// over, `num_joints` the low 8 bits of the entry count, entries in order.
template <class Frame, auto kMapEntry, std::size_t kEntryBound>
std::vector<std::uint8_t> encode_mapped(s::RealtimeStreamFrame&& in) {
  Frame out;
  out.header = std::move(in.header);
  out.num_joints = static_cast<std::uint8_t>(in.joints.size());
  out.joints.reserve(in.joints.size());
  for (const auto& e : in.joints) out.joints.push_back(kMapEntry(e));

  std::vector<std::uint8_t> bytes;
  bytes.reserve(header_bound(out.header) + 1 + kMaxVarint64 + kEntryBound * out.joints.size());
  core::payload::VecWriter w(bytes);
  (void)core::payload::postcard_write(w, out);  // a growing buffer cannot be full
  return bytes;
}

/// What makes one handler of the pair: its resource name (the log prefix)
/// and its mapping.
struct Mapping {
  std::string_view name;
  std::vector<std::uint8_t> (*encode)(s::RealtimeStreamFrame&& in);
};

constexpr Mapping kJointStates{"joint_states",
                               &encode_mapped<s::JointStateFrame, &state_entry, kStateEntryBound>};
constexpr Mapping kJointDiagnostics{
    "joint_diagnostics",
    &encode_mapped<s::JointDiagnosticsFrame, &diagnostics_entry, kDiagnosticsEntryBound>};

// The one loop of both handlers. Log texts are asserted by tests.
asio::awaitable<void> run_mapping(Mapping mapping, hub::HubReceiver input, hub::HubSender output) {
  for (;;) {
    auto item = co_await input.recv();
    if (!item) {
      if (item.error().kind() == base::ChannelErrorKind::Lagged) {
        KIVO_WARN(kTarget, "{}: lagged {} messages", mapping.name, item.error().lagged());
        continue;
      }
      co_return;  // closed: the shared device stream ended
    }
    // Postcard whatever format the device declares for the topic.
    auto frame = core::payload::postcard_decode<s::RealtimeStreamFrame>(*item);
    if (!frame) {
      KIVO_WARN(kTarget, "{}: deserialize RealtimeStreamFrame failed: {}", mapping.name,
                frame.error().message());
      continue;
    }
    // One buffer shared by every subscriber; no receiver left ends the task.
    if (!output.send(hub::HubFrame(mapping.encode(std::move(*frame))))) co_return;
  }
}

SdkResult<hub::HubReceiver> spawn_mapping(asio::awaitable<void> (*run)(hub::HubReceiver,
                                                                       hub::HubSender),
                                          hub::HubReceiver primary, base::Runtime& runtime) {
  auto [tx, rx] = base::broadcast::channel<hub::HubFrame>(hub::kHandlerChannelCapacity);
  // Detached: the task ends with its input or its last receiver.
  (void)runtime.spawn(run(std::move(primary), std::move(tx)));
  return std::move(rx);
}

}  // namespace

asio::awaitable<void> run_joint_states(hub::HubReceiver input, hub::HubSender output) {
  return run_mapping(kJointStates, std::move(input), std::move(output));
}

asio::awaitable<void> run_joint_diagnostics(hub::HubReceiver input, hub::HubSender output) {
  return run_mapping(kJointDiagnostics, std::move(input), std::move(output));
}

SdkResult<hub::HubReceiver> spawn_joint_states(hub::HubReceiver primary,
                                               std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values,
                                               base::Runtime& runtime) {
  store.reset();
  values.clear();
  return spawn_mapping(&run_joint_states, std::move(primary), runtime);
}

SdkResult<hub::HubReceiver> spawn_joint_diagnostics(hub::HubReceiver primary,
                                                    std::shared_ptr<SdkParamStore> store,
                                                    hub::DependencyValues values,
                                                    base::Runtime& runtime) {
  store.reset();
  values.clear();
  return spawn_mapping(&run_joint_diagnostics, std::move(primary), runtime);
}

void register_hand2_handlers() {
  // A row missing from the table would be a fault of the table, not a runtime state.
  (void)hub::install_handler(hub::kKindHand2, "joint_states", &spawn_joint_states);
  (void)hub::install_handler(hub::kKindHand2, "joint_diagnostics", &spawn_joint_diagnostics);
}

}  // namespace kivo::sdk::hand2::handlers
