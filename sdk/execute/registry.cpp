/*
 * Resolves an operation name to the factory, parameter lists and device kinds needed to run it.
 * lookup turns the name into a row index, and that index also selects the entry in the override
 * and kind arrays, so all three share the order of kRows. A factory installed through the testing
 * functions wins over the built-in one. Overrides are shared by the whole process and guarded by a
 * mutex.
 */
#include "sdk/execute/registry.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "core/frame/device_kind.hpp"
#include "sdk/devices/registry/registry.hpp"
#include "sdk/execute/executors/calibrate/entry.hpp"
#include "sdk/execute/executors/upgrade/entry.hpp"

namespace kivo::sdk::execute::executors {

namespace {

constexpr std::array<std::string_view, 4> kUpgradeAllowed{"file_path", "device_type",
                                                          "slave_bitmap", "upgrade_self"};
constexpr std::array<std::string_view, 1> kUpgradeRequired{"file_path"};
constexpr std::array<std::string_view, 2> kCalibrateAllowed{"skip_constraints", "hand_profile"};

struct Row {
  std::string_view name;
  ExecutorFactory (*builtin)();
  std::span<const std::string_view> allowed;
  std::span<const std::string_view> required;
};

// Checked in this order.
const std::array<Row, 2> kRows{{
    {"upgrade", &upgrade::factory, kUpgradeAllowed, kUpgradeRequired},
    {"calibrate", &calibrate::factory, kCalibrateAllowed, {}},
}};

/// Per row, the kinds whose family names its operation: a family admits the
/// operations of its own; one that no family names is open to every kind.
const std::array<std::vector<std::uint8_t>, kRows.size()>& row_kinds() {
  // Built once, on the first call, so later changes in the family list would not be seen.
  static const auto kinds = [] {
    std::array<std::vector<std::uint8_t>, kRows.size()> out;
    for (std::size_t i = 0; i < kRows.size(); ++i) {
      for (const devices::Family* family : devices::families()) {
        if (std::ranges::find(family->operations, kRows[i].name) != family->operations.end()) {
          out[i].push_back(core::frame::kind_code(family->kind));
        }
      }
    }
    return out;
  }();
  return kinds;
}

/// Factories that tests put in place of a row's own.
struct Overrides {
  std::mutex mutex;
  std::array<ExecutorFactory, kRows.size()> factories;
};

Overrides& overrides() {
  // Created on first use, which avoids depending on initialisation order between source files.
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
    // Copied under the lock, so a concurrent replacement cannot affect the factory handed out.
    factory = o.factories[*index];
  }
  // An empty slot means no override, so installing an empty factory has the same effect as
  // restoring.
  if (!factory) factory = row.builtin();
  return ExecutorDescriptor{std::move(factory), row.allowed, row.required, row_kinds()[*index]};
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
  // Swapping leaves the slot empty, which brings back the built-in factory on the next lookup.
  old.swap(o.factories[*index]);
}

}  // namespace testing

}  // namespace kivo::sdk::execute::executors
