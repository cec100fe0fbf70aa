#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "sdk/executor/executor.hpp"

/// The operations the SDK runs itself, with the rules checked before they start.
namespace kivo::sdk::executor_registry {

/// One registry row. Texts and lists are static.
struct ExecutorDescriptor {
  executor::ExecutorFactory factory;
  /// The only parameter names accepted, in order.
  std::span<const std::string_view> allowed_params;
  /// Names that must be present; each is also allowed.
  std::span<const std::string_view> required_params;
  /// Device kinds that may run it; empty: every kind.
  std::span<const std::uint8_t> device_types;
};

/// The rows of the device families that own executors, in the order of the
/// family list of sdk/families/CMakeLists.txt. Generated (family_executors.cpp.in)
/// from that list: each family with an `executors.cpp` gives its rows in
/// `family_executors_<family>()`, so this layer names no family.
std::span<const executor::ExecutorRow> family_executors();

/// The row of `operation` ("upgrade", "calibrate"), compared byte for byte;
/// none for any other name.
[[nodiscard]] std::optional<ExecutorDescriptor> lookup(std::string_view operation);

namespace testing {
/// Replaces the factory of a row until `restore_factory` (or the guard's
/// end); false when there is no such row. For tests and scripted fixtures.
bool replace_factory(std::string_view operation, executor::ExecutorFactory factory);
void restore_factory(std::string_view operation);

/// Replaces an operation's factory for the guard's lifetime (tests and
/// scripted fixtures). The operation name is borrowed and must outlive it;
/// one thread at a time, as `replace_factory` is.
class ScopedFactory {
 public:
  ScopedFactory(std::string_view operation, executor::ExecutorFactory factory) : operation_(operation) {
    (void)replace_factory(operation, std::move(factory));
  }
  ~ScopedFactory() { restore_factory(operation_); }
  ScopedFactory(const ScopedFactory&) = delete;
  ScopedFactory& operator=(const ScopedFactory&) = delete;

 private:
  std::string_view operation_;
};
}  // namespace testing

}  // namespace kivo::sdk::executor_registry
