#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/payload/param_tree_impl.hpp"
#include "core/schema/visit_type_id.hpp"
#include "sdk/hub/descriptors.hpp"
#include "sdk/params/rules.hpp"

/// How a family writes its virtual-resource rows: typed by the record they
/// carry, whose schema id the record table gives.
namespace kivo::sdk::families {

namespace rows {

inline constexpr std::array<hub::ResourceMethod, 2> kParam{hub::ResourceMethod::Get,
                                                           hub::ResourceMethod::Set};
inline constexpr std::array<hub::ResourceMethod, 1> kStream{hub::ResourceMethod::Sub};
inline constexpr std::array<hub::ResourceMethod, 1> kAction{hub::ResourceMethod::Action};

/// Why `value` does not read as a T; none when it does. Read here, not
/// through `from_param_value`, which the record table makes for its sending
/// types only (a sequence of numbers is none).
template <class T>
std::optional<std::string> type_error_as(const core::payload::ParamValue& value) {
  T out{};
  auto read = core::payload::param_read(value, out);
  if (read) return std::nullopt;
  return std::move(read.error().msg);
}

/// A parameter the SDK keeps, of payload type T: one entry of the list a
/// family's parameter rules accept and its parameter rows are made from. It
/// takes values of type T only, and `admit`'s rule (none: any such value).
template <class T>
constexpr params::KnownParam known_param(
    std::string_view name, std::string_view description,
    std::expected<core::payload::ParamValue, std::string> (*admit)(core::payload::ParamValue) =
        nullptr) {
  return {name, core::schema::PayloadTraits<T>::id, description, &type_error_as<T>, admit};
}

/// `known`, no longer read: a GET or SET of it warns naming `replaced_by`.
constexpr params::KnownParam retired(params::KnownParam known, std::string_view replaced_by) {
  known.replaced_by = replaced_by;
  return known;
}

/// The row of a parameter the SDK keeps.
constexpr hub::VirtualResourceDescriptor param(const params::KnownParam& known) {
  return {known.name, {}, kParam, nullptr, known.schema_type_id};
}

/// A family's rows: one parameter row per entry of `known`, in order, then `others`.
template <std::size_t N, std::size_t M>
constexpr std::array<hub::VirtualResourceDescriptor, N + M> params_then(
    const std::array<params::KnownParam, N>& known,
    const std::array<hub::VirtualResourceDescriptor, M>& others) {
  std::array<hub::VirtualResourceDescriptor, N + M> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = param(known[i]);
  for (std::size_t i = 0; i < M; ++i) out[N + i] = others[i];
  return out;
}

/// A computed stream of payload type T, whose handler runs where `run` says,
/// with no default: `Inline` on the thread that delivers its input (a
/// device's receiving thread, or the task of the stage before it), or
/// `OwnTask`, one thread hand-off, for work that would hold that thread too
/// long. A global stream is one for every device of the kind.
template <class T>
constexpr hub::VirtualResourceDescriptor stream(std::string_view name,
                                                std::span<const std::string_view> deps,
                                                hub::HandlerSlot* slot, hub::HandlerRun run,
                                                bool global = false) {
  return {name, deps, kStream, slot, core::schema::PayloadTraits<T>::id, false, global, run};
}

/// `row`, whose handler is costly (a solver, a network): the table check
/// keeps it off every device's receiving thread.
constexpr hub::VirtualResourceDescriptor costly(hub::VirtualResourceDescriptor row) {
  row.cost = hub::StageCost::Costly;
  return row;
}

/// `row`, offered by its bare name outside any device's path (`suggested`:
/// also named when a bare name is unknown).
constexpr hub::VirtualResourceDescriptor by_name(hub::VirtualResourceDescriptor row,
                                                 bool suggested = false) {
  row.bare_name = suggested ? hub::BareName::Suggested : hub::BareName::Offered;
  return row;
}

/// An operation the SDK runs over the resources `deps`; no payload type.
constexpr hub::VirtualResourceDescriptor action(std::string_view name,
                                                std::span<const std::string_view> deps,
                                                bool internal) {
  return {name, deps, kAction, nullptr, 0, internal};
}

}  // namespace rows

}  // namespace kivo::sdk::families
