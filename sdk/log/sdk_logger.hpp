#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"

/// The SDK's daily log file: filter, line format, writer, installation and
/// the old-log cleaner.
namespace kivo::sdk::log {

using kivo::log::Level;

/// Clock of the logger: local time of a line and the local date of the file
/// name. Tests inject a fixed one.
class LogClock {
 public:
  virtual ~LogClock() = default;
  virtual std::time_t now() const = 0;
};

/// Default filter built from a level, e.g. for info
/// "info,zenoh=warn,zenoh_transport=warn,zenoh_link=warn,uhlc=off,...".
std::string sdk_log_filter(Level level);

/// "[<local %Y-%m-%dT%H:%M:%S> <LEVEL padded to 5> kivo_sdk] <message>\n".
std::string format_sdk_log_line(Level level, std::string_view message, std::time_t when);

/// A day's log file: `<dir>/<prefix>_<local %Y-%m-%d of now><suffix>`.
struct DatedLogFile {
  std::filesystem::path path;
  /// Open for appending, or -1.
  int fd = -1;
  /// errno of a failed open.
  int error = 0;
};

/// Opens the day's file for appending, made private to the user (0600, also
/// one an older version left readable). The caller owns `fd`.
DatedLogFile open_dated_log_file(const std::filesystem::path& dir, std::string_view prefix,
                                 std::string_view suffix, std::time_t now);

/// Log directory: `.kivo/logs` under the home directory, or under the
/// working directory when there is none.
std::filesystem::path log_dir();

/// Chooses the level: before installation it is kept for it; afterwards it
/// becomes the global maximum at once. Returns the ValueError text for a
/// word that is not a level.
[[nodiscard]] std::optional<std::string> set_log_level(std::string_view word);

/// Installs the SDK logger once per process (later calls do nothing): opens
/// today's file, builds the filter (`KIVO_LOG` replaces it), installs, runs
/// the cleaner and logs "SDK log file: {}".
void init_sdk_logging();
void init_sdk_logging(const LogClock& clock);

/// Keeps the seven newest dated files of each family ("sdk_", "device_") in
/// `dir` and deletes the rest; `keep` (the file this process has open) is
/// never deleted.
void clean_old_logs(const std::filesystem::path& dir, const std::filesystem::path& keep = {});

}  // namespace kivo::sdk::log
