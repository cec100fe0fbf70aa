#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/frame/device_kind.hpp"
#include "sdk/hub/descriptors.hpp"
#include "sdk/params/rules.hpp"

/// What a device family is to the rest of the SDK. A family lives in its own
/// folder under sdk/families/ (its kind, its virtual resources, their
/// handlers, its parameter rules, its protocol helpers and errors), is named in
/// the family list of sdk/families/CMakeLists.txt and gives this in its
/// `family_<folder>()`, which the registry (sdk/families/registry/) takes; the
/// hub, the manager, the parameter store and the Python module find it there.
namespace kivo::sdk::families {

/// A resource of a device that gives no catalogue of its own (one reached
/// through the maker's device library): the family gives it instead.
struct DeviceResourceRow {
  std::string_view path;
  /// The schema id of its payload.
  std::uint16_t schema_type_id = 0;
  /// Its `client::access` bits.
  std::uint8_t access = 0;
};

/// One device family.
struct Family {
  /// The kind its devices report.
  core::frame::DeviceKind kind = core::frame::DeviceKind::Unknown;
  /// A short name, for logs and tests.
  std::string_view name;
  /// Its virtual resources, in table order; the hub serves them.
  std::span<const hub::VirtualResourceDescriptor> virtual_resources;
  /// Fills the rows' handler slots with the family's factories; idempotent
  /// and thread-safe. None for a family whose slots are filled when made.
  void (*install_handlers)() = nullptr;
  /// The rules its parameters follow in the SDK's parameter store; none:
  /// any path, kept as given.
  const params::ParamRules* param_rules = nullptr;
  /// The catalogue of its devices, for a family whose devices give none;
  /// their resource ids are their positions from 1.
  std::span<const DeviceResourceRow> device_resources = {};
  /// The device resources its rows read, for a family whose devices give
  /// their own catalogue: each row's input is one of these or another row
  /// (checked by sdk/families/registry/graph.hpp).
  std::span<const DeviceResourceRow> row_inputs = {};
};

}  // namespace kivo::sdk::families
