#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/cancel.hpp"

namespace kivo::sdk::log {

/// Failure of obtaining a firmware symbol file.
struct ElfError {
  using IsDisplayError = void;
  enum class Kind : std::uint8_t {
    Network,
    NotAvailable,
    DownloadFailed,
    Io,
    NoPublishedFirmware,
    NoSymbolFile,
    /// A device-supplied type or version that is not one plain path segment.
    UnsafeName,
    /// No firmware web address is configured: nothing was requested.
    NoAddress,
  };
  Kind kind = Kind::Network;
  std::string type;
  std::string version;
  /// DownloadFailed: the firmware id; Io: the path.
  std::string subject;
  /// Io: the OS error text.
  std::string detail;
  long status = 0;

  std::string message() const;
};

/// Settings of the symbol-file manager.
struct ElfManagerOptions {
  /// Cache directory; default `.kivo/elf` under the home directory.
  std::filesystem::path cache_dir;
  /// Base address of the firmware web API, scheme and host (and port).
  /// Empty: no request is made. `http://` is accepted for loopback hosts only.
  std::string base_url;
  long connect_timeout_ms = 10'000;
  long total_timeout_ms = 60'000;
  /// A larger body is a network error.
  std::size_t max_body_bytes = 64u << 20;
};

/// The options of the SDK: home cache directory and the base address from
/// `KIVO_FIRMWARE_API_BASE` (environment, else the build setting).
ElfManagerOptions default_elf_manager_options();

/// True for a type or version usable as one path segment: not empty, not
/// "." or "..", without '/', '\\', NUL or control characters.
bool is_safe_segment(std::string_view text);

/// Reads the firmware web service's list reply (HTTP `status`, `body`) the
/// way `get_elf` does: a body that is no JSON is `Network`, a status outside
/// 2xx `NotAvailable`; the first element of the body's "data" array whose
/// "version" is `version` and whose "id" is text is the firmware
/// (`NoPublishedFirmware` without one), and its "has_elf" must be true
/// (`NoSymbolFile`). Gives that id.
[[nodiscard]] std::expected<std::string, ElfError> firmware_id_from_list(
    std::string_view body, long status, const std::string& type, const std::string& version);

/// Finds or downloads the ELF of a firmware. Blocking (libcurl): never call
/// it on a runtime thread.
class ElfManager {
 public:
  /// Creates the cache directory (failure ignored).
  explicit ElfManager(ElfManagerOptions options);

  /// The path of the cached file for (type, version), downloading it first
  /// when missing. `cancel` aborts a request in flight (network error).
  [[nodiscard]] std::expected<std::filesystem::path, ElfError> get_elf(
      const std::string& type, const std::string& version,
      const base::CancellationToken& cancel = {});

  const ElfManagerOptions& options() const { return options_; }

 private:
  ElfManagerOptions options_;
};

}  // namespace kivo::sdk::log
