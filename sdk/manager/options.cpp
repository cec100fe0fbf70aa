/*
 * Checks what a caller passes to connect: the device name, the time-sync period and the form of an
 * address. Refusals come back as errors or empty results, and the one side effect is a log warning
 * for a long sync period. The port parser accepts nothing but a whole 16-bit number, and the
 * router test builds on it.
 */
#include "sdk/manager/options.hpp"

#include <chrono>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/num_text.hpp"
#include "client/error.hpp"
#include "sdk/error/client_errors.hpp"

namespace kivo::sdk::manager {

SdkResult<void> validate_device_name(std::string_view name) {
  auto refuse = [&](const char* reason) -> SdkResult<void> {
    return std::unexpected(SdkError::InvalidDeviceName{std::string(name), reason});
  };
  if (name.empty()) return refuse("device name cannot be empty");
  if (name.find('/') != std::string_view::npos) {
    return refuse("device name cannot contain '/' character");
  }
  if (name.find('.') != std::string_view::npos) {
    return refuse("device name cannot contain '.' character");
  }
  return {};
}

SdkError name_of_connected_device(std::string_view name, std::string_view sn,
                                  std::string_view first) {
  return SdkError::InvalidDeviceName{
      std::string(name), fmt::format("device {} is already connected as '{}'", sn, first)};
}

SdkResult<void> check_options(const ConnectOptions& options) {
  if (!options.auto_time_sync_interval_ms) return {};
  const std::uint64_t ms = *options.auto_time_sync_interval_ms;
  // Built as the device client's error, so the text reads "Invalid configuration: ...".
  if (ms == 0) {
    return std::unexpected(from_client_error(client::ClientError::invalid_config(
        "auto_time_sync_interval cannot be zero; use None to disable")));
  }
  // Zero was handled above to get its own message. Here 99 is refused and 100 passes; exactly
  // 3,600,000 still passes without the warning below.
  if (ms < 100) {
    return std::unexpected(from_client_error(
        client::ClientError::invalid_config("auto_time_sync_interval must be >= 100ms")));
  }
  if (ms > 3'600'000) {
    // Marked: tests assert this line.
    KIVO_WARN("kivo_client::device",
              "auto_time_sync_interval = {}, > 1h. Device clock may drift noticeably between "
              "syncs.",
              base::num::duration(std::chrono::milliseconds(ms)));
  }
  return {};
}

std::optional<std::string_view> strip_usb_sn_prefix(std::string_view address) {
  if (!address.starts_with(kUsbSnPrefix)) return std::nullopt;
  // The result is a view into the caller's text and must not outlive it.
  return address.substr(kUsbSnPrefix.size());
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps `value` at 65535 or less before the next one, so the largest
    // step gives 655359 and cannot wrap 32 bits, however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool is_router_endpoint(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  // A failed parse gives nullopt, which never equals 7447: "host:" and "host:x" are false, while
  // "host:+7447" is true.
  return parse_port(address.substr(colon + 1)) == std::uint16_t{7447};
}

}  // namespace kivo::sdk::manager
