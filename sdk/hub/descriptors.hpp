#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sdk/hub/handler_factory.hpp"

namespace kivo::sdk::hub {

/// Operation code of a virtual resource's method list.
enum class ResourceMethod : std::uint8_t { Get = 0, Set = 1, Sub = 2, Pub = 3, Action = 4 };

/// Whether a front end offers a stream by its bare name, outside any
/// device's path: not at all, by name, or also among the names it suggests
/// for a name it does not know.
enum class BareName : std::uint8_t { No, Offered, Suggested };

/// Where a row finds its handler factory. A family fills its slots when it
/// is made or installed; an empty slot means no handler.
struct HandlerSlot {
  std::atomic<HandlerFactory> factory{nullptr};
};

/// What a stream row's handler costs per value. A costly stage (a solver, a
/// network) must never hold a device's receiving thread: it runs on a task
/// of its own, or inline only behind a stage that has one (the families'
/// table check, sdk/families/registry/graph.hpp, refuses anything else).
enum class StageCost : std::uint8_t { Cheap, Costly };

/// One static row of a device family's virtual-resource table: what feeds the
/// resource (its dependencies, in order; the stream ones are its handler's
/// inputs) and where its handler runs.
struct VirtualResourceDescriptor {
  std::string_view name;  ///< compared byte for byte
  std::span<const std::string_view> dependencies;
  std::span<const ResourceMethod> methods;
  HandlerSlot* handler = nullptr;  ///< none on parameter and operation rows
  std::uint16_t schema_id = 0;
  bool internal = false;
  bool global = false;
  /// Where a stream row's handler runs; none on other rows. No default: a
  /// stream row without it is refused by the table check and gets no handler.
  std::optional<HandlerRun> run = std::nullopt;
  BareName bare_name = BareName::No;
  StageCost cost = StageCost::Cheap;

  /// The installed factory, or none.
  HandlerFactory factory() const {
    return handler ? handler->factory.load(std::memory_order_acquire) : nullptr;
  }
};

/// Where the hub finds a kind's rows. The hub names no device family: the
/// families' registry is the source, installed before any device registers.
using TableSource = std::span<const VirtualResourceDescriptor> (*)(std::uint8_t kind);

/// Makes `source` the hub's table source and returns the one before;
/// thread-safe, the last call wins.
TableSource set_table_source(TableSource source);

/// The kind's rows in table order; empty for a kind without a table and
/// before any source is set.
std::span<const VirtualResourceDescriptor> virtual_resources_for_kind(std::uint8_t kind);

/// The first row of the kind named exactly `name`.
const VirtualResourceDescriptor* find_descriptor(std::uint8_t kind, std::string_view name);

/// Fills the handler slot of the kind's row `name`; false when there is no
/// such row with a slot.
bool install_handler(std::uint8_t kind, std::string_view name, HandlerFactory factory);

bool supports_method(std::span<const ResourceMethod> methods, ResourceMethod m);
inline bool supports_get(std::span<const ResourceMethod> m) {
  return supports_method(m, ResourceMethod::Get);
}
inline bool supports_set(std::span<const ResourceMethod> m) {
  return supports_method(m, ResourceMethod::Set);
}
inline bool supports_sub(std::span<const ResourceMethod> m) {
  return supports_method(m, ResourceMethod::Sub);
}
inline bool supports_pub(std::span<const ResourceMethod> m) {
  return supports_method(m, ResourceMethod::Pub);
}

/// The kind has a row named `name`.
bool is_virtual_resource(std::uint8_t kind, std::string_view name);
/// The kind's row `name` allows GET or SET and not SUB: a parameter the SDK keeps.
bool is_virtual_param(std::uint8_t kind, std::string_view name);

namespace testing {
/// Replaces the kind's table until `restore_table`; the rows must outlive
/// that. Not for concurrent use with another replacement of the same kind.
void replace_table(std::uint8_t kind, std::span<const VirtualResourceDescriptor> rows);
void restore_table(std::uint8_t kind);
}  // namespace testing

}  // namespace kivo::sdk::hub
