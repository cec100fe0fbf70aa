#pragma once

#include <stdexcept>
#include <string>

namespace kivo::telvar {

/// A violated precondition inside the library (a vector of the wrong length,
/// a finger chain without enough joints). The library runs inside the user's
/// process, so these are thrown with their message instead of stopping it.
class InternalError : public std::logic_error {
 public:
  explicit InternalError(const std::string& message) : std::logic_error(message) {}
};

}  // namespace kivo::telvar
