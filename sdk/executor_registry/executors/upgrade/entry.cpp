/*
 * Runs a firmware upgrade as an execute task, from checking the device to handing the image to the
 * phases that send it. The steps go from refusals that need no state (offered resources, the
 * per-device lock, the file) to the building of one UpgradeBase, which the chosen path then
 * drives. The lock, the image bytes and the context are locals of the coroutine, so they last
 * until the phases have ended, and every early return releases what was taken so far. Failures
 * come back as the task's error value, while progress travels separately through the feedback
 * callback.
 */
#include "sdk/executor_registry/executors/upgrade/entry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "base/runtime.hpp"
#include "core/frame/device_kind.hpp"
#include "sdk/executor_registry/executors/upgrade/joint.hpp"
#include "sdk/executor_registry/executors/upgrade/simple.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/manager/manager.hpp"

namespace kivo::sdk::executor_registry::executors::upgrade {

namespace {

constexpr std::string_view kTarget = kEntryTarget;

/// An optional parameter of the expected kind; one of another kind is
/// warned about and counts as absent.
template <class T>
std::optional<T> optional_param(const executor::ExecuteValues& params, const std::string& name,
                                std::string_view kind,
                                std::optional<T> (executor::ExecuteValue::*read)() const) {
  // The value is read through the accessor passed in as a member pointer, so one lookup serves
  // each parameter type. Absence is silent; only a present value the accessor rejects is logged.
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  auto value = (it->second.*read)();
  if (!value) {
    KIVO_WARN(kTarget, "upgrade: param '{}' present but type mismatch (expected {}), ignored", name,
              kind);
  }
  return value;
}

/// The firmware file: its bytes, or only its size when that is too large
/// for the requests' 32-bit size fields (then nothing is read).
struct Image {
  std::string bytes;
  // When set, `bytes` is empty, so this must be looked at before the emptiness of the image.
  std::optional<std::uint64_t> oversized;
};

// Two results are nested here: the outer one tells whether the blocking job ran, the inner one
// whether the file could be read.
asio::awaitable<SdkResult<Image>> read_image(std::string path) {
  auto reading = base::spawn_blocking([path]() {
    return base::read_regular_file(path, std::numeric_limits<std::uint32_t>::max());
  });
  auto read = co_await std::move(reading);
  // Too large is returned as a success carrying the size, which lets the caller send its first
  // progress report before refusing.
  if (read && !*read && (*read).error().kind == base::FileReadError::Kind::TooLarge) {
    co_return Image{{}, (*read).error().size};
  }
  if (!read || !*read) {
    const std::string cause = read ? read->error().message() : read.error().message();
    co_return std::unexpected(
        SdkError::internal(fmt::format("Failed to read firmware file '{}': {}", path, cause)));
  }
  co_return Image{std::move(**read), std::nullopt};
}

}  // namespace

// The override counts only for a networked backend and only when the whole text is a number from 1
// to 2035 (2048 - 5 - 5 - 2 - 1). "1000" gives 1000; "1000x" stops before the end of the text and
// "2036" is above the limit, so both are logged and give 1400.
std::size_t chunk_size_for(bool networked, const char* env) {
  if (!networked || env == nullptr) return kDefaultChunkSize;
  const std::string_view text(env);
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value >= 1 &&
      value <= kMaxChunkSize) {
    return value;
  }
  KIVO_WARN(kTarget, "KIVO_ZENOH_CHUNK='{}' ignored: expected 1 to {} bytes, using {}", text,
            kMaxChunkSize, kDefaultChunkSize);
  return kDefaultChunkSize;
}

executor::ExecuteTask run(executor::ExecuteContext context) { return run_with(std::move(context), UpgradeOptions{}); }

executor::ExecutorFactory factory() { return executor::ExecutorFactory(&run); }

executor::ExecuteTask run_with(executor::ExecuteContext ctx, UpgradeOptions options) {
  // Refers into `ctx`, which is taken by value and therefore lives in the coroutine frame across
  // every suspension.
  const Device& device = ctx.device;
  const auto client = device.client();
  // 1. The device must offer the upgrade resources; nothing is locked yet.
  const auto resources = hub::SubscriptionHub::global()->available_virtual_resources(
      device.sn(), *client, true, true);
  // Paths must match exactly, and the first one missing in this order is the one reported.
  for (std::string_view needed : {"upgrade_data", "upgrade_status", "upgrade_control"}) {
    const bool offered = std::ranges::any_of(
        resources, [&](const resource::ResolvedResource& r) { return r.path == needed; });
    if (!offered) co_return std::unexpected(SdkError::PathNotFound{std::string(needed)});
  }

  const std::string name = device.label();
  // 2. One upgrade per device at a time.
  const auto lock = UpgradeLockGuard::try_lock(device.sn(), name);
  if (!lock) {
    KIVO_WARN(kTarget, "Upgrade lock denied for device '{}': upgrade already in progress", name);
    co_return std::unexpected(SdkError::UpgradeInProgress{name});
  }
  KIVO_INFO(kBaseTarget, "Upgrade lock acquired for device '{}'", name);

  // 3. The whole image, read once; one too large for the requests' 32-bit
  // size fields is refused by its size, unread, after the first report.
  std::optional<std::string> path;
  // A `file_path` for which `as_text` yields nothing ends in the same error as an absent one.
  if (auto it = ctx.params.find("file_path"); it != ctx.params.end()) path = it->second.as_text();
  if (!path) {
    co_return std::unexpected(
        SdkError::internal("Missing required parameter 'file_path' (String)"));
  }
  auto reading = read_image(*path);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const Image firmware = std::move(*read);
  // Only a view of `firmware.bytes`; `firmware` must stay alive and unchanged until the phases are
  // done.
  const std::span<const std::uint8_t> image(
      reinterpret_cast<const std::uint8_t*>(firmware.bytes.data()), firmware.bytes.size());

  // 4. Optional parameters; only the second hand uses them.
  const auto bitmap = optional_param<std::uint32_t>(ctx.params, "slave_bitmap", "u32",
                                                    &executor::ExecuteValue::as_u32);
  const auto upgrade_self =
      optional_param<bool>(ctx.params, "upgrade_self", "bool", &executor::ExecuteValue::as_bool);
  const auto device_type =
      optional_param<std::uint16_t>(ctx.params, "device_type", "u16", &executor::ExecuteValue::as_u16);

  // 5, 6. Chunk size and path.
  const std::size_t chunk =
      chunk_size_for(client->backend_traits().networked, std::getenv("KIVO_ZENOH_CHUNK"));
  const auto type = client->device_type();
  const std::uint8_t hand2 = core::frame::kind_code(core::frame::DeviceKind::Hand2);
  // A device that reports no type takes the simple path.
  const bool joint = type && core::frame::kind_code_of_type(*type) == hand2;

  // 7. The context.
  auto manager = options.manager;
  // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing, so
  // dropping it never deletes the singleton.
  if (!manager) manager = std::shared_ptr<SdkManager>(std::shared_ptr<SdkManager>{}, &SdkManager::instance());
  // Declared after the lock, so it is destroyed first: the device is freed for another upgrade
  // only once this context is gone.
  UpgradeBase base(device, std::move(manager), options.timings);
  base.cancel = ctx.cancel;
  if (joint) base.bundle = BundleTarget{};
  if (joint) {
    co_await base.negotiate_capability(true, hand2);
  } else {
    co_await base.negotiate_capability(type.has_value(), type.value_or(0));
  }
  base.chunk_size = chunk;
  // Each value given replaces its own default; with only `upgrade_self` passed, the bitmap stays
  // 0x00F7BDEF.
  if (joint) {
    if (bitmap) base.bundle.slave_bitmap = *bitmap;
    if (upgrade_self) base.bundle.upgrade_self = *upgrade_self;
    if (device_type) base.bundle.device_type = *device_type;
  }
  if (ctx.on_feedback) {
    // The callback is captured by copy, so the sink does not depend on `ctx`. The state goes out
    // as its enum number, for example 4 for Rebooting, which makes those numbers part of what
    // callers see.
    base.set_progress_sink([feedback = ctx.on_feedback](UpgradeState state, std::uint8_t percent,
                                                        std::string message) {
      feedback(executor::ExecuteFeedback("upgrade")
                   .with_u8("state", static_cast<std::uint8_t>(state))
                   .with_u8("percent", percent)
                   .with_text("message", std::move(message)));
    });
  }

  // 8, 9.
  base.start();
  base.set_phase(UpgradePhase::Preparing);
  base.report_progress(UpgradeState::Preparing, 0, "Preparing...");
  // Has to come before the empty check: an oversized image holds no bytes and would otherwise be
  // reported as empty.
  if (firmware.oversized) {
    co_return std::unexpected(SdkError::internal(
        fmt::format("Firmware data is too large: {} bytes", *firmware.oversized)));
  }
  if (image.empty()) co_return std::unexpected(SdkError::internal("Firmware data is empty"));

  // Both paths work on `base` and `image` in this frame, so the task is awaited here and not
  // handed elsewhere.
  auto phases = joint ? joint_path(base, image) : simple_path(base, image);
  auto done = co_await std::move(phases);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return executor::ExecuteOutcome{"upgrade", std::nullopt};
}

}  // namespace kivo::sdk::executor_registry::executors::upgrade
