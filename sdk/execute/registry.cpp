#include "sdk/execute/registry.hpp"

#include <array>
#include <mutex>

#include "core/frame/device_kind.hpp"
#include "sdk/execute/executors/calibrate/entry.hpp"
#include "sdk/execute/executors/upgrade/entry.hpp"

namespace kivo::sdk::execute::executors {

namespace {

constexpr std::array<std::string_view, 4> kUpgradeAllowed{"file_path", "device_type",
                                                          "slave_bitmap", "upgrade_self"};
constexpr std::array<std::string_view, 1> kUpgradeRequired{"file_path"};
constexpr std::array<std::string_view, 2> kCalibrateAllowed{"skip_constraints", "hand_profile"};
constexpr std::array<std::uint8_t, 1> kCalibrateKinds{
    core::frame::kind_code(core::frame::DeviceKind::Glove)};

struct Row {
  std::string_view name;
  ExecutorFactory (*builtin)();
  std::span<const std::string_view> allowed;
  std::span<const std::string_view> required;
  std::span<const std::uint8_t> kinds;
};

// Checked in this order.
const std::array<Row, 2> kRows{{
    {"upgrade", [] { return ExecutorFactory(&upgrade::run); }, kUpgradeAllowed, kUpgradeRequired,
     {}},
    {"calibrate", [] { return ExecutorFactory(&calibrate::run); }, kCalibrateAllowed, {},
     kCalibrateKinds},
}};

/// Factories that tests put in place of a row's own.
struct Overrides {
  std::mutex mutex;
  std::array<ExecutorFactory, kRows.size()> factories;
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

std::optional<std::size_t> row_index(std::string_view operation) {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].name == operation) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ExecutorDescriptor> lookup(std::string_view operation) {
  const auto index = row_index(operation);
  if (!index) return std::nullopt;
  const Row& row = kRows[*index];
  ExecutorFactory factory;
  {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    factory = o.factories[*index];
  }
  if (!factory) factory = row.builtin();
  return ExecutorDescriptor{std::move(factory), row.allowed, row.required, row.kinds};
}

namespace testing {

bool replace_factory(std::string_view operation, ExecutorFactory factory) {
  const auto index = row_index(operation);
  if (!index) return false;
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.factories[*index] = std::move(factory);
  return true;
}

void restore_factory(std::string_view operation) {
  const auto index = row_index(operation);
  if (!index) return;
  ExecutorFactory old;  // dropped outside the lock: it may own anything
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  old.swap(o.factories[*index]);
}

}  // namespace testing

}  // namespace kivo::sdk::execute::executors
