#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/families/family.hpp"

/// The check of a family's data graph: its rows and the device resources
/// they read. What a row's input is, and which thread its handler runs on,
/// follows from the table alone, resolved as the hub resolves it: a device
/// stream first, then a parameter row, then a value the device is asked
/// for, then another row. The rule checked for threads: a costly stage
/// never runs on a device's receiving thread, where every other stream of
/// the device waits for it.
namespace kivo::sdk::families::graph {

/// What is wrong with a row.
enum class Fault : std::uint8_t {
  /// A stream row that does not say where its handler runs.
  UnnamedRun,
  /// A stream row without a handler slot.
  NoHandlerSlot,
  /// An input that is neither a device resource of the family nor a row.
  MissingInput,
  /// A row that depends on itself, through `input`.
  Cycle,
  /// A costly stage run inline on a device's receiving thread, which
  /// reaches it through `input`.
  CostlyOnReceivingThread,
};

/// One fault of one row.
struct Finding {
  Fault fault = Fault::MissingInput;
  std::string_view row;
  /// The input at fault; empty for a fault of the row itself.
  std::string_view input;

  friend bool operator==(const Finding&, const Finding&) = default;
};

/// A row's fault in words, for test output.
std::string describe(const Finding& finding);

/// Every fault of `rows`, whose device resources are `device` (the
/// family's catalogue or its rows' inputs): per row in table order the
/// run mode, the handler slot and the inputs, then the cycles, then the
/// costly stages. Empty for a sound table.
std::vector<Finding> check(std::span<const hub::VirtualResourceDescriptor> rows,
                           std::span<const DeviceResourceRow> device);

/// `check` of a family: its rows over its catalogue and its rows' inputs.
std::vector<Finding> check(const Family& family);

/// The name of a device's receiving thread among the places of `runs_on`.
inline constexpr std::string_view kReceivingThread = "receiving thread";

/// Where the handler of the stream row `row` may run, sorted: the device's
/// receiving thread (`kReceivingThread`) and the names of the rows whose
/// own task runs it (its own name for an `OwnTask` row). Empty for a row
/// that is no stream or is not in the table. For a table without cycles.
std::vector<std::string> runs_on(std::span<const hub::VirtualResourceDescriptor> rows,
                                 std::span<const DeviceResourceRow> device,
                                 std::string_view row);

}  // namespace kivo::sdk::families::graph
