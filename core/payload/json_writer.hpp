#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/num_text.hpp"
#include "core/payload/types.hpp"

/// Compact record JSON: objects keyed by field names in declaration order,
/// sequences and fixed arrays as arrays, floats at their own width, NaN and
/// infinities as null. Writing cannot fail.
namespace kivo::core::payload {

/// Appends `text` as a JSON string with the escapes of record JSON.
void append_json_string(std::string& out, std::string_view text);

/// Appends the JSON text of `v` to `out`.
template <class T>
void json_write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Integer<T>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  } else if constexpr (Float<T>) {
    base::num::append_json_float(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_json_string(out, v);
  } else if constexpr (schema::is_vector<T>::value || schema::is_std_array<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      json_write(out, e);
    }
    out += ']';
  } else if constexpr (schema::is_optional<T>::value) {
    if (v) {
      json_write(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (UnitEnum<T>) {
    for (const auto& [e, name] : schema::EnumTraits<T>::variants) {
      if (e == v) append_json_string(out, name);
    }
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    schema::for_each_field<T>([&](const auto& fd) {
      if (!first) out += ',';
      first = false;
      out += '"';
      out += fd.name;  // field names need no escapes
      out += "\":";
      json_write(out, v.*(fd.member));
    });
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "not a payload type");
  }
}

}  // namespace kivo::core::payload
