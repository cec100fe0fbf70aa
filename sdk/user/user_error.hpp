#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/result.hpp"

/// Errors of the steps below the user and bundle operations, which turn them
/// into the SDK error their callers see. Each keeps the text the caller puts
/// into that error.
namespace kivo::sdk::user {

/// An error of the user-data steps: its kind and the text for the SDK
/// error it becomes. A plain value.
class UserDataError {
 public:
  using IsDisplayError = void;

  enum class Kind : std::uint8_t {
    /// A file could not be read, written or copied; the text is the system's.
    Io,
    /// A bundle manifest that is not valid JSON of its shape.
    Manifest,
    /// A tactile run bag that breaks its contract.
    BagContract,
    /// A registry file that breaks its shape, or a value it cannot hold.
    Registry,
  };

  static UserDataError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static UserDataError manifest(std::string text) { return {Kind::Manifest, std::move(text)}; }
  static UserDataError bag_contract(std::string text) {
    return {Kind::BagContract, std::move(text)};
  }
  static UserDataError registry(std::string text) { return {Kind::Registry, std::move(text)}; }

  Kind kind() const { return kind_; }
  /// What failed, without the kind: the caller's error text names the step.
  const std::string& message() const { return text_; }

 private:
  UserDataError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace kivo::sdk::user
