#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::telvar::api {

/// Why a temporary URDF could not be written: the step ("tempfile create"
/// or "tempfile write") and the errno value.
struct TempFileError {
  const char* context = "";
  int error = 0;
};

/// A URDF written to ".tmpXXXXXX.urdf" in the temporary directory (TMPDIR,
/// else /tmp), created exclusively with mode 0600 and removed when this goes
/// out of scope.
class TempUrdf {
 public:
  [[nodiscard]] static std::expected<TempUrdf, TempFileError> write(std::string_view text);

  TempUrdf(TempUrdf&& other) noexcept;
  TempUrdf& operator=(TempUrdf&&) = delete;
  ~TempUrdf();

  const std::string& path() const { return path_; }

 private:
  explicit TempUrdf(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace kivo::telvar::api
