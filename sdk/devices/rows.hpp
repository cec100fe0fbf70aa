#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/schema/visit_type_id.hpp"
#include "sdk/hub/descriptors.hpp"

/// How a family writes its virtual-resource rows: typed by the record they
/// carry, whose schema id the record table gives.
namespace kivo::sdk::devices {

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
