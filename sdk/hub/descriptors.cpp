/*
 * Looks up a device kind's virtual-resource rows and answers questions about them by name. Every
 * lookup goes through `virtual_resources_for_kind`, so a table installed by the testing functions
 * takes effect for all of them at once. The process-wide state is held in atomics, letting lookups
 * run without a lock.
 */
#include "sdk/hub/descriptors.hpp"

#include <algorithm>
#include <array>

namespace kivo::sdk::hub {
namespace {

std::atomic<TableSource> g_source{nullptr};

// Test seam: a replacement table per kind.
std::array<std::atomic<const std::span<const VirtualResourceDescriptor>*>, 256> g_replaced{};
std::array<std::span<const VirtualResourceDescriptor>, 256> g_replacement{};

}  // namespace

TableSource set_table_source(TableSource source) {
  return g_source.exchange(source, std::memory_order_acq_rel);
}

// A replacement wins over the source even when it is empty. `kind` has 256 possible values, so it
// always fits the arrays.
std::span<const VirtualResourceDescriptor> virtual_resources_for_kind(std::uint8_t kind) {
  if (const auto* r = g_replaced[kind].load(std::memory_order_acquire)) return *r;
  const TableSource source = g_source.load(std::memory_order_acquire);
  return source ? source(kind) : std::span<const VirtualResourceDescriptor>{};
}

const VirtualResourceDescriptor* find_descriptor(std::uint8_t kind, std::string_view name) {
  for (const auto& row : virtual_resources_for_kind(kind)) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The factory goes into the slot the row points to, not into the constant row; the release store
// pairs with the acquire load in `factory()`.
bool install_handler(std::uint8_t kind, std::string_view name, HandlerFactory factory) {
  const auto* row = find_descriptor(kind, name);
  if (!row || !row->handler) return false;
  row->handler->factory.store(factory, std::memory_order_release);
  return true;
}

bool supports_method(std::span<const ResourceMethod> methods, ResourceMethod m) {
  return std::ranges::find(methods, m) != methods.end();
}

bool is_virtual_resource(std::uint8_t kind, std::string_view name) {
  return find_descriptor(kind, name) != nullptr;
}

// Methods {Get, Set} make a parameter; {Get, Sub} or {Action} do not.
bool is_virtual_param(std::uint8_t kind, std::string_view name) {
  const auto* row = find_descriptor(kind, name);
  return row && (supports_get(row->methods) || supports_set(row->methods)) &&
         !supports_sub(row->methods);
}

namespace testing {

void replace_table(std::uint8_t kind, std::span<const VirtualResourceDescriptor> rows) {
  // The span is written before its pointer is released, so a reader that sees the pointer also
  // sees the rows.
  g_replacement[kind] = rows;
  g_replaced[kind].store(&g_replacement[kind], std::memory_order_release);
}

void restore_table(std::uint8_t kind) { g_replaced[kind].store(nullptr, std::memory_order_release); }

}  // namespace testing

}  // namespace kivo::sdk::hub
