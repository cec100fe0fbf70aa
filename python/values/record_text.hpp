#pragma once

// Debug texts of the Python record classes' sequence fields, shared by the
// generated py_records.cpp (the generator writes only what differs per record).

#include <fmt/core.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "base/num_text.hpp"

namespace kivo::python::records {

/// "[1, 2.5]": numbers in their plain form.
template <class T>
std::string number_list(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    if constexpr (std::is_floating_point_v<T>) {
      out += base::num::plain(values[i]);
    } else {
      out += fmt::format("{}", values[i]);
    }
  }
  return out + "]";
}

/// "[A { .. }, ..]": each record's `debug_text`, found beside its type.
template <class T>
std::string record_list(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_text(values[i]);
  }
  return out + "]";
}

/// "[0, 255]": bytes as unsigned numbers.
inline std::string bytes_list(const std::string& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{}", static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

}  // namespace kivo::python::records
