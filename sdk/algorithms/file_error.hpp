#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace kivo::sdk::algorithms {

/// What the model file readers (`npy`, `safetensors`) report: a file from
/// outside that does not hold what its format says. The text names what is
/// wrong; the loaders put it into the SDK error they return.
class FileFormatError {
 public:
  using IsDisplayError = void;

  explicit FileFormatError(std::string text) : text_(std::move(text)) {}

  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

}  // namespace kivo::sdk::algorithms
