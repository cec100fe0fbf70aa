#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

/// What telemetry learns of the host: the environment, the distribution's
/// release file and the system time zone. Paths and the environment are
/// parameters, so that tests use fixtures.
namespace kivo::sdk::telemetry {

/// Looks up an environment variable; nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

/// The process environment.
Environment process_environment();

/// Where the host's facts are read.
struct HostFiles {
  /// Release files, first readable one wins.
  std::vector<std::filesystem::path> os_release = {"/etc/os-release", "/usr/lib/os-release"};
  /// Link into the zone database naming the system time zone.
  std::filesystem::path localtime = "/etc/localtime";
  /// Text file naming the system time zone, used when the link says nothing.
  std::filesystem::path timezone = "/etc/timezone";
};

/// The system's version: "{major}.{minor}.{patch}" for a version of up to three
/// numbers, "Rolling Release" (with " ({label})" when a build label is known)
/// for a rolling release, "Unknown" without a version, else the version text.
std::string os_version(const HostFiles& files);

/// The preferred locale: the first entry of `LANGUAGE`, else `LC_ALL`,
/// `LC_MESSAGES`, `LANG` (unset or empty ones skipped), cut before "." or "@",
/// underscores made hyphens ("de_DE.UTF-8" gives "de-DE"); empty when none.
std::string locale_name(const Environment& env);

/// The IANA name of the system time zone ("Europe/Berlin"); empty when unknown.
std::string timezone_name(const HostFiles& files);

}  // namespace kivo::sdk::telemetry
