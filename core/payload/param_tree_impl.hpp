/*
 * Converts between parameter trees and typed values by recursing over the type, with the branch
 * for each type chosen at compile time. Reading goes from from_param_value into param_read, which
 * fills a value in place and calls itself for elements and fields; the first failure ends the
 * read, and each enclosing table puts its key in front of the error's path. Writing goes from
 * to_param_value into param_make, which builds nodes bottom-up and likewise stops at the first
 * failure. Fields are found through the record's descriptors, so a new record type needs no code
 * here.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/result.hpp"
#include "core/payload/json_reader.hpp"
#include "core/payload/param_tree.hpp"
#include "core/payload/types.hpp"

namespace kivo::core::payload {

namespace param_detail {

/// How a found value is named in errors: "integer `-1`", "map", ...
std::string describe(const ParamValue& node);
// These three return an error with an empty path; param_read adds the keys as the error travels
// outward.
ParamError invalid_type(const ParamValue& node, std::string_view expected);
ParamError invalid_value(std::int64_t value, std::string_view expected);
ParamError invalid_length(std::size_t count, std::string_view expected);
/// A string, or a date-time's TOML text; none for other kinds.
std::optional<std::string> string_of(const ParamValue& node);

}  // namespace param_detail

/// Reads `node` into `out`.
template <class T>
[[nodiscard]] std::expected<void, ParamError> param_read(const ParamValue& node, T& out) {
  using namespace param_detail;
  if constexpr (std::is_same_v<T, bool>) {
    const bool* b = node.as_boolean();
    if (b == nullptr) return std::unexpected(invalid_type(node, "a boolean"));
    out = *b;
  } else if constexpr (Integer<T>) {
    const auto* i = node.as_integer();
    if (i == nullptr) return std::unexpected(invalid_type(node, scalar_name<T>()));
    std::int64_t v = *i;
    bool fits;
    if constexpr (std::is_unsigned_v<T>) {
      // The sign test must come first: cast to unsigned, -1 becomes 18446744073709551615, which
      // would pass the bound for u64. For u8, 255 fits and 256 is refused.
      fits = v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max();
    } else {
      fits = v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    }
    if (!fits) return std::unexpected(invalid_value(v, scalar_name<T>()));
    out = static_cast<T>(v);
  } else if constexpr (Float<T>) {
    // An integer node is accepted for a float, so `3` reads as 3.0, and magnitudes above 2^53 may
    // be rounded. The reverse does not hold: integer targets refuse a float node, even a whole
    // one.
    if (const auto* f = node.as_floating_point()) {
      out = static_cast<T>(*f);
    } else if (const auto* i = node.as_integer()) {
      out = static_cast<T>(*i);
    } else {
      return std::unexpected(invalid_type(node, scalar_name<T>()));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto s = string_of(node);
    if (!s) return std::unexpected(invalid_type(node, "a string"));
    out = std::move(*s);
  } else if constexpr (schema::is_vector<T>::value) {
    const auto* arr = node.as_array();
    if (arr == nullptr) return std::unexpected(invalid_type(node, "a sequence"));
    out.clear();
    out.reserve(arr->size());
    for (const auto& e : *arr) KIVO_TRY(param_read(e, out.emplace_back()));
  } else if constexpr (schema::is_std_array<T>::value) {
    constexpr std::string_view kExpected = json_detail::ArrayText<std::tuple_size_v<T>>::kText;
    const auto* arr = node.as_array();
    if (arr == nullptr) return std::unexpected(invalid_type(node, kExpected));
    // The shared prefix is read before the lengths are compared, so a bad element is reported
    // ahead of a wrong count. Given 2 elements for an array of 3, both are read and then the
    // length 2 is reported.
    std::size_t n = std::min(arr->size(), out.size());
    for (std::size_t i = 0; i < n; ++i) KIVO_TRY(param_read((*arr)[i], out[i]));
    if (arr->size() < out.size()) return std::unexpected(invalid_length(arr->size(), kExpected));
    if (arr->size() > out.size()) {
      return std::unexpected(invalid_length(arr->size(), "fewer elements in array"));
    }
  } else if constexpr (Record<T>) {
    using Traits = RecordTraits<T>;
    constexpr std::size_t kN = schema::field_count<T>;
    static constexpr auto kNames = json_detail::field_names<T>();
    std::expected<void, ParamError> res;
    if (const auto* arr = node.as_array()) {
      // The array form is positional: element i goes to field i in descriptor order. As with fixed
      // arrays, a faulty element is reported before a wrong length. Each field must be present,
      // even one with a default.
      std::size_t n = std::min(arr->size(), kN);
      for (std::size_t i = 0; i < n; ++i) {
        json_detail::with_field<T>(i, [&](const auto& fd) {
          res = param_read((*arr)[i], out.*(fd.member));
        });
        // The position is not added to the path, which holds table keys only.
        if (!res) return res;
      }
      if (arr->size() < kN) {
        return std::unexpected(invalid_length(arr->size(), Traits::struct_len_text));
      }
      if (arr->size() > kN) {
        return std::unexpected(invalid_length(arr->size(), "fewer elements in array"));
      }
      return {};
    }
    const auto* table = node.as_table();
    if (table == nullptr) return std::unexpected(invalid_type(node, Traits::json_name));
    std::array<bool, kN> seen{};
    // Tables iterate in key order, so the first faulty entry by key is reported.
    for (const auto& [key, value] : *table) {
      std::size_t i = 0;
      while (i < kN && kNames[i] != key) ++i;
      // Keys that match no field are skipped without an error, so a table may hold extra entries.
      if (i == kN) continue;
      seen[i] = true;
      json_detail::with_field<T>(i, [&](const auto& fd) { res = param_read(value, out.*(fd.member)); });
      if (!res) {
        // Inner tables return first, so inserting at the front leaves the outermost key first. A
        // failure at key b inside key a gets the path {b}, then {a, b}, and prints as "a.b".
        res.error().path.insert(res.error().path.begin(), key);
        return res;
      }
    }
    // Absent fields are checked only after the present entries have been read, so a faulty entry
    // is reported before a missing one. An absent field with a default keeps what `out` already
    // held; the first other absent field, in descriptor order, is an error.
    for (std::size_t i = 0; i < kN; ++i) {
      if (!seen[i] && !json_detail::field_has_default<T>(i)) {
        return std::unexpected(ParamError{missing_field_text(kNames[i]), {}});
      }
    }
  } else {
    static_assert(sizeof(T) == 0, "no parameter tree form");
  }
  return {};
}

/// Builds the parameter value of `v`: a scalar, an array or a table.
template <class T>
[[nodiscard]] std::expected<ParamValue, ParamWriteError> param_make(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return ParamValue(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      // TOML integers are stored as int64, and u64 is the only integer type here that can exceed
      // it: 9223372036854775807 is stored, 9223372036854775808 is refused.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(ParamWriteError{"u64 value was too large"});
      }
    }
    return ParamValue(static_cast<std::int64_t>(v));
  } else if constexpr (Float<T>) {
    double d = static_cast<double>(v);
    if (std::isnan(d)) d = std::copysign(d, 1.0);  // stored NaNs carry no sign
    return ParamValue(d);
  } else if constexpr (schema::is_vector<T>::value || schema::is_std_array<T>::value) {
    ParamArray arr;
    arr.reserve(v.size());
    for (const auto& e : v) {
      auto node = param_make(e);
      if (!node) return std::unexpected(std::move(node).error());
      arr.push_back(std::move(*node));
    }
    return ParamValue(std::move(arr));
  } else if constexpr (Record<T>) {
    ParamTable table;
    std::optional<ParamWriteError> failed;
    schema::for_each_field<T>([&](const auto& fd) {
      // After a failure the remaining visits do nothing, so the first failing field's error is
      // kept.
      if (failed) return;
      auto node = param_make(v.*(fd.member));
      if (!node) {
        failed = std::move(node).error();
        return;
      }
      // The table sorts by key, so the declaration order of the fields is not kept in the tree.
      table.insert_or_assign(std::string(fd.name), std::move(*node));
    });
    if (failed) return std::unexpected(std::move(*failed));
    return ParamValue(std::move(table));
  } else {
    static_assert(sizeof(T) == 0, "no parameter tree form");
  }
}

template <class T>
std::expected<T, ParamError> from_param_value(const ParamValue& value) {
  // Value-initialization matters: param_read leaves absent fields with defaults untouched, so they
  // keep the values set here. On failure the partly filled value is dropped.
  T out{};
  KIVO_TRY(param_read(value, out));
  return out;
}

template <class T>
std::expected<ParamValue, ParamWriteError> to_param_value(const T& value) {
  return param_make(value);
}

}  // namespace kivo::core::payload

/// Instantiates both conversions of one payload type.
#define KIVO_PAYLOAD_INSTANTIATE_PARAMS(T)                                          \
  template std::expected<T, ::kivo::core::payload::ParamError>                      \
  kivo::core::payload::from_param_value<T>(const ::kivo::core::payload::ParamValue&); \
  template std::expected<::kivo::core::payload::ParamValue,                         \
                         ::kivo::core::payload::ParamWriteError>                    \
  kivo::core::payload::to_param_value<T>(const T&)
