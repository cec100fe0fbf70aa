#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "client/device/capability.hpp"

namespace kivo::sdk::testing {

/// One row of a fake device's catalogue, written as the tests write tables.
struct TableRow {
  std::string path;
  std::uint16_t type_id = 0;        ///< 0: the device declares no type
  std::uint8_t payload_format = 0;  ///< 0 postcard, 1 JSON, 2 little-endian bytes
  std::uint8_t access = 0;          ///< bits GET, SET, SUB, PUB, ACTION from bit 0
  bool admin_only = false;          ///< the catalogue's `internal`
};

/// The catalogue of `rows`, in their order, numbered from 1, in one node
/// "main".
inline client::Capability catalogue_of(std::span<const TableRow> rows) {
  client::Capability catalogue;
  catalogue.add_node(client::NodeInfo{0, 0, "main"});
  std::uint16_t id = 0;
  for (const auto& r : rows) {
    client::CapabilityEntry e;
    e.path = r.path;
    e.resource_id = ++id;
    e.schema_type_id = r.type_id;
    e.payload_format = r.payload_format;
    e.access = r.access;
    e.internal = r.admin_only;
    catalogue.add_resource(std::move(e));
  }
  return catalogue;
}

}  // namespace kivo::sdk::testing
