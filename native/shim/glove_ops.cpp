// Glove half of the shim: open, list, streaming and reads, with the library's
// glove exceptions translated into error words.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/text.hpp"
#include "native/shim/shim.hpp"

namespace kivo_hand_native {
namespace {

namespace tactile = kivohandcpp::tactile;

// glove_start_streaming passes on only the address of the first float, which is enough only if all
// 24 x 32 = 768 values are contiguous.
static_assert(sizeof(tactile::Frame::pressure) == 24 * 32 * sizeof(float),
              "pressure rows must follow each other without gaps");

// Status 0x11 ends up as "tactile_bad_status: BadCrc". An unlisted status gives an empty name,
// leaving nothing after the colon and space.
std::string status_name(std::uint8_t status) {
  switch (status) {
    case 0x00: return "Ok";
    case 0x10: return "BadLength";
    case 0x11: return "BadCrc";
    case 0x12: return "UnknownCmd";
    case 0x13: return "BadPayload";
    default: return {};
  }
}

// Runs one glove call, raising an error word in place of its exception.
template <class F>
auto translate_glove_error(F&& call) -> decltype(call()) {
  // Handlers are tried from top to bottom, so the specific types must stay above the general ones;
  // std::logic_error, for instance, derives from std::exception and would otherwise be reported as
  // usb_io.
  try {
    // Returning the call's result directly also works when it is void, so one template serves both
    // the reading and the streaming functions.
    return call();
  } catch (const tactile::ConnectionLostError&) {
    throw std::runtime_error("tactile_connection_lost");
  } catch (const tactile::NotConnectedError&) {
    throw std::runtime_error("tactile_connection_lost");
  } catch (const tactile::ResponseTimeoutError&) {
    throw std::runtime_error("tactile_frame_timeout");
  } catch (const tactile::DisconnectedDuringRequestError&) {
    throw std::runtime_error("tactile_connection_lost");
  } catch (const tactile::Error& e) {
    throw std::runtime_error("tactile_bad_status: " + status_name(e.status()));
  } catch (const std::logic_error& e) {
    rethrow_with_word(e, "invalid_arg");
  } catch (const std::exception& e) {
    rethrow_with_word(e, "usb_io");
  }
}

// The library's several-gloves report: serials after its last ':', split at
// commas, trimmed, empty pieces dropped.
std::string several_gloves(std::string_view message) {
  // Without a colon the whole message is taken as the list. "Serials: A1, ,B2" leaves " A1, ,B2",
  // whose pieces trim to "A1", nothing and "B2", giving "tactile_multiple_devices: A1, B2".
  const auto colon = message.rfind(':');
  std::string_view rest = colon == std::string_view::npos ? message : message.substr(colon + 1);
  std::string joined;
  constexpr std::string_view kTrim = " \t\r\n";
  while (true) {
    const auto comma = rest.find(',');
    // For the last piece comma is npos, and substr then takes everything that remains.
    std::string_view piece = rest.substr(0, comma);
    const auto first = piece.find_first_not_of(kTrim);
    if (first != std::string_view::npos) {
      piece = piece.substr(first, piece.find_last_not_of(kTrim) - first + 1);
      if (!joined.empty()) joined += ", ";
      joined += piece;
    }
    // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return "tactile_multiple_devices: " + joined;
}

}  // namespace

std::unique_ptr<GloveHandle> glove_open(std::string_view serial) {
  // A string_view need not end in a NUL, so the copy supplies the C string the constructor takes.
  // An empty serial is passed as a null pointer.
  const std::string requested(serial);
  try {
    auto glove = std::make_unique<tactile::Glove>(requested.empty() ? nullptr : requested.c_str());
    if (!glove->connect()) {
      throw std::runtime_error("usb_not_found: vid=0x0483 pid=0x4B00 sn=" +
                               (requested.empty() ? std::string("None")
                                                  : "Some(\"" + requested + "\")"));
    }
    auto handle = std::make_unique<GloveHandle>();
    handle->glove = std::move(glove);
    return handle;
  } catch (const std::runtime_error& e) {
    // The glove object is gone by now.
    const std::string message = e.what();
    // Our own not-found error is already worded, so it passes through unchanged instead of gaining
    // a usb_io prefix.
    if (message.starts_with("usb_not_found:")) throw;
    // The lowercase copy is used just for the search below; several_gloves gets the original
    // message, so serials keep their case.
    std::string lower = message;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // A message counts as a several-gloves report if it mentions "serial" and also holds a comma
    // or a newline. Any other runtime_error becomes usb_io.
    if (lower.find("serial") != std::string::npos &&
        lower.find_first_of(",\n") != std::string::npos) {
      throw std::runtime_error(several_gloves(message));
    }
    rethrow_with_word(e, "usb_io");
  }
}

std::unique_ptr<TactileInfoVec> glove_list() {
  auto list = std::make_unique<TactileInfoVec>();
  for (auto& c : scan_usb(usb_ops(), kGloveProductId)) list->items.push_back({std::move(c.serial)});
  return list;
}

// The callback captures the context by value, so it does not depend on this call's stack. The
// pressure pointer refers into the library's frame; no copy is made here.
void glove_start_streaming(GloveHandle& glove, std::uint64_t context) {
  translate_glove_error([&] {
    // Holds only the context: every frame goes to the intake as delivered.
    glove.glove->start_streaming([context](const tactile::Frame& frame) {
      kivo_hand_native_push_tactile_frame(static_cast<std::uintptr_t>(context), frame.handedness,
                                          frame.sequence, frame.timestamp_ms,
                                          frame.pressure.front().data());
    });
  });
}

void glove_stop_streaming(GloveHandle& glove) {
  translate_glove_error([&] { glove.glove->stop_streaming(); });
}

void glove_get_device_info(GloveHandle& glove, std::string& serial,
                           std::span<std::uint8_t> hw_revision,
                           std::span<std::uint8_t> fw_version) {
  translate_glove_error([&] {
    // Checked before the glove is asked anything. As the throw happens inside the translated call,
    // the caller sees "invalid_arg: ...", and so it does for a serial that is not valid UTF-8.
    if (hw_revision.size() != 4 || fw_version.size() != 4) {
      throw std::invalid_argument("glove_get_device_info expects 4-byte revision buffers");
    }
    const auto info = glove.glove->get_device_info();
    if (!kivo::base::is_valid_utf8(info.serial)) {
      throw std::invalid_argument(std::string(kInvalidUtf8Text));
    }
    // Outputs are written only after every check has passed, so a failed request or check leaves
    // them untouched.
    serial = info.serial;
    std::copy(info.hw_revision.begin(), info.hw_revision.end(), hw_revision.begin());
    std::copy(info.fw_version.begin(), info.fw_version.end(), fw_version.begin());
  });
}

std::uint8_t glove_get_handedness(GloveHandle& glove) {
  return translate_glove_error([&] { return glove.glove->get_handedness(); });
}

void glove_get_diagnostics(GloveHandle& glove, std::uint32_t& uptime_ms,
                           std::uint64_t& frame_count, std::uint32_t& crc_err_count,
                           std::uint32_t& dropout_count, std::uint32_t& usb_reset_count) {
  translate_glove_error([&] {
    // Fetched into a local first, so an error leaves all five outputs as they were.
    const auto d = glove.glove->get_diagnostics();
    uptime_ms = d.uptime_ms;
    frame_count = d.frame_count;
    crc_err_count = d.crc_err_count;
    dropout_count = d.dropout_count;
    usb_reset_count = d.usb_reset_count;
  });
}

}  // namespace kivo_hand_native
