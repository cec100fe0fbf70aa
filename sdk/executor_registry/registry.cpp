/*
 * Finds the executor of an operation by name in one fixed table, built on first use from the
 * registry's own rows and those of the device families. A parallel list holds the factories put in
 * place by tests, under the same index as the rows and behind a mutex. A lookup takes the
 * replacement when there is one, else the row's own factory, and returns it with the row's
 * parameter and device rules.
 */
#include "sdk/executor_registry/registry.hpp"

#include <array>
#include <mutex>
#include <vector>

#include "sdk/executor_registry/executors/upgrade/entry.hpp"

namespace kivo::sdk::executor_registry {

namespace {

constexpr std::array<std::string_view, 4> kUpgradeAllowed{"file_path", "device_type",
                                                          "slave_bitmap", "upgrade_self"};
// Each name here must also be in the allowed list.
constexpr std::array<std::string_view, 1> kUpgradeRequired{"file_path"};

// The registry's own rows, open to every kind.
constexpr std::array<executor::ExecutorRow, 1> kOwnRows{{
    {"upgrade", &executors::upgrade::factory, kUpgradeAllowed, kUpgradeRequired, {}},
}};

/// Every row, checked in this order: the registry's own, then the families'.
std::span<const executor::ExecutorRow> rows() {
  // Built once and not changed afterwards, so it is read without a lock and the returned spans
  // stay valid.
  static const auto all = [] {
    std::vector<executor::ExecutorRow> out(kOwnRows.begin(), kOwnRows.end());
    const auto families = family_executors();
    out.insert(out.end(), families.begin(), families.end());
    return out;
  }();
  return all;
}

/// Factories that tests put in place of a row's own, by row.
struct Overrides {
  std::mutex mutex;
  // One slot per row; an empty slot means that the row's own factory is used.
  std::vector<executor::ExecutorFactory> factories = std::vector<executor::ExecutorFactory>(rows().size());
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

// The first match wins, so an own row hides a family row of the same name.
std::optional<std::size_t> row_index(std::string_view operation) {
  const auto all = rows();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == operation) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ExecutorDescriptor> lookup(std::string_view operation) {
  const auto index = row_index(operation);
  if (!index) return std::nullopt;
  const executor::ExecutorRow& row = rows()[*index];
  executor::ExecutorFactory factory;
  {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    // Copied under the lock, so a later replace or restore does not affect a descriptor already
    // handed out. The row's own factory is made after the lock is released.
    factory = o.factories[*index];
  }
  if (!factory) factory = row.builtin();
  return ExecutorDescriptor{std::move(factory), row.allowed, row.required, row.device_types};
}

namespace testing {

bool replace_factory(std::string_view operation, executor::ExecutorFactory factory) {
  const auto index = row_index(operation);
  if (!index) return false;
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.factories[*index] = std::move(factory);
  return true;
}

// Leaves the slot empty, which brings back the row's own factory and not an earlier replacement.
// An unknown name is ignored.
void restore_factory(std::string_view operation) {
  const auto index = row_index(operation);
  if (!index) return;
  executor::ExecutorFactory old;  // dropped outside the lock: it may own anything
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  old.swap(o.factories[*index]);
}

}  // namespace testing

}  // namespace kivo::sdk::executor_registry
