/*
 * Turns the tagged error strings of the bridge into typed `NativeError` values and renders those
 * as messages for people. `check_bridge_result` is the way in: an empty outcome is success, and a
 * string goes to `parse_native_error`, which picks the kind by its tag and lets small helpers
 * extract the fields. Malformed numbers become 0 and a missing serial stays absent, so a damaged
 * payload still keeps its kind. A string with no known tag becomes an internal error that carries
 * the whole text.
 */
#include "native/error.hpp"

#include <array>
#include <utility>

#include <fmt/core.h>

#include "base/text.hpp"

namespace kivo::native {
namespace {

// Used for parsing; `status_name` maps the other way. A new status needs an entry in both, or its
// name is parsed as an internal error.
constexpr std::array<std::pair<std::string_view, TactileWireStatus>, 5> kStatusNames{{
    {"Ok", TactileWireStatus::Ok},
    {"BadLength", TactileWireStatus::BadLength},
    {"BadCrc", TactileWireStatus::BadCrc},
    {"UnknownCmd", TactileWireStatus::UnknownCmd},
    {"BadPayload", TactileWireStatus::BadPayload},
}};

// Writes the `Some(...)` or `None` form, the same shape that `serial_after` searches for in bridge
// texts.
std::string sn_text(const std::optional<std::string>& sn) {
  return sn ? fmt::format("Some({})", base::debug_quote(*sn)) : std::string("None");
}

std::string serial_list(const std::vector<std::string>& serials) {
  std::string out = "[";
  for (std::size_t i = 0; i < serials.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::debug_quote(serials[i]);
  }
  return out + "]";
}

// The hex digits after the first `marker` in `text`, as a 16-bit number; 0
// when the marker or the digits are missing or the value does not fit.
std::uint16_t hex_after(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return 0;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  // Stops at the first character that is not a hex digit, so "vid=0x0483, pid=0x2000" gives 0x0483
  // for the first marker.
  for (char c : text.substr(at + marker.size())) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    ++digits;
    value = value * 16 + static_cast<std::uint32_t>(d);
    // Checked after each digit, so `value` is at most 0xFFFF before the next multiplication and
    // cannot overflow 32 bits. "10000" gives 0, not a truncated number.
    if (value > 0xFFFF) return 0;
  }
  return digits == 0 ? 0 : static_cast<std::uint16_t>(value);
}

// "sn=Some(\"<serial>\"" up to the next quote; absent otherwise.
std::optional<std::string> serial_after(std::string_view text) {
  constexpr std::string_view kMarker = "sn=Some(\"";
  const auto at = text.find(kMarker);
  // "sn=None" lacks the marker and so ends here as an absent serial, which differs from a present
  // but empty one.
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = text.substr(at + kMarker.size());
  const auto end = rest.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, end));
}

// Decimal 32-bit value with an optional leading '+'; anything else gives 0.
std::uint32_t millis_from(std::string_view text) {
  // Drops a single sign, so "+250" gives 250 while "++250" fails on the second plus and gives 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing inside the loop keeps long inputs from overflowing the 64-bit sum: 4294967295
    // passes, 4294967296 gives 0.
    if (value > 0xFFFFFFFFu) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// Strips leading whitespace only. The library call trims both ends, so just the start of its
// result is used, as an offset into `text`; this relies on the result being a view into the same
// characters. "  a " becomes "a ".
std::string_view trim_start(std::string_view text) {
  const auto trimmed = base::trim_unicode_whitespace(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Advances `text` only on a match, so a failed attempt leaves it whole for the next prefix.
bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::string_view status_name(TactileWireStatus status) {
  switch (status) {
    case TactileWireStatus::Ok:
      return "Ok";
    case TactileWireStatus::BadLength:
      return "BadLength";
    case TactileWireStatus::BadCrc:
      return "BadCrc";
    case TactileWireStatus::UnknownCmd:
      return "UnknownCmd";
    case TactileWireStatus::BadPayload:
      return "BadPayload";
  }
  // Reached only with a value outside the enumerators; without a default case, compilers can warn
  // about an unhandled status.
  return {};
}

// Like the factories below, sets only the fields that `message` reads for this kind; the others
// keep their defaults.
NativeError NativeError::usb_not_found(std::uint16_t vid, std::uint16_t pid,
                                       std::optional<std::string> sn) {
  NativeError e(Kind::UsbNotFound);
  e.vid_ = vid;
  e.pid_ = pid;
  e.sn_ = std::move(sn);
  return e;
}

NativeError NativeError::timeout(std::uint32_t millis) {
  NativeError e(Kind::Timeout);
  e.millis_ = millis;
  return e;
}

// The current version goes into `text_`, the field other kinds use for their detail; only the
// required version has its own.
NativeError NativeError::firmware_too_old(std::string current, std::string required) {
  NativeError e(Kind::FirmwareTooOld);
  e.text_ = std::move(current);
  e.required_ = std::move(required);
  return e;
}

NativeError NativeError::tactile_bad_status(TactileWireStatus status) {
  NativeError e(Kind::TactileBadStatus);
  e.status_ = status;
  return e;
}

NativeError NativeError::tactile_multiple_devices(std::vector<std::string> serials) {
  NativeError e(Kind::TactileMultipleDevices);
  e.serials_ = std::move(serials);
  return e;
}

// Builds the text on each call from the kind and its fields. Ids are padded to four hex digits, so
// 0x483 prints as 0483.
std::string NativeError::message() const {
  switch (kind_) {
    case Kind::UsbNotFound:
      return fmt::format("USB device not found (vid={:04x}, pid={:04x}, sn={})", vid_, pid_,
                         sn_text(sn_));
    case Kind::UsbBusy:
      // Marked: tests assert both texts.
      return held_here_ ? "USB device busy (already claimed by this process: disconnect it first)"
                        : "USB device busy (already claimed by another process)";
    case Kind::SessionClosed:
      return "hand session is closed (device was disconnected)";
    case Kind::ControllerAlive:
      return "cannot close hand session while a realtime controller is still alive";
    case Kind::UsbIo:
      return fmt::format("USB I/O error: {}", text_);
    case Kind::Timeout:
      return fmt::format("operation timed out after {}ms", millis_);
    case Kind::InitFailed:
      return fmt::format("hand init failed: {}", text_);
    case Kind::FirmwareTooOld:
      return fmt::format("firmware too old: {} < required {}", text_, required_);
    case Kind::FeatureUnsupported:
      return fmt::format("feature unsupported by current firmware or platform: {}", text_);
    case Kind::InvalidArg:
      return fmt::format("invalid argument: {}", text_);
    case Kind::TactileConnectionLost:
      return "tactile USB connection lost";
    case Kind::TactileFrameTimeout:
      return "tactile frame timeout";
    case Kind::TactileBadStatus:
      return fmt::format("tactile bad wire status: {}", status_name(status_));
    case Kind::TactileMultipleDevices:
      return fmt::format("multiple tactile devices on bus, specify sn: {}", serial_list(serials_));
    case Kind::TactileBootloaderInvalidMagic:
      return "invalid bootloader magic";
    case Kind::Internal:
      return fmt::format("internal native error: {}", text_);
  }
  return {};
}

NativeError parse_native_error(std::string text) {
  // `rest` is a view into `text`, so `text` must stay unmoved while `rest` is in use. Until a
  // prefix matches, `rest` still covers the whole string.
  std::string_view rest = text;
  if (take_prefix(rest, "usb_not_found: ")) {
    return NativeError::usb_not_found(hex_after(rest, "vid=0x"), hex_after(rest, "pid=0x"),
                                      serial_after(rest));
  }
  // Tags without a payload are compared whole, so "usb_busy" with anything after it falls through
  // to the internal error.
  if (text == "usb_busy") return NativeError::usb_busy();
  if (take_prefix(rest, "usb_io: ")) return NativeError::usb_io(std::string(rest));
  if (take_prefix(rest, "timeout: ")) return NativeError::timeout(millis_from(rest));
  if (take_prefix(rest, "init_failed: ")) return NativeError::init_failed(std::string(rest));
  if (take_prefix(rest, "firmware_too_old: ")) {
    // "1.0.3 < 1.1.0" splits at offset 5 and skips the three separator characters, giving "1.0.3"
    // and "1.1.0". Without a separator everything counts as the current version and the required
    // one is empty.
    const auto split = rest.find(" < ");
    if (split == std::string_view::npos)
      return NativeError::firmware_too_old(std::string(rest), {});
    return NativeError::firmware_too_old(std::string(rest.substr(0, split)),
                                         std::string(rest.substr(split + 3)));
  }
  if (take_prefix(rest, "invalid_arg: ")) return NativeError::invalid_arg(std::string(rest));
  if (text == "tactile_connection_lost") return NativeError::tactile_connection_lost();
  if (text == "tactile_frame_timeout") return NativeError::tactile_frame_timeout();
  if (take_prefix(rest, "tactile_bad_status: ")) {
    for (const auto& [name, status] : kStatusNames) {
      // The name must match exactly, including case; any other name is reported as an internal
      // error that quotes it.
      if (rest == name) return NativeError::tactile_bad_status(status);
    }
    return NativeError::internal(fmt::format("unknown tactile status: {}", rest));
  }
  if (take_prefix(rest, "tactile_multiple_devices: ")) {
    // Every piece is kept, empty ones included.
    std::vector<std::string> serials;
    while (true) {
      const auto comma = rest.find(',');
      // On the last piece `comma` is npos, so `substr` takes all that is left, and the break comes
      // before `comma + 1` could be used. "A1, B2" gives "A1" and "B2"; an empty payload gives one
      // empty serial.
      serials.emplace_back(base::trim_unicode_whitespace(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return NativeError::tactile_multiple_devices(std::move(serials));
  }
  if (text == "tactile_bootloader_invalid_magic") {
    return NativeError::tactile_bootloader_invalid_magic();
  }
  // This prefix ends at the colon, unlike the others, so the detail may follow with or without
  // spaces; `trim_start` removes those present.
  if (take_prefix(rest, "feature_unsupported:")) {
    return NativeError::feature_unsupported(std::string(trim_start(rest)));
  }
  // Moves the complete text, tag included. No prefix matched on this path, so nothing has been cut
  // off and `rest` is no longer needed.
  return NativeError::internal(std::move(text));
}

// The outcome holds an error text or nothing. It is taken by value, so the text can be moved on
// into the parser.
Result<void> check_bridge_result(kivo_hand_native::BridgeOutcome outcome) {
  if (!outcome) return {};
  return std::unexpected(parse_native_error(std::move(*outcome)));
}

}  // namespace kivo::native
