/*
 * Finds hands on USB, opens one into a ready backend and builds the list of resources a hand
 * offers. The open path starts the hand session, reads which side it is and uses that side to
 * choose a glove, then moves both sessions into a KivoHandComposite. A hand that cannot be opened
 * or has no valid side ends with an error, while glove trouble only costs the glove. The resource
 * list comes from the family table alone and touches no device.
 */
#include "sdk/families/hand/connect.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "native/session.hpp"
#include "sdk/families/hand/family.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/user/paths.hpp"

namespace kivo::sdk::families::hand {
namespace {

constexpr const char* kTarget = "kivo_sdk::manager";

/// The glove paired with a hand of `side`, or null; every failure is logged
/// and leaves the hand without one.
native::SharedGloveSession pair_glove(Handedness side) {
  auto gloves = native::list_gloves();
  if (!gloves) {
    KIVO_WARN(kTarget, "tactile scan failed: {} — hand will register without tactile",
              gloves.error());
    return nullptr;
  }
  // Only the first glove of the side is tried.
  const std::string* chosen = nullptr;
  // The choice is a pointer into the scanned list, so that list must stay alive and unchanged
  // until the last use below.
  for (const auto& serial : *gloves) {
    if (user::hand_side_from_serial(serial) == side) {
      chosen = &serial;
      break;
    }
  }
  if (chosen == nullptr) {
    KIVO_INFO(kTarget,
              "no tactile glove matching handedness {} on bus — hand will register without tactile",
              handedness_word(side));
    return nullptr;
  }
  auto glove = native::GloveSession::open(*chosen);
  if (!glove) {
    KIVO_WARN(kTarget, "tactile open failed for {}: {} — hand will register without tactile",
              *chosen, glove.error());
    return nullptr;
  }
  KIVO_INFO(kTarget, "tactile glove paired (handedness {}, sn {})", handedness_word(side), *chosen);
  return std::move(*glove);
}

}  // namespace

SdkResult<std::vector<FoundHand>> scan() {
  auto hands = native::list_devices();
  if (!hands) {
    return std::unexpected(internal_error::hand_list_failed(hands.error().message()));
  }
  std::vector<FoundHand> out;
  out.reserve(hands->size());
  for (const auto& hand : *hands) {
    // Bus 1 with address 12 gives "usb:bus=001 addr=012".
    out.push_back({hand.serial, fmt::format("{}{}", kUsbSnPrefix, hand.serial),
                   fmt::format("usb:bus={:03} addr={:03}", hand.bus_number, hand.device_address)});
  }
  return out;
}

SdkResult<OpenedHand> open(const std::optional<std::string>& sn, std::string_view name,
                           bool with_tactile) {
  auto opened = native::HandSession::open(sn.value_or(std::string()));
  if (!opened) {
    return std::unexpected(internal_error::hand_open_failed(opened.error().message()));
  }
  native::SharedHandSession hand = std::move(*opened);

  OpenedHand out;
  std::optional<std::string> product_sn;
  {
    auto session = hand->lock();
    auto code = session->read_handedness();
    if (!code) {
      return std::unexpected(internal_error::handedness_read_failed(code.error().message()));
    }
    // Must precede the choice of side, which would take any code but 0 for Left; a 2 is refused
    // here.
    if (*code > 1) {
      return std::unexpected(internal_error::handedness_invalid(*code));
    }
    out.side = *code == 0 ? Handedness::Right : Handedness::Left;
    // Unreadable or empty: the fallbacks below.
    if (auto read = session->read_product_sn(); read && !read->empty()) {
      product_sn = std::move(*read);
    }
  }
  // Prefers the product serial, then the requested one, then the name.
  out.serial = product_sn ? *product_sn : sn.value_or(std::string(name));
  // Prefers the requested serial: asked for "A" on a hand whose product serial is "B", the serial
  // is "B" but the address ends in "A".
  out.address = fmt::format("{}{}", kUsbSnPrefix, sn.value_or(out.serial));

  native::SharedGloveSession glove = with_tactile ? pair_glove(out.side) : nullptr;
  // Read before the next line moves the glove away and leaves the pointer null.
  out.tactile_attached = glove != nullptr;
  out.backend = std::make_shared<KivoHandComposite>(out.serial, std::move(hand), std::move(glove));
  return out;
}

client::Capability capability() {
  client::Capability capability;
  std::uint16_t next_id = 1;
  for (const auto& row : kFamily.device_resources) {
    client::CapabilityEntry e;
    e.path = std::string(row.path);
    // Ids follow table order from 1, so the third row gets 3; reordering or inserting rows
    // renumbers the resources after them.
    e.resource_id = next_id++;
    e.node_id = 0;
    e.schema_type_id = row.schema_type_id;
    e.payload_format = 0;  // postcard
    e.default_priority = 2;
    e.access = row.access;
    capability.add_resource(std::move(e));
  }
  return capability;
}

}  // namespace kivo::sdk::families::hand
