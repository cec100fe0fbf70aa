/*
 * Checks a table of virtual resource rows as a dependency graph and works out where each stream
 * row's handler runs. `resolve` is the base of it all: it turns an input name into a device
 * resource, another row or nothing, and `reaches` and `places` follow the rows from there. `check`
 * reports faults in single rows first, then cycles, and looks for costly stages only when there
 * are no cycles. `runs_on` answers the question of place for one row.
 */
#include "sdk/families/registry/graph.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include <fmt/core.h>

#include "client/device/capability.hpp"

namespace kivo::sdk::families::graph {
namespace {

using Rows = std::span<const hub::VirtualResourceDescriptor>;
using Device = std::span<const DeviceResourceRow>;

/// What an input names, resolved in the hub's order.
struct Input {
  // Only `Row` is followed further. `DeviceStream` brings in the receiving thread, `DeviceValue`
  // ends the walk without adding a place, and `Missing` becomes a finding in `check`.
  enum class Kind : std::uint8_t { DeviceStream, DeviceValue, Row, Missing };
  Kind kind = Kind::Missing;
  std::size_t row = 0;  ///< `Row`: its index
};

bool is_stream(const hub::VirtualResourceDescriptor& row) {
  return hub::supports_sub(row.methods);
}

Input resolve(Rows rows, Device device, std::string_view name) {
  const auto found = std::ranges::find(device, name, &DeviceResourceRow::path);
  // A device stream wins over any row of the same name.
  if (found != device.end() && (found->access & client::access::kSubscribe) != 0) {
    return {Input::Kind::DeviceStream};
  }
  const auto row = std::ranges::find(rows, name, &hub::VirtualResourceDescriptor::name);
  // A row that can be subscribed to does not count as a parameter, even if it also supports GET or
  // SET.
  const bool param = row != rows.end() && !is_stream(*row) &&
                     (hub::supports_get(row->methods) || hub::supports_set(row->methods));
  // A parameter row goes before a device resource that cannot be subscribed to, whereas a stream
  // row comes after it. So a name that is both a GET-only device resource and a stream row
  // resolves to `DeviceValue`.
  if (row != rows.end() && param) return {Input::Kind::Row, std::size_t(row - rows.begin())};
  if (found != device.end()) return {Input::Kind::DeviceValue};
  if (row != rows.end()) return {Input::Kind::Row, std::size_t(row - rows.begin())};
  return {};
}

/// Whether row `from` reaches row `target` through rows, in at most
/// `steps` steps (a bound that also ends a walk around another cycle).
bool reaches(Rows rows, Device device, std::size_t from, std::size_t target, std::size_t steps) {
  // Callers pass the number of rows, which is enough for any path that visits no row twice.
  if (steps == 0) return false;
  for (const auto dep : rows[from].dependencies) {
    const Input in = resolve(rows, device, dep);
    if (in.kind != Input::Kind::Row) continue;
    if (in.row == target || reaches(rows, device, in.row, target, steps - 1)) return true;
  }
  return false;
}

/// The places of `runs_on` for row `index`, added to `out`; the first
/// input through which the receiving thread comes in `via`.
void places(Rows rows, Device device, std::size_t index, std::size_t steps,
            std::vector<std::string>& out, std::optional<std::string_view>* via) {
  const auto& row = rows[index];
  // Parameter rows and stream rows without a stated run add no place. The step limit also ends the
  // walk when `runs_on` is asked about a table with cycles.
  if (!is_stream(row) || !row.run || steps == 0) return;
  // A handler with its own task stops the walk, since whatever feeds it no longer decides its
  // thread. An inline handler runs wherever its inputs deliver, so its places are gathered from
  // them.
  if (*row.run == hub::HandlerRun::OwnTask) {
    out.emplace_back(row.name);
    return;
  }
  for (const auto dep : row.dependencies) {
    const Input in = resolve(rows, device, dep);
    // `out` keeps duplicates during the walk, so a higher count afterwards means that this very
    // input brought in the receiving thread.
    const auto before = std::ranges::count(out, kReceivingThread);
    if (in.kind == Input::Kind::DeviceStream) {
      out.emplace_back(kReceivingThread);
    } else if (in.kind == Input::Kind::Row) {
      // Passes no `via` on, so the input reported is the costly row's own and not one further up
      // the chain.
      places(rows, device, in.row, steps - 1, out, nullptr);
    }
    if (via && !*via && std::ranges::count(out, kReceivingThread) > before) {
      *via = dep;
    }
  }
}

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  // `std::unique` removes only neighbouring duplicates, so the sort has to come first.
  std::ranges::sort(v);
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

std::string describe(const Finding& f) {
  switch (f.fault) {
    case Fault::UnnamedRun:
      return fmt::format("row '{}': a stream row that does not say where its handler runs", f.row);
    case Fault::NoHandlerSlot:
      return fmt::format("row '{}': a stream row without a handler slot", f.row);
    case Fault::MissingInput:
      return fmt::format("row '{}': input '{}' is neither a device resource nor a row", f.row,
                         f.input);
    case Fault::Cycle:
      return fmt::format("row '{}': depends on itself through '{}'", f.row, f.input);
    case Fault::CostlyOnReceivingThread:
      return fmt::format("row '{}': costly, yet run inline on a device's receiving thread by '{}'",
                         f.row, f.input);
  }
  return {};
}

std::vector<Finding> check(Rows rows, Device device) {
  std::vector<Finding> out;
  for (const auto& row : rows) {
    // Not exclusive with the next check: a row that lacks both a run and a handler yields two
    // findings.
    if (is_stream(row) && !row.run) out.push_back({Fault::UnnamedRun, row.name, {}});
    if (is_stream(row) && row.handler == nullptr) {
      out.push_back({Fault::NoHandlerSlot, row.name, {}});
    }
    for (const auto dep : row.dependencies) {
      if (resolve(rows, device, dep).kind == Input::Kind::Missing) {
        out.push_back({Fault::MissingInput, row.name, dep});
      }
    }
  }
  bool cycle = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const auto dep : rows[i].dependencies) {
      const Input in = resolve(rows, device, dep);
      if (in.kind != Input::Kind::Row) continue;
      // The first test catches a row that names itself. Each row on a cycle gets its own finding:
      // if a needs b and b needs a, both are reported. A row that merely leads into a cycle is
      // not, because the walk never returns to it.
      if (in.row == i || reaches(rows, device, in.row, i, rows.size())) {
        out.push_back({Fault::Cycle, rows[i].name, dep});
        cycle = true;
        // One finding for each row is enough, even if several of its inputs lead back to it.
        break;
      }
    }
  }
  // Where a stage runs is only defined without cycles.
  if (cycle) return out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].cost != hub::StageCost::Costly) continue;
    std::vector<std::string> where;
    std::optional<std::string_view> via;
    places(rows, device, i, rows.size(), where, &via);
    // A costly row with its own task never sets `via`, because `places` returns before it looks at
    // the inputs.
    if (via) out.push_back({Fault::CostlyOnReceivingThread, rows[i].name, *via});
  }
  return out;
}

std::vector<Finding> check(const Family& family) {
  std::vector<DeviceResourceRow> device(family.device_resources.begin(),
                                        family.device_resources.end());
  // Appended after the device's own resources, so for a path in both lists `resolve` finds the
  // device's entry first.
  device.insert(device.end(), family.row_inputs.begin(), family.row_inputs.end());
  return check(family.virtual_resources, device);
}

std::vector<std::string> runs_on(Rows rows, Device device, std::string_view row) {
  const auto it = std::ranges::find(rows, row, &hub::VirtualResourceDescriptor::name);
  // An unknown name gives an empty list, as does a row that is not a stream.
  if (it == rows.end()) return {};
  std::vector<std::string> out;
  places(rows, device, std::size_t(it - rows.begin()), rows.size(), out, nullptr);
  return sorted_unique(std::move(out));
}

}  // namespace kivo::sdk::families::graph
