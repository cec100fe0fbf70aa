#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/schema/visit_type_id.hpp"
#include "sdk/device_kind.hpp"
#include "sdk/hub/descriptors.hpp"

/// What a device family is to the rest of the SDK. A family lives in its own
/// folder under sdk/devices/ (its kind, its virtual resources, their
/// handlers, its protocol helpers and errors) and has one line in the
/// registry (sdk/devices/registry/registry.cpp); the hub, the manager, the parameter
/// store and the Python module find it there.
namespace kivo::sdk::devices {

/// One device family.
struct Family {
  /// The kind its devices report.
  DeviceKind kind = DeviceKind::Unknown;
  /// A short name, for logs and tests.
  std::string_view name;
  /// Its virtual resources, in table order; the hub serves them.
  std::span<const hub::VirtualResourceDescriptor> virtual_resources;
  /// Fills the rows' handler slots with the family's factories; idempotent
  /// and thread-safe. None for a family whose slots are filled when made.
  void (*install_handlers)() = nullptr;
};

namespace rows {

inline constexpr std::array<hub::ResourceMethod, 2> kParam{hub::ResourceMethod::Get,
                                                           hub::ResourceMethod::Set};
inline constexpr std::array<hub::ResourceMethod, 1> kStream{hub::ResourceMethod::Sub};
inline constexpr std::array<hub::ResourceMethod, 1> kAction{hub::ResourceMethod::Action};

/// A parameter the SDK keeps, of payload type T.
template <class T>
constexpr hub::VirtualResourceDescriptor param(std::string_view name) {
  return {name, {}, kParam, nullptr, core::schema::PayloadTraits<T>::id};
}

/// A computed stream of payload type T. Its handler runs on the thread that
/// delivers its first input unless `run` gives it a task of its own: one
/// thread hand-off, for work that would hold a device's receiving thread
/// too long. A global stream is one for every device of the kind.
template <class T>
constexpr hub::VirtualResourceDescriptor stream(std::string_view name,
                                                std::span<const std::string_view> deps,
                                                hub::HandlerSlot* slot, bool global = false,
                                                hub::HandlerRun run = hub::HandlerRun::Inline) {
  return {name, deps, kStream, slot, core::schema::PayloadTraits<T>::id, false, global, run};
}

/// An operation the SDK runs over the resources `deps`; no payload type.
constexpr hub::VirtualResourceDescriptor action(std::string_view name,
                                                std::span<const std::string_view> deps,
                                                bool internal) {
  return {name, deps, kAction, nullptr, 0, internal};
}

}  // namespace rows

}  // namespace kivo::sdk::devices
