#include "python/sdk_start.hpp"

#if __has_include("sdk/log/sdk_logger.hpp")
#include "sdk/log/sdk_logger.hpp"
#define KIVO_PY_SDK_LOG 1
#else
#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "base/log.hpp"
#endif

namespace kivo::python {

#if KIVO_PY_SDK_LOG

std::optional<std::string> set_log_level_word(std::string_view word) {
  return sdk::log::set_log_level(word);
}

void start_sdk_logging() { sdk::log::init_sdk_logging(); }

#else

// TODO(#19): without the SDK log file (its own issue), the level only steers
// the process-wide log facade; this branch goes once that library is in.
namespace {
std::atomic<bool> g_started{false};
std::mutex g_pending_mutex;
std::optional<log::Level> g_pending;
}  // namespace

std::optional<std::string> set_log_level_word(std::string_view word) {
  std::string lower(word);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto level = lower == "warning" ? std::optional(log::Level::Warn) : log::parse_level(lower);
  if (!level) {
    return fmt::format("Invalid log level: '{}'. Allowed: trace, debug, info, warn, error, off",
                       word);
  }
  if (g_started.load()) {
    log::set_max_level(*level);
  } else {
    std::lock_guard lock(g_pending_mutex);
    g_pending = level;
  }
  return std::nullopt;
}

void start_sdk_logging() {
  if (g_started.exchange(true)) return;
  std::lock_guard lock(g_pending_mutex);
  log::set_max_level(g_pending.value_or(log::Level::Info));
  g_pending.reset();
}

#endif

}  // namespace kivo::python
