#pragma once

#include <expected>
#include <string>

/// Zip archives of our own: a streaming reader and writer with no SDK
/// dependency. Bundle code maps their errors into its own texts.
namespace kivo::zip {

/// A zip failure; the text says what went wrong, without a prefix.
struct ZipError {
  using IsDisplayError = void;
  std::string text;
  std::string message() const { return text; }
};

template <class T>
using ZipResult = std::expected<T, ZipError>;

}  // namespace kivo::zip
