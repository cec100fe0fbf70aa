#pragma once

#include <cstddef>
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

/// `finger` when it names one of the five fingers; throws otherwise.
inline std::size_t checked_finger(std::size_t finger) {
  if (finger >= 5) {
    throw InternalError("index out of bounds: the len is 5 but the index is " +
                        std::to_string(finger));
  }
  return finger;
}

}  // namespace kivo::telvar
