#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/payload/param_value.hpp"

/// Conversion of payload values to and from parameter value trees: records as tables keyed by field name (or, on reading, arrays of
/// their fields), sequences and fixed arrays as arrays. Declarations only;
/// param_tree_impl.hpp holds the definitions that generated code
/// instantiates per type.
namespace kivo::core::payload {

/// A reading error: the message and the table keys through which the
/// failing value was reached, outermost first.
struct ParamError {
  using IsDisplayError = void;
  std::string msg;
  std::vector<std::string> path;
  /// The message, a line break, and "in `a.b`" plus a line break when the
  /// key path is not empty.
  std::string message() const;
};

/// A writing error ("u64 value was too large").
struct ParamWriteError {
  using IsDisplayError = void;
  std::string msg;
  std::string message() const { return msg; }
};

/// The typed value a stored parameter holds.
template <class T>
[[nodiscard]] std::expected<T, ParamError> from_param_value(const ParamValue& value);

/// The parameter value that stores `value`.
template <class T>
[[nodiscard]] std::expected<ParamValue, ParamWriteError> to_param_value(const T& value);

}  // namespace kivo::core::payload
