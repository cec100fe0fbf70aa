#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "sdk/telemetry/config.hpp"
#include "sdk/telemetry/host.hpp"

namespace kivo::sdk::telemetry {

/// `<home>/.kivo/telemetry/telemetry_id`.
std::filesystem::path identity_file(const std::filesystem::path& home);

/// The installation's identity: the config's own when it has one that is not
/// blank; else without a home (`home` empty) a fresh UUID for this process;
/// else the identity file's trimmed text, or a fresh UUID written there (used
/// for this process only when it cannot be written). Log target
/// `kivo_sdk::telemetry::identity`.
std::string resolve_distinct_id(const TelemetryConfig& config, const std::filesystem::path& home);

/// "sdk" or "pravel" as given; anything else gives "sdk" with a warning.
std::string normalize_source(std::string_view source);

/// `<home>/.kivo/telemetry/<source>/queue`; without a home (`home` empty)
/// `<TMPDIR or /tmp>/kivo-telemetry/<source>/queue`.
std::filesystem::path queue_dir(std::string_view source, const std::filesystem::path& home,
                                const Environment& env);

}  // namespace kivo::sdk::telemetry
